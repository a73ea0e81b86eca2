/*
 * Runs a checked plan against the engine and records the pass. runPlanCommand reads and parses the
 * plan file; for "check" it only lists the steps. For "run" it resolves where the record goes,
 * connects, and refuses to start unless the engine answers status and is not busy. PlanRun then
 * sends each step through the EngineLink, fetches the engine's record of that request, judges its
 * values against the step's limits, and retries a failed attempt; a time-out or an operator stop
 * interrupts the engine's task before going on. Afterwards the device serials are read from
 * status, a table and summary are printed, and one JSON line for the pass is appended to the
 * record file.
 */
#include "RadctlPlanRun.h"

#include <cjson/cJSON.h>
#include <unistd.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/hash.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "RadctlEngineLink.h"
#include "RadctlProgress.h"
#include "RadctlResults.h"
#include "util/LineAppend.h"
#include "util/TimeUtil.h"

namespace radctl {

namespace {

// A unique_ptr deleter that frees a whole cJSON tree, used for parsed replies and for the built
// pass record.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// `status` and `record` are answered at once, however busy the engine is.
constexpr auto kQueryWait = std::chrono::seconds(3);
// The pause between status polls while awaiting the device's identification.
constexpr auto kIdentifyPollInterval = std::chrono::milliseconds(50);
// After an interrupt, how long the interrupted task may take to end.
constexpr auto kStopWait = std::chrono::seconds(10);

// The reply without its session word: "OK 42", "ERR ...".
std::string_view withoutSession(std::string_view reply, std::string_view session) {
    // Strips "<session> " only when the reply starts with the session followed by a blank;
    // otherwise the reply is returned whole. With session "s1", "s1 OK 42" gives "OK 42".
    if (reply.size() > session.size() && reply.starts_with(session) && reply[session.size()] == ' ')
        reply.remove_prefix(session.size() + 1);
    return reply;
}

// The object of "<session> OK {...}", or null.
Json okObject(const EngineAnswer& answer, std::string_view session) {
    // Only a final OK answer counts. The text after "OK " must parse as a JSON object, so "OK 42"
    // or a JSON array also gives null.
    if (answer.end != EngineAnswer::End::Final || answer.outcome != Outcome::Ok) return Json(nullptr);
    std::string_view text = withoutSession(answer.final, session);
    if (!text.starts_with("OK ")) return Json(nullptr);
    text.remove_prefix(3);
    Json object(cJSON_ParseWithLength(text.data(), text.size()));
    return cJSON_IsObject(object.get()) ? std::move(object) : Json(nullptr);
}

std::string textMember(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    // An absent or non-text member reads as "".
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

// The engine refuses any command while another session's task runs, before
// its ACK: "指令 <session> 尚未结束".
bool isBusyRefusal(const EngineAnswer& answer, std::string_view session) {
    std::string_view text = withoutSession(answer.final, session);
    // The answer must be unacknowledged, have an Err outcome, and match the refusal text at both
    // ends. An error that a task itself ends with is therefore not taken for busyness.
    return !answer.acknowledged && answer.outcome == Outcome::Err && text.starts_with("ERR 指令 ") &&
           text.ends_with(" 尚未结束");
}

std::string hostName() {
    // The last byte is never handed to gethostname and stays zero, so the name is terminated even
    // if it is cut short. On failure the station is "".
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The whole file is read before its size is compared with kPlanFileMaxBytes.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (text.size() > kPlanFileMaxBytes) {
        error = path + " is larger than " + std::to_string(kPlanFileMaxBytes) + " bytes";
        return false;
    }
    return true;
}

void addNumberOrNull(cJSON* array, const std::optional<double>& value) {
    // A missing bound is written as JSON null, so an open end appears in the record as [20, null].
    cJSON_AddItemToArray(array, value ? cJSON_CreateNumber(*value) : cJSON_CreateNull());
}

// Builds one step of the pass record; the caller takes the object and adds it to the steps array.
// "result" and "reason" are null when absent, and "values" holds every number taken from the
// engine's record, limited or not.
cJSON* stepJson(const StepOutcome& outcome) {
    cJSON* step = cJSON_CreateObject();
    cJSON_AddStringToObject(step, "name", outcome.step->name.c_str());
    cJSON_AddStringToObject(step, "command", joinWords(outcome.step->words).c_str());
    cJSON_AddStringToObject(step, "reply", outcome.reply.c_str());
    if (outcome.result) {
        cJSON_AddNumberToObject(step, "result", static_cast<double>(*outcome.result));
    } else {
        cJSON_AddNullToObject(step, "result");
    }
    cJSON* values = cJSON_AddObjectToObject(step, "values");
    for (const auto& [name, value] : outcome.values) cJSON_AddNumberToObject(values, name.c_str(), value);
    cJSON* limits = cJSON_AddObjectToObject(step, "limits");
    for (const PlanLimit& limit : outcome.step->limits) {
        cJSON* range = cJSON_AddArrayToObject(limits, limit.value.c_str());
        addNumberOrNull(range, limit.low);
        addNumberOrNull(range, limit.high);
    }
    cJSON_AddStringToObject(step, "verdict", std::string(verdictName(outcome.verdict)).c_str());
    if (outcome.reason.empty()) {
        cJSON_AddNullToObject(step, "reason");
    } else {
        cJSON_AddStringToObject(step, "reason", outcome.reason.c_str());
    }
    cJSON_AddNumberToObject(step, "attempts", outcome.attempts);
    cJSON_AddNumberToObject(step, "duration_ms", static_cast<double>(outcome.durationMs));
    return step;
}

// Lists limited values first, in the step's limit order and with their ranges, then every other
// value. A limited value missing from the record shows as "?". With limits R [-8, 8] and SNR [20,
// -] and values R=3 and X=1, it gives "R=3 [-8, 8] SNR=? [20, -] X=1".
std::string valuesCell(const StepOutcome& outcome) {
    std::string text;
    auto add = [&](const std::string& part) {
        if (!text.empty()) text += ' ';
        text += part;
    };
    for (const PlanLimit& limit : outcome.step->limits) {
        auto found = std::ranges::find(outcome.values, limit.value, &std::pair<std::string, double>::first);
        add(limit.value + "=" + (found != outcome.values.end() ? formatNumber(found->second) : "?") + " " +
            formatRange(limit));
    }
    for (const auto& [name, value] : outcome.values) {
        if (std::ranges::find(outcome.step->limits, name, &PlanLimit::value) == outcome.step->limits.end())
            add(name + "=" + formatNumber(value));
    }
    return text;
}

// Runs the plan against the engine; what `runPlanCommand` does once the plan
// and the record's file are known.
class PlanRun {
public:
    // Keeps references, so the plan, options and link must outlive the run. `stop` may be null; a
    // nonzero value behind it asks for the pass to end.
    PlanRun(const Plan& plan, const PlanOptions& options, EngineLink& link, std::FILE* out, bool terminal,
            const volatile std::sig_atomic_t* stop)
        : plan_(plan), options_(options), link_(link), out_(out), terminal_(terminal), stop_(stop) {}

    // Whether the operator stopped the pass.
    bool stopped() const { return stopped_; }

    // Runs every step due; the pass's verdict.
    Verdict run(std::vector<StepOutcome>& outcomes) {
        // The pass stays Pass until a step fails. An Error step ends the pass at once whatever the
        // options. A Fail ends it only if the step has stop_on_fail and --continue was not given.
        Verdict verdict = Verdict::Pass;
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const PlanStep& step = plan_.steps[i];
            StepOutcome outcome = runStep(step, i);
            printStepEnd(outcome, i);
            // Every step that ran is kept, including the one that ended the pass, so the record
            // shows where it stopped.
            outcomes.push_back(outcome);
            if (outcome.verdict == Verdict::Error) return Verdict::Error;
            if (outcome.verdict == Verdict::Fail) {
                verdict = Verdict::Fail;
                if (step.stopOnFail && !options_.continueOnFail) break;
            }
        }
        return verdict;
    }

private:
    // Gives the one-based position and the count: the second of five steps, named rssiA, is "step
    // 2/5 rssiA".
    std::string label(std::size_t index) const {
        return "step " + std::to_string(index + 1) + "/" + std::to_string(plan_.steps.size()) + " " +
               plan_.steps[index].name;
    }

    StepOutcome runStep(const PlanStep& step, std::size_t index) {
        StepOutcome outcome;
        // retries counts extra attempts, so retries 2 allows up to three. Only a Fail is retried;
        // a Pass or an Error ends the loop. Each attempt starts from an empty outcome, so the
        // returned one holds only the last attempt's reply, values and reason.
        for (int attempt = 0; attempt <= step.retries; ++attempt) {
            outcome = StepOutcome{};
            outcome.step = &step;
            outcome.attempts = attempt + 1;
            runAttempt(outcome, index);
            if (outcome.verdict != Verdict::Fail) break;
        }
        return outcome;
    }

    void runAttempt(StepOutcome& outcome, std::size_t index) {
        const PlanStep& step = *outcome.step;
        std::string command = joinWords(step.words);
        std::string prefix = label(index) + " ";
        // On a terminal the progress view shows the command; elsewhere, one plain line per attempt
        // names it instead.
        if (!terminal_) std::fprintf(out_, "%s: %s\n", label(index).c_str(), command.c_str());
        std::fflush(out_);
        Clock::time_point start = Clock::now();
        ProgressView progress(out_, terminal_, command, start, prefix);
        // The step's timeout in seconds becomes a Clock duration. It bounds the answer, and for
        // device-finding commands it also bounds the identification wait, whose deadline is start
        // plus this same timeout.
        auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.timeoutS));
        // The stop flag is passed along so that an operator interrupt ends the wait with
        // End::Stopped.
        EngineAnswer answer = link_.ask(step.words, timeout, &progress, stop_);
        progress.clearStatus();
        outcome.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        outcome.reply = answer.final;
        switch (answer.end) {
        case EngineAnswer::End::NoEngine:
            outcome.verdict = Verdict::Error;
            outcome.reason = "no engine answers";
            return;
        case EngineAnswer::End::Failed:
            outcome.verdict = Verdict::Error;
            outcome.reason = std::string("cannot talk to the engine: ") + std::strerror(answer.error);
            return;
        case EngineAnswer::End::TimedOut:
            // A time-out counts as a Fail, and may be retried, only when the engine confirms its
            // task ended after the interrupt. Otherwise it is an Error, and the pass ends.
            outcome.verdict = stopTask() ? Verdict::Fail : Verdict::Error;
            outcome.reason = "no final reply within " + formatNumber(step.timeoutS) + " s";
            return;
        case EngineAnswer::End::Stopped:
            // Interrupts the engine's task and marks the pass stopped. The step is an Error, so
            // run() ends the pass, and runPlanCommand turns stopped() into the interrupted exit
            // status.
            std::fprintf(out_, "\nradctl: stopping the plan: interrupting %s\n", command.c_str());
            stopTask();
            stopped_ = true;
            outcome.verdict = Verdict::Error;
            outcome.reason = "stopped by the operator";
            return;
        case EngineAnswer::End::Final:
            break;
        }
        if (answer.outcome == Outcome::Nak) {
            outcome.verdict = Verdict::Error;
            outcome.reason = "the engine does not know the command";
            return;
        }
        // A task of another session refused the command. This is an Error rather than a Fail, so
        // it is not retried.
        if (isBusyRefusal(answer, link_.session())) {
            outcome.verdict = Verdict::Error;
            outcome.reason = "the engine is busy with another session's task";
            return;
        }
        // Asks for the engine's record of the last request. takeRecord uses it only if its command
        // and reply match this attempt's; otherwise no values are taken and every limit then fails
        // as missing.
        Json record = okObject(link_.ask(std::vector<std::string>{"record"}, kQueryWait), link_.session());
        if (record) takeRecord(record.get(), command, answer.final, outcome);
        // An OK final reply with every limited value in range gives Pass.
        judgeStep(outcome, answer.outcome == Outcome::Ok);
        // A passing add or check target still waits for the engine to identify the device, because
        // commands for the device are refused until then.
        if (outcome.verdict == Verdict::Pass && findsTheDevice(step.words)) {
            awaitIdentifiedDevice(outcome, start + timeout);
        }
    }

