#pragma once
// What the dashboard knows of one station's logs: the records read so far,
// brought up to date from the files before each answer, and the answers of
// the JSON API built from them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LogTail.h"
#include "WebRecords.h"

// The task records kept for the tables; older ones still count in the
// summary through their values.
inline constexpr std::size_t kKeptTasks = 200000;
inline constexpr std::size_t kDefaultRows = 50;
inline constexpr std::size_t kMaxRows = 1000;

struct SeriesKey {
    MeasureKey key;
    std::string value;
    auto operator<=>(const SeriesKey&) const = default;
};

struct StationStore {
    LogTail results;
    LogTail duts;
    std::vector<TaskEntry> tasks;
    std::vector<DutEntry> passes;
    std::map<SeriesKey, std::vector<double>> samples;
    std::map<SeriesKey, ValueLimit> limits;  // the latest plan's, per value
    std::size_t skippedLines = 0;           // lines that were no record
};

void openStationStore(StationStore* store, const std::string& logDir);
void refreshStationStore(StationStore* store);

struct ResultsQuery {
    std::string session;  // empty: every session
    std::string task;     // empty: every task
    std::size_t last = kDefaultRows;
};

struct DutsQuery {
    std::size_t last = kDefaultRows;
    int64_t sinceMs = 0;  // passes that started at or after this
};

// {"total":N,"records":[{"verdict":"PASS","record":{...}},...]}, newest last.
std::string resultsJson(const StationStore& store, const ResultsQuery& query);
// {"total":N,"records":[{...},...]}, newest last.
std::string dutsJson(const StationStore& store, const DutsQuery& query);
// First-pass yield overall and per hour, the fail Pareto by step, and the
// spread of every measured value per frequency.
std::string summaryJson(const StationStore& store);

// A JSON string, quotes included.
std::string jsonQuoted(std::string_view text);
