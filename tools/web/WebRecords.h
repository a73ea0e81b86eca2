#pragma once
// The two logs the dashboard reads, one JSON record a line: the engine's
// task records (results.jsonl) and the device passes of radctl's plans
// (duts.jsonl).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DutRecords.h"
#include "RadctlResults.h"

using radctl::DutEntry;
using radctl::kDutsFileName;
using radctl::parseDutEntry;
using radctl::StepEntry;
using radctl::ValueLimit;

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

// One line of the task log, or nothing when it is not a complete record.
std::optional<ParsedTask> parseTaskEntry(std::string_view line);