    // The engine answers `add` and `check target` when it has the device's
    // address; its session with the device is set up on the next ticks, and
    // commands for the device are refused until then.
    static bool findsTheDevice(const std::vector<std::string>& words) {
        return words.front() == "add" || (words.front() == "check" && words.size() > 1 && words[1] == "target");
    }

    void awaitIdentifiedDevice(StepOutcome& outcome, Clock::time_point deadline) {
        for (;;) {
            // A missing status answer is an Error. A target state starting with "UCS_AS_" ends the
            // wait with the verdict unchanged, and so does a raised stop flag.
            Json status = okObject(link_.ask(std::vector<std::string>{"status"}, kQueryWait), link_.session());
            if (!status) {
                outcome.verdict = Verdict::Error;
                outcome.reason = "no engine answers";
                return;
            }
            std::string state = textMember(status.get(), "target_state");
            if (state.starts_with("UCS_AS_") || (stop_ != nullptr && *stop_ != 0)) return;
            // Past the step's deadline, the step fails and may be retried. The reason quotes the
            // last target state, or "no target" when status had none.
            if (Clock::now() >= deadline) {
                outcome.verdict = Verdict::Fail;
                outcome.reason = "the device was not identified in time (" + (state.empty() ? "no target" : state) + ")";
                return;
            }
            std::this_thread::sleep_for(kIdentifyPollInterval);
        }
    }

