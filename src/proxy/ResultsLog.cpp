/*
 * Writes the record of a finished task. recordFinishedTask gathers start and end times, session,
 * task name, target address, the global serials, result, reply and typed command into a
 * TaskRecord. It formats the record into server->resultsLine and first stores it per session in
 * taskRecords, then appends it to the results file. appendResultsLine builds the file path, hands
 * the write to appendWholeLine and turns each failure into one console line.
 */
#include "proxy/ResultsLog.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "proxy/ProxyServer.h"
#include "runner/TaskRecord.h"
#include "util/LineAppend.h"
#include "util/TimeUtil.h"

namespace {

// The runner's own client is preferred over the manager's target. The returned view points into
// the caller's buffer, so it is valid only while that buffer lives. It is empty when there is no
// device or the address cannot be converted.
std::string_view targetAddress(const ProxyServer* server, const Runner* runner, char (&text)[INET_ADDRSTRLEN]) {
    const UmpClient* device = runner->client != nullptr ? runner->client : server->umpManager.target;
    if (device == nullptr) return {};
    in_addr address{device->ip};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

// strnlen bounds the length by the array size, so a serial array without a terminator is not read
// past its end.
std::string_view boundedText(const char* text, std::size_t capacity) { return {text, strnlen(text, capacity)}; }

}  // namespace

bool appendResultsLine(const char* directory, std::string_view line) {
    FixedText<512> path;
    if (directory == nullptr || directory[0] == '\0') {
        std::printf("  ERR: no log dir configured, task record not written\n");
        return false;
    }
    // format fails when directory plus file name does not fit in 512 bytes; nothing is written
    // then.
    if (!path.format("%s/%s", directory, kResultsFileName)) {
        std::printf("  ERR: results path under %s is too long, task record not written\n", directory);
        return false;
    }
    LineAppendResult result = appendWholeLine(path.c_str(), directory, line);
    if (result.written) return true;
    // Failing to open and writing only part of the line get separate messages. An error number of
    // 0 means a short write that set no errno.
    if (!result.opened) {
        std::printf("  ERR: cannot open %s, task record not written - %s\n", path.c_str(), std::strerror(result.error));
        return false;
    }
    std::printf("  ERR: task record to %s cut short - %s\n", path.c_str(),
                result.error != 0 ? std::strerror(result.error) : "short write");
    return false;
}

void recordFinishedTask(ProxyServer* server, const Runner* runner, std::string_view reply) {
    // Must outlive record, whose target field views it until formatting is done.
    char target[INET_ADDRSTRLEN] = {};
    TaskRecord record{};
    record.startMs = runner->startMs;
    record.endMs = currentMSecsSinceEpoch();
    record.session = runner->session.view();
    record.task = runner->taskName.view();
    record.target = targetAddress(server, runner, target);
    record.deviceSn = boundedText(g_devicesn, sizeof g_devicesn);
    record.boardSn = boundedText(g_boardsn, sizeof g_boardsn);
    record.result = runner->result;
    record.reply = reply;
    // Measured values are recorded only for a task that ended OK.
    record.values = runner->result == RUNNER_OK ? &runner->values : nullptr;
    record.command = runner->typedCommand.view();
    // The duration comes from the monotonic clock, so a wall-clock change during the task does not
    // distort it, unlike startMs and endMs.
    record.durationMs = (monotonicMicros() - runner->startMicros) / 1000;
    std::size_t length = formatTaskRecord(record, server->resultsLine, sizeof server->resultsLine);
    // Kept whether or not the file takes it; an empty line drops an older
    // record, which would otherwise pass for this task's.
    rememberTaskRecord(&server->taskRecords, runner->session.view(), std::string_view(server->resultsLine, length));
    // A length of 0 means the record did not fit in resultsLine; it has already replaced the
    // session's stored record.
    if (length == 0) {
        std::printf("  ERR: task record of session %s does not fit, not written\n", runner->session.c_str());
        return;
    }
    appendResultsLine(server->config->logDir.c_str(), std::string_view(server->resultsLine, length));
}
