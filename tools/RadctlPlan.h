#pragma once
// A test plan: a named sequence of engine commands, each with limits on the
// values its record reports, read from a JSON file such as
//   {"name": "eol", "variables": {"freq": "5180"},
//    "steps": [{"name": "rssiA", "command": "measure rssiA {freq}",
//               "limits": {"R": [-8, 8], "SNR": [20, null]}}]}
// The whole plan is checked before anything is sent: a fault is told with
// the JSON path of the member at fault.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radctl {

// A plan file larger than this is refused unread.
constexpr std::size_t kPlanFileMaxBytes = 256 * 1024;
constexpr int kPlanRetriesMax = 100;
constexpr double kPlanStepTimeoutMaxS = 24 * 3600.0;
constexpr double kPlanStepTimeoutDefaultS = 300.0;

// A closed range with an open end where a bound is absent (`null`).
struct PlanLimit {
    std::string value;  // a name the step's record reports
    std::optional<double> low;
    std::optional<double> high;
};

struct PlanStep {
    std::string name;
    std::string command;             // as written, with its {variables}
    std::vector<std::string> words;  // the command to send, variables filled in
    std::vector<PlanLimit> limits;
    int retries = 0;
    double timeoutS = kPlanStepTimeoutDefaultS;
    bool stopOnFail = true;
};

struct Plan {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;  // in the file's order, --set applied
    std::vector<PlanStep> steps;
};

// Reads and checks the plan text; `settings` are "name=value" overrides of
// its variables. On a fault returns nothing and says "PATH: what" in `error`.
std::optional<Plan> parsePlan(std::string_view text, std::span<const std::string_view> settings, std::string& error);

// Whether `value` lies within the limit, ends included.
bool withinLimit(const PlanLimit& limit, double value);

// "[-8, 8]", "[20, -]": a range as the tables show it.
std::string formatRange(const PlanLimit& limit);

// Up to 17 significant digits, without trailing zeros.
std::string formatNumber(double value);

}  // namespace radctl