    // Interrupts our task that ran out of time and waits for its end, so that
    // its late final reply is not taken for the next step's; false when the
    // engine stops answering.
    bool stopTask() {
        // The reply to interrupt is not examined; what counts is whether status later shows the
        // engine idle.
        link_.ask(std::vector<std::string>{"interrupt"}, kQueryWait);
        Clock::time_point until = Clock::now() + kStopWait;
        // Polls status until busy is no longer true, for at most kStopWait. A missing status
        // answer, or still being busy when the time is up, gives false.
        while (Clock::now() < until) {
            EngineAnswer status = link_.ask(std::vector<std::string>{"status"}, kQueryWait);
            Json object = okObject(status, link_.session());
            if (!object) return false;
            if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object.get(), "busy"))) return true;
        }
        return false;
    }

    void printStepEnd(const StepOutcome& outcome, std::size_t index) {
        // One line per step: label, verdict and duration, then the values and, when there is one,
        // the reason in parentheses.
        std::string line = label(index) + " " + std::string(verdictName(outcome.verdict)) + " " +
                           formatDuration(outcome.durationMs);
        std::string values = valuesCell(outcome);
        if (!values.empty()) line += "  " + values;
        if (!outcome.reason.empty()) line += "  (" + outcome.reason + ")";
        std::fprintf(out_, "%s\n", cell(line).c_str());
        std::fflush(out_);
    }

    const Plan& plan_;
    const PlanOptions& options_;
    EngineLink& link_;
    std::FILE* out_;
    bool terminal_;
    // Read through volatile, so each check sees the flag's current value even when it is set
    // outside the normal flow; null when no stop is wired.
    const volatile std::sig_atomic_t* stop_;
    // Set only when the operator's stop ended a step; runPlanCommand reads it after the pass.
    bool stopped_ = false;
};

