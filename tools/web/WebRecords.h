#pragma once
// The two logs the dashboard reads, one JSON record a line: the engine's
// task records (results.jsonl) and the device passes of radctl's plans
// (duts.jsonl).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RadctlResults.h"

inline constexpr const char* kDutsFileName = "duts.jsonl";

// What a calibration value is measured on: the command's first two words
// ("measure rssiA") and its frequency (the third word when it is a number),
// the same for a task record and a plan step.
struct MeasureKey {
    std::string measure;
    std::string freq;
    auto operator<=>(const MeasureKey&) const = default;
};
MeasureKey measureKeyOf(std::string_view command);

// What the tables need of a task record; its numbers go to the summary.
struct TaskEntry {
    std::string session;
    std::string task;
    std::string_view verdict;  // PASS, FAIL or TIMEOUT
    std::string json;          // the record as read, compact
};

struct ParsedTask {
    TaskEntry entry;
    MeasureKey key;
    std::vector<radctl::NamedNumber> numbers;
};

struct ValueLimit {
    std::string value;
    std::optional<double> low;   // nothing: open
    std::optional<double> high;  // nothing: open
};

struct StepEntry {
    std::string name;
    std::string command;
    std::string verdict;
    std::vector<ValueLimit> limits;
};

struct DutEntry {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string deviceSn;
    std::string boardSn;
    std::string verdict;     // PASS, FAIL or ERROR
    std::string failedStep;  // empty: none
    std::vector<StepEntry> steps;
    std::string json;  // the record as read, compact
};

// One line of each log, or nothing when it is not a complete record.
std::optional<ParsedTask> parseTaskEntry(std::string_view line);
std::optional<DutEntry> parseDutEntry(std::string_view line);

