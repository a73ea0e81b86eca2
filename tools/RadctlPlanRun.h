#pragma once
// `radctl plan check PLAN` and `radctl plan run PLAN ...`: a whole pass of
// one device through a test plan, each step's command followed to its end,
// its record's values held against the step's limits, and one record of the
// pass appended to a log of device passes.

#include <cstdint>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DutRecords.h"
#include "RadctlPlan.h"
#include "RadctlProtocol.h"

struct cJSON;

namespace radctl {

// Exit status of a plan run: the device passed, failed, or the pass could
// not be judged for a reason that is not the device's.
constexpr int kExitPlanPass = 0;
constexpr int kExitPlanFail = 1;
constexpr int kExitPlanError = 2;

struct PlanOptions {
    bool run = false;  // false: check only
    std::string plan;  // the plan file
    std::vector<std::string> settings;  // --set name=value
    bool continueOnFail = false;
    std::string out;     // --out FILE
    std::string config;  // --config fab.cfg: <logDir>/duts.jsonl
};

// Reads the arguments after "plan"; on failure says why in `error`.
std::optional<PlanOptions> parsePlanCommandLine(std::span<const std::string> args, std::string& error);

enum class Verdict { Pass, Fail, Error };
std::string_view verdictName(Verdict verdict);

// What one step did, its last attempt.
struct StepOutcome {
    const PlanStep* step = nullptr;
    Verdict verdict = Verdict::Error;
    std::string reply;                   // the final reply, session word included
    std::optional<int64_t> result;       // the record's result; none when the command left no record
    std::vector<std::pair<std::string, double>> values;
    std::string reason;                  // why it did not pass; empty when it did
    int attempts = 0;
    int64_t durationMs = 0;
    int64_t engineMs = 0;  // the engine's own time for the task, from its record
};

// The step's verdict from its final reply and its record's values.
void judgeStep(StepOutcome& outcome, bool finalOk);

// Reads "values" and "result" of a task record into the outcome, when it is
// the record of `command` ending in `reply`; false when it is another's.
bool takeRecord(const cJSON* record, std::string_view command, std::string_view reply, StepOutcome& outcome);

struct PassRecord {
    std::string plan;
    std::string planSha256;
    std::string station;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string deviceSn;
    std::string boardSn;
    Verdict verdict = Verdict::Error;
    std::vector<StepOutcome> steps;
};

// The pass as one JSON line, ending in '\n'.
std::string formatPassRecord(const PassRecord& pass);

// The table printed after a run: one line per step run.
std::string formatStepTable(const std::vector<StepOutcome>& steps);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

// The whole command; `engine` holds --host, --port and --session.
// `stop`, set by radctl's Ctrl-C handler, ends the pass at the running step:
// its task is interrupted, the pass recorded as ERROR, the exit status 130.
int runPlanCommand(const Options& engine, const PlanOptions& options, std::FILE* out, std::FILE* err,
                   const volatile std::sig_atomic_t* stop = nullptr);

}  // namespace radctl