// Where the record of the pass goes: its file, and the directory to create.
bool recordPath(const PlanOptions& options, std::string& path, std::string& directory, std::string& error) {
    // --out wins outright and leaves `directory` empty. Otherwise the file is kDutsFileName inside
    // the log directory read from the --config file, and that directory is handed on for creation.
    if (!options.out.empty()) {
        path = options.out;
        return true;
    }
    if (!readLogDir(options.config, directory, error)) return false;
    path = directory + "/" + kDutsFileName;
    return true;
}

bool appendPassRecord(const std::string& path, const std::string& directory, const std::string& line,
                      std::string& error) {
    // An empty directory is passed as null, so appendWholeLine gets no directory to create.
    LineAppendResult result = appendWholeLine(path.c_str(), directory.empty() ? nullptr : directory.c_str(), line);
    if (result.written) return true;
    // The message tells a file that could not be opened apart from a line cut short after opening.
    // It uses the errno text when there is one, and "short write" otherwise.
    error = (result.opened ? "the pass record to " + path + " was cut short: "
                           : "cannot open " + path + ", the pass record is not written: ") +
            (result.error != 0 ? std::strerror(result.error) : "short write");
    return false;
}

void readSerials(EngineLink& link, PassRecord& pass) {
    // Serials are read once, after the steps. If status gives no object they stay empty, and the
    // summary then says "the device".
    Json status = okObject(link.ask(std::vector<std::string>{"status"}, kQueryWait), link.session());
    if (!status) return;
    pass.deviceSn = textMember(status.get(), "device_sn");
    pass.boardSn = textMember(status.get(), "board_sn");
}

}  // namespace

