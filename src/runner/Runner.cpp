/*
 * Holds the shared machinery that every task runner builds on. A session is started with
 * initRunnerSession, and the runner's slot table is copied in by setRunnerSlots. While the task
 * runs, `reply` carries a WIP line. The final reply is written either at once by abortRunner or in
 * two steps: presetRunner stores the outcome and submitRunner publishes it. The log helpers write
 * each line to stdout and, once a log is open, to the runner's file too.
 */
#include "runner/Runner.h"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "device/PendingRequests.h"
#include "util/SafeConsole.h"
#include "util/TimeUtil.h"

void initRunnerSession(Runner* runner, const char* session, UmpClient* client, const char* taskName) {
    runner->client = client;
    forgetPendingRequests(client);
    // Null texts become empty. Context, slots and the log file are left as they are, so the slot
    // table set by an init survives every start.
    runner->session.assign(session != nullptr ? session : "");
    runner->taskName.assign(taskName != nullptr ? taskName : "");
    runner->status = RUNNER_STATUS_START;
    runner->ticks = 0;
    runner->presetResult = RUNNER_RUNNING;
    runner->result = RUNNER_RUNNING;
    runner->reply.clear();
    runner->progress.clear();
    runner->presetReply.clear();
    runner->needReply = 1;
    runner->secretReply = 0;
    runner->startMs = currentMSecsSinceEpoch();
    runner->startMicros = monotonicMicros();
    runner->typedCommand.clear();
    clearTaskValues(&runner->values);
}

void setRunnerSlots(Runner* runner, void* context, const RunnerSlots& slots) {
    runner->context = context;
    // Every slot is copied, so a slot left out of the table becomes null here.
    runner->onDeviceFound = slots.onDeviceFound;
    runner->onDevicePacket = slots.onDevicePacket;
    runner->onTestResponse = slots.onTestResponse;
    runner->onFacSipTestResponse = slots.onFacSipTestResponse;
    runner->onFabResponse = slots.onFabResponse;
    runner->onFileResponse = slots.onFileResponse;
    runner->onTimer = slots.onTimer;
}

void switchRunnerStatus(Runner* runner, uint32_t status) {
    runner->status = status;
    // Waits are counted from the switch, since the rules compare `ticks` against them.
    runner->ticks = 0;
}

void setRunnerProgress(Runner* runner, const char* text) {
    runner->reply.format("%s WIP %s", runner->session.c_str(), text);
    runner->progress.assign(text);
    logRunner(runner, "    WIP: %s\n", text);
}

void formatRunnerProgress(Runner* runner, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    setRunnerProgress(runner, text);
}

void presetRunner(Runner* runner, int code, const char* text) {
    runner->presetResult = code;
    // Code 0 only records presetResult, and any earlier presetReply stays.
    if (code == RUNNER_RUNNING) return;
    const char* word = code >= 1 ? "OK" : "ERR";
    if (text == kBareReply) {
        // Compared by pointer, so any null text gives the bare form, e.g. "S1 OK"; otherwise text
        // "3 12" gives "S1 OK 3 12".
        runner->presetReply.format("%s %s", runner->session.c_str(), word);
    } else {
        runner->presetReply.format("%s %s %s", runner->session.c_str(), word, text);
    }
}

void submitRunner(Runner* runner) {
    runner->result = runner->presetResult;
    runner->reply.assign(runner->presetReply.view());
    // A preset of 0 leaves result at 0, so the task still counts as running and its status is
    // unchanged.
    if (runner->result >= 1) {
        runner->status = RUNNER_STATUS_SUCCEEDED;
    } else if (runner->result < 0) {
        runner->status = RUNNER_STATUS_FAILED;
    }
}

void abortRunner(Runner* runner, int code, const char* text) {
    // Going through switchRunnerStatus also resets ticks.
    switchRunnerStatus(runner, RUNNER_STATUS_FAILED);
    runner->result = code;
    runner->reply.format("%s ERR %s", runner->session.c_str(), text);
}

void reportRunnerFault(Runner* runner, const char* text) {
    // Neither result nor status changes, and the next progress or final reply overwrites this
    // line.
    runner->reply.format("%s ERR %s", runner->session.c_str(), text);
}

std::string_view shownReply(const Runner* runner) {
    // The view points into the runner's own reply, so it lasts only until the reply is next
    // written.
    return runner->secretReply ? std::string_view("<secret withheld>") : runner->reply.view();
}

bool isSafeLogName(const char* name) {
    std::string_view text(name != nullptr ? name : "");
    if (text.empty() || text == "." || text == "..") return false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

bool openRunnerLog(Runner* runner, const char* directory, const char* name) {
    // An open log is kept as it is, whatever name is passed now.
    if (runner->logFile) return true;
    if (!isSafeLogName(name)) {
        std::printf("  ERR: session '%s' cannot name a log file, logging to console only\n", name);
        return false;
    }
    FixedText<512> dir;
    dir.assign(directory != nullptr ? directory : "");
    FixedText<512> path;
    path.format("%s/%s.log", dir.c_str(), name);

    std::error_code error;
    // The error_code overload reports failure instead of throwing, and an existing directory is
    // not an error.
    std::filesystem::create_directories(dir.c_str(), error);
    if (error) {
        std::printf("  ERR: fail to create log dir %s - %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    runner->logFile.reset(std::fopen(path.c_str(), "w"));
    return static_cast<bool>(runner->logFile);
}

void logRunner(Runner* runner, const char* format, ...) {
    char line[2047];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text needed, so the length is capped to the 2046
    // bytes actually held before masking.
    int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0) maskControlBytes(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1), "\n\t");
    std::fputs(line, stdout);
    if (runner->logFile) std::fputs(line, runner->logFile.get());
}

// With no log open this does nothing, since unique_ptr does not call its deleter on null.
void closeRunnerLog(Runner* runner) { runner->logFile.reset(); }
