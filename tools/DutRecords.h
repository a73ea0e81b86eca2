#pragma once
// The log of device passes (duts.jsonl, one JSON record per pass that
// `radctl plan run` appended): reading a line, and the figures that
// `radctl duts` and radado-web both show of a set of passes, counted by one
// rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace radctl {

inline constexpr const char* kDutsFileName = "duts.jsonl";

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
    std::string plan;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string deviceSn;
    std::string boardSn;
    std::string verdict;     // PASS, FAIL or ERROR
    std::string failedStep;  // empty: none
    std::vector<StepEntry> steps;
    std::string json;  // the record as read, compact
};

// A line that is one JSON object and nothing after it, as compact JSON.
std::optional<std::string> compactObjectLine(std::string_view line);

// One line of the log, or nothing when it is not a complete record (a torn
// line, another object after it, a verdict that is none of the three).
std::optional<DutEntry> parseDutEntry(std::string_view line);

// First-pass yield: each device counts once, by the first of its passes in
// the set; the device is the device serial, else the board serial, and a
// pass that names neither counts as a device of its own. The yield is the
// devices whose first pass is PASS over the devices.
std::vector<const DutEntry*> firstPasses(std::span<const DutEntry> passes);

struct FirstPassYield {
    std::size_t passes = 0;
    std::size_t devices = 0;
    std::size_t firstPass = 0;  // devices that passed on their first pass
};
FirstPassYield firstPassYield(std::span<const DutEntry> passes);

// The fail Pareto: every pass that is not PASS (FAIL or ERROR) counts for
// its failed step (empty when the record names none); most failures first,
// steps of equal count by name.
struct StepFailures {
    std::string step;
    std::size_t failures = 0;
};
std::vector<StepFailures> failPareto(std::span<const DutEntry> passes);

}  // namespace radctl