std::optional<PlanOptions> parsePlanCommandLine(std::span<const std::string> args, std::string& error) {
    PlanOptions options;
    // The first argument picks the mode and the second is the plan file. A plan argument that is
    // absent, empty or starts with "--" counts as missing.
    if (args.empty() || (args[0] != "check" && args[0] != "run")) {
        error = "plan: check or run expected";
        return std::nullopt;
    }
    options.run = args[0] == "run";
    if (args.size() < 2 || args[1].empty() || args[1].starts_with("--")) {
        error = "plan: the PLAN file is missing";
        return std::nullopt;
    }
    options.plan = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        // --continue is accepted only with run. Under check it is an unknown argument, and so are
        // --out and --config.
        if (option == "--continue" && options.run) {
            options.continueOnFail = true;
            continue;
        }
        bool takesValue = option == "--set" || (options.run && (option == "--out" || option == "--config"));
        if (!takesValue) {
            error = "plan: unknown argument '" + option + "'";
            return std::nullopt;
        }
        // An option at the very end, or one followed by an empty argument, has no value.
        if (i + 1 == args.size() || args[i + 1].empty()) {
            error = "plan: option " + option + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (option == "--set") {
            options.settings.push_back(value);
        } else if (option == "--out") {
            options.out = value;
        } else {
            options.config = value;
        }
    }
    // A run needs exactly one of --out and --config; neither or both is refused. So "run p.json
    // --out a.jsonl --config s.json" fails here.
    if (options.run && options.out.empty() == options.config.empty()) {
        error = "plan run: give --out FILE or --config FILE (the station's duts.jsonl), one of them";
        return std::nullopt;
    }
    return options;
}

std::string_view verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass: return "PASS";
    case Verdict::Fail: return "FAIL";
    case Verdict::Error: return "ERROR";
    }
    // Reached only for a value outside the three enumerators, which is reported as ERROR.
    return "ERROR";
}

bool takeRecord(const cJSON* record, std::string_view command, std::string_view reply, StepOutcome& outcome) {
    // The record must be of this very request: its command and reply must equal the ones just sent
    // and received. Otherwise nothing is taken and false is returned.
    if (textMember(record, "command") != command || textMember(record, "reply") != reply) return false;
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(record, "result");
    // Values are cast to int64 only when their magnitude is below 9e15. That is under 2^53, about
    // 9.007e15, where doubles hold whole numbers exactly. A larger value, or a non-number, is left
    // empty.
    if (cJSON_IsNumber(result) && std::fabs(result->valuedouble) < 9e15) {
        outcome.result = static_cast<int64_t>(result->valuedouble);
    }
    const cJSON* duration = cJSON_GetObjectItemCaseSensitive(record, "duration_ms");
    if (cJSON_IsNumber(duration) && std::fabs(duration->valuedouble) < 9e15) {
        outcome.engineMs = static_cast<int64_t>(duration->valuedouble);
    }
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(record, "values");
    // A record without a values object still counts as taken, with no values.
    if (!cJSON_IsObject(values)) return true;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, values) {
        // Only named, finite numbers are kept, in the record's order. Text or null values are
        // skipped, so a limit on one of them fails as missing.
        if (member->string != nullptr && cJSON_IsNumber(member) && std::isfinite(member->valuedouble))
            outcome.values.emplace_back(member->string, member->valuedouble);
    }
    return true;
}

void judgeStep(StepOutcome& outcome, bool finalOk) {
    // The verdict starts as Pass; each failure turns it to Fail and appends its reason after "; ".
    // Every out-of-range value is therefore named, as in "R=9 outside [-8, 8]; no SNR in the
    // record".
    outcome.verdict = Verdict::Pass;
    auto fail = [&](const std::string& why) {
        outcome.verdict = Verdict::Fail;
        if (!outcome.reason.empty()) outcome.reason += "; ";
        outcome.reason += why;
    };
    // A final reply that is not OK fails the step without checking limits. The reason quotes the
    // reply, or says there was none.
    if (!finalOk) {
        fail(outcome.reply.empty() ? "no final reply" : "the engine answered " + outcome.reply);
        return;
    }
    for (const PlanLimit& limit : outcome.step->limits) {
        auto found = std::ranges::find(outcome.values, limit.value, &std::pair<std::string, double>::first);
        if (found == outcome.values.end()) {
            fail("no " + limit.value + " in the record");
        } else if (!withinLimit(limit, found->second)) {
            fail(limit.value + "=" + formatNumber(found->second) + " outside " + formatRange(limit));
        }
    }
}

std::string formatPassRecord(const PassRecord& pass) {
    Json root(cJSON_CreateObject());
    cJSON* r = root.get();
    cJSON_AddStringToObject(r, "plan", pass.plan.c_str());
    cJSON_AddStringToObject(r, "plan_sha256", pass.planSha256.c_str());
    cJSON_AddStringToObject(r, "station", pass.station.c_str());
    cJSON_AddNumberToObject(r, "start_ms", static_cast<double>(pass.startMs));
    cJSON_AddNumberToObject(r, "end_ms", static_cast<double>(pass.endMs));
    cJSON_AddStringToObject(r, "device_sn", pass.deviceSn.c_str());
    cJSON_AddStringToObject(r, "board_sn", pass.boardSn.c_str());
    cJSON_AddStringToObject(r, "verdict", std::string(verdictName(pass.verdict)).c_str());
    // The failed step is the first one that did not pass, whether it failed or erred; the field is
    // null when every step passed.
    auto failed = std::ranges::find_if(pass.steps, [](const StepOutcome& s) { return s.verdict != Verdict::Pass; });
    if (failed != pass.steps.end()) {
        cJSON_AddStringToObject(r, "failed_step", failed->step->name.c_str());
    } else {
        cJSON_AddNullToObject(r, "failed_step");
    }
    cJSON* steps = cJSON_AddArrayToObject(r, "steps");
    for (const StepOutcome& step : pass.steps) cJSON_AddItemToArray(steps, stepJson(step));
    // Printed unformatted so the whole pass is one JSON line; the line feed makes it a whole line
    // of the record file. A failed print gives an empty string.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(r), cJSON_free);
    return text ? std::string(text.get()) + "\n" : std::string();
}

std::string formatStepTable(const std::vector<StepOutcome>& steps) {
    // A header row, then one row per step in run order.
    std::vector<std::vector<std::string>> lines{{"STEP", "COMMAND", "VERDICT", "TIME", "VALUES [LIMITS]", "WHY"}};
    for (const StepOutcome& step : steps) {
        lines.push_back({cell(step.step->name), cell(joinWords(step.step->words), 40),
                         std::string(verdictName(step.verdict)), formatDuration(step.durationMs), cell(valuesCell(step)),
                         cell(step.reason, 60)});
    }
    return formatColumns(lines);
}

std::string sha256Hex(std::string_view bytes) {
    // The 32-byte digest becomes 64 lower-case hex digits, two per byte. The result is "" when
    // hashing fails.
    byte digest[WC_SHA256_DIGEST_SIZE] = {};
    if (wc_Sha256Hash(reinterpret_cast<const byte*>(bytes.data()), static_cast<word32>(bytes.size()), digest) != 0)
        return "";
    std::string hex;
    for (byte b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

int runPlanCommand(const Options& engine, const PlanOptions& options, std::FILE* out, std::FILE* err,
                   const volatile std::sig_atomic_t* stop) {
    std::string text;
    std::string error;
    if (!readWholeFile(options.plan, text, error)) {
        std::fprintf(err, "radctl: %s\n", error.c_str());
        return kExitPlanError;
    }
    std::vector<std::string_view> settings(options.settings.begin(), options.settings.end());
    std::optional<Plan> plan = parsePlan(text, settings, error);
    if (!plan) {
        std::fprintf(err, "radctl: %s: %s\n", options.plan.c_str(), error.c_str());
        return kExitPlanError;
    }
    // Check mode prints the plan with its expanded commands and returns the pass status without
    // connecting to the engine.
    if (!options.run) {
        std::fprintf(out, "%s: plan %s, %zu steps, fit to run\n", options.plan.c_str(), plan->name.c_str(),
                     plan->steps.size());
        for (std::size_t i = 0; i < plan->steps.size(); ++i) {
            std::fprintf(out, "  %zu %s: %s\n", i + 1, plan->steps[i].name.c_str(),
                         joinWords(plan->steps[i].words).c_str());
        }
        return kExitPlanPass;
    }
    std::string path;
    std::string directory;
    // The record's place is resolved before connecting, so a bad --config ends the command before
    // the engine is asked anything.
    if (!recordPath(options, path, directory, error)) {
        std::fprintf(err, "radctl: %s\n", error.c_str());
        return kExitPlanError;
    }

    int failureExit = kExitPlanError;
    std::optional<EngineSocket> socket = connectEngine(engine.host, engine.port, err, failureExit);
    if (!socket) return kExitPlanError;
    EngineLink link(std::move(*socket), engine.session);
    // The engine must answer status and be idle before the first step. Otherwise nothing is sent
    // and no pass record is written.
    EngineAnswer status = link.ask(std::vector<std::string>{"status"}, kQueryWait);
    Json state = okObject(status, link.session());
    if (!state) {
        std::fprintf(err, "radctl: no engine answers status at %s:%u; the plan did not start\n",
                     engine.host.c_str(), engine.port);
        return kExitPlanError;
    }
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(state.get(), "busy"))) {
        std::fprintf(err, "radctl: the engine is busy with %s of session %s; the plan did not start\n",
                     textMember(state.get(), "task").c_str(), textMember(state.get(), "session").c_str());
        return kExitPlanError;
    }

    PassRecord pass;
    pass.plan = plan->name;
    // Hashes the exact plan bytes read, before --set overrides, so the record ties the pass to
    // that plan file.
    pass.planSha256 = sha256Hex(text);
    pass.station = hostName();
    pass.startMs = currentMSecsSinceEpoch();
    PlanRun run(*plan, options, link, out, isatty(fileno(out)) == 1, stop);
    pass.verdict = run.run(pass.steps);
    // Read after the steps, when the steps have had their chance to find the device.
    readSerials(link, pass);
    pass.endMs = currentMSecsSinceEpoch();

    std::fprintf(out, "\n%s", formatStepTable(pass.steps).c_str());
    // The summary names the first step that did not pass.
    auto failed = std::ranges::find_if(pass.steps, [](const StepOutcome& s) { return s.verdict != Verdict::Pass; });
    std::string device = pass.deviceSn.empty() ? "the device" : "device " + pass.deviceSn;
    if (failed == pass.steps.end()) {
        std::fprintf(out, "plan %s: %s PASS\n", plan->name.c_str(), device.c_str());
    } else {
        std::fprintf(out, "plan %s: %s %s at step %s\n", plan->name.c_str(), device.c_str(),
                     std::string(verdictName(pass.verdict)).c_str(), failed->step->name.c_str());
    }
    std::fflush(out);
    // The record is appended for every pass that started, stopped or not. A failed append turns
    // any verdict into the plan-error exit.
    if (!appendPassRecord(path, directory, formatPassRecord(pass), error)) {
        std::fprintf(err, "radctl: %s\n", error.c_str());
        return kExitPlanError;
    }
    // An operator stop takes precedence over the verdict in the exit status.
    if (run.stopped()) return kExitInterrupted;
    switch (pass.verdict) {
    case Verdict::Pass: return kExitPlanPass;
    case Verdict::Fail: return kExitPlanFail;
    case Verdict::Error: return kExitPlanError;
    }
    return kExitPlanError;
}

}  // namespace radctl
