/*
 * Runs the receive test that several runners share, as a state machine driven by timer ticks.
 * beginRxTest resets the fields and setUpRxGenerator prepares the instrument. rxTestOnTimer then
 * sends the start, reading and stop requests as each status's tick threshold is exceeded.
 * takeRxReply routes each device answer by the current status. Readings are checked for readiness
 * and cabling before the runner judges them. A failure either aborts at once or presets an outcome
 * and stops the receiver.
 */
#include "runner/RxTest.h"

#include <cmath>
#include <cstdio>

#include "config/FabConfig.h"
#include "device/UmpRequests.h"
#include "instrument/Generator.h"
#include "runner/StopAnswer.h"
#include "util/TestResponse.h"
#include "util/TimeUtil.h"

namespace {

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

constexpr const char* kOpenFailed = "信号发生器打开失败！";
constexpr const char* kSetFailed = "设置信号发生器功率、频率失败！";

// An unreadable start answer aborts at once unless the rules ask to stop. In that case the parse
// error is preset and test_stop still goes out. A refusal aborts without a stop. Success moves to
// RX_WAITING, so the first reading waits one interval.
void onStartReply(Runner* runner, RxTest* rx, const RxTestRules& rules, const char* reply) {
    TestResponse response;
    if (!parseTestResponse(reply, &response)) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", reply);
        if (!rules.stopOnUnreadableStart) {
            abortRunner(runner, RUNNER_ERR_PARSE, "RX结果解析错误");
            return;
        }
        presetRunner(runner, RUNNER_ERR_PARSE, "RX结果解析错误");
        stopRxTest(runner, rx);
        return;
    }
    if (!response.ok) {
        logRunner(runner, "  ERR: device failed to start rx - %s\n", response.error.c_str());
        abortRunner(runner, RUNNER_ERR_DEVICE, "启动RX失败！");
        return;
    }
    logRunner(runner, "%ld: start rx OK, will query rssi\n", nowMs());
    awaitNextReading(runner);
}

// The preset code is sent only once the test_stop answer arrives, through finishOnStopAnswer in
// the RX_STOPPING branch of takeRxReply.
void presetAndStop(Runner* runner, RxTest* rx, int code, const char* text) {
    presetRunner(runner, code, text);
    stopRxTest(runner, rx);
}

// Returns true only for a ready reading where the runner's own path is not weaker, and only then
// is ownRssi set. Every false return has already chosen the next step: another wait or a stop.
bool onReadingReply(Runner* runner, RxTest* rx, const RxTestRules& rules, const char* reply, RxObserve* observe,
                    int32_t* ownRssi) {
    TestResponse response;
    if (!parseTestResponse(reply, &response)) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", reply);
        presetAndStop(runner, rx, RUNNER_ERR_PARSE, "RSSI解析错误");
        return false;
    }
    if (!response.ok) {
        logRunner(runner, "  ERR: device failed to read rssi - %s\n", response.error.c_str());
        presetAndStop(runner, rx, RUNNER_ERR_DEVICE, "RSSI读取操作失败");
        return false;
    }
    if (!parseRxObserve(response.json.c_str(), observe)) {
        logRunner(runner, "  ERR: unknown rssi result - %s\n", reply);
        presetAndStop(runner, rx, RX_ERR_FETCH, "未知RSSI结果");
        return false;
    }
    // Any fch other than 1 means no reading yet. With the limit 10, answers 1 to 10 wait for
    // another reading and the 11th stops with RX_ERR_NOT_READY. A valid reading does not reset the
    // count.
    if (observe->fch != 1) {
        logRunner(runner, "%ld: got response '%s', rssi not ready\n", nowMs(), response.json.c_str());
        ++rx->invalidCount;
        if (rx->invalidCount <= kMaxNotReadyReadings) {
            awaitNextReading(runner);
        } else {
            presetAndStop(runner, rx, RX_ERR_NOT_READY, "太多无效rssi读数");
        }
        return false;
    }
    logRunner(runner, "%ld: got response '%s', process observed rssi\n", nowMs(), response.json.c_str());
    // Counted before the cabling check, so a reading that fails that check still counts.
    ++rx->readings;
    // Equal values pass on either path. The error code comes from the rules, so each runner
    // reports its own cabling code.
    if (rx->path == 'A' && observe->rssi_a < observe->rssi_b) {
        presetAndStop(runner, rx, rules.cablingCode, "A路rssi小于B路，射频线接错？");
        return false;
    }
    if (rx->path == 'B' && observe->rssi_b < observe->rssi_a) {
        presetAndStop(runner, rx, rules.cablingCode, "B路rssi小于A路，射频线接错？");
        return false;
    }
    *ownRssi = rx->path == 'A' ? observe->rssi_a : observe->rssi_b;
    return true;
}

// Texts for the answer to test_stop, which arrives while the status is RX_STOPPING.
constexpr StopAnswerTexts kRxStopTexts = {
    .unreadable = "停止测试结果解析错误",
    .failed = "stop device rssi failed",
    .done = "got response OK, task finished",
};

}  // namespace

void beginRxTest(Runner* runner, RxTest* rx, const char* session, UmpClient* client, const char* taskName,
                 int path, int frequency, int level, float loss) {
    initRunnerSession(runner, session, client, taskName);
    openRunnerLog(runner, rx->config->logDir.c_str(), session);
    // Cleared so that no request text from an earlier run remains.
    rx->request.clear();
    rx->path = path;
    rx->frequency = frequency;
    rx->level = level;
    // Truncated toward zero, held inside the 32-bit range.
    double load = std::trunc(static_cast<double>(loss));
    // NaN or an out-of-range double would make the cast undefined, hence the zero and the clamps.
    // For example, 3.7 dB gives 3 and -2.5 gives -2.
    if (std::isnan(load)) load = 0;
    if (load > INT32_MAX) load = INT32_MAX;
    if (load < INT32_MIN) load = INT32_MIN;
    rx->load = static_cast<int32_t>(load);
    // Reset here so that counts from an earlier run do not carry over into this one.
    rx->invalidCount = 0;
    rx->readings = 0;
}

// Both failures abort directly, with no test_stop, because no receiver request has been sent by
// then.
bool setUpRxGenerator(Runner* runner, RxTest* rx) {
    if (checkOpenGenerator(rx->generator, rx->config->generatorIP.c_str()) < 0) {
        abortRunner(runner, RUNNER_ERR_INSTRUMENT, kOpenFailed);
        return false;
    }
    // A call that reports success but leaves the generator closed still counts as a failure.
    if (setGeneratorPowerFreq(rx->generator, rx->frequency, rx->level) < 0 || !isGeneratorOpen(rx->generator)) {
        abortRunner(runner, RUNNER_ERR_INSTRUMENT, kSetFailed);
        return false;
    }
    return true;
}

bool changeRxLevel(Runner* runner, RxTest* rx, int level) {
    // A generator that went away reads as "not open" rather than as a
    // refused command: both are failures here.
    if (setGeneratorPower(rx->generator, level) < 0 || !isGeneratorOpen(rx->generator)) {
        logRunner(runner, "%ld: ERR: generator refused power %d\n", nowMs(), level);
        presetAndStop(runner, rx, RUNNER_ERR_INSTRUMENT, kSetFailed);
        return false;
    }
    // Updated only on success, so rx->level always holds the last level the generator accepted.
    rx->level = level;
    return true;
}

// The text is copied into rx->request first, and that copy is what the client gets and what the
// log shows.
void sendRxRequest(Runner* runner, RxTest* rx, const char* text) {
    rx->request.assign(text);
    requestClientTestOper(runner->client, rx->request.c_str());
    logRunner(runner, "%ld: send request - %s\n", nowMs(), rx->request.c_str());
}

void stopRxTest(Runner* runner, RxTest* rx) {
    sendRxRequest(runner, rx, "test_stop");
    switchRunnerStatus(runner, RX_STOPPING);
}

// Only the status changes. The next test_get_rssi goes out from rxTestOnTimer once
// readIntervalTicks is exceeded.
void awaitNextReading(Runner* runner) { switchRunnerStatus(runner, RX_WAITING); }

// Each call counts one tick, then acts on the status. Thresholds must be exceeded, not reached:
// with startDelayTicks 5, the start request goes out when ticks reaches 6. Returns the runner's
// result so the caller can tell whether the task has ended.
int rxTestOnTimer(Runner* runner, RxTest* rx, const RxTestRules& rules) {
    ++runner->ticks;
    switch (runner->status) {
        case RX_START:
            if (runner->ticks > rules.startDelayTicks) {
                FixedText<64> text;
                text.format("test_run_rssi freq=%d", rx->frequency);
                sendRxRequest(runner, rx, text.c_str());
                switchRunnerStatus(runner, RX_STARTING);
            }
            break;
        case RX_STARTING:
            // A start or stop timeout aborts without sending test_stop, whereas a reading timeout
            // still stops the receiver.
            if (runner->ticks > rules.startTimeoutTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "RX oper timed out");
            break;
        case RX_WAITING:
            if (runner->ticks > rules.readIntervalTicks) {
                sendRxRequest(runner, rx, "test_get_rssi");
                switchRunnerStatus(runner, RX_READING);
            }
            break;
        case RX_READING:
            if (runner->ticks > rules.fetchTimeoutTicks) presetAndStop(runner, rx, RX_ERR_FETCH, "rssi fetch timed out");
            break;
        case RX_STOPPING:
            if (runner->ticks > rules.stopTimeoutTicks) abortRunner(runner, RX_ERR_FETCH, "stop rssi timed out");
            break;
        default:
            break;
    }
    return runner->result;
}

bool takeRxReply(Runner* runner, RxTest* rx, const RxTestRules& rules, const char* reply, RxObserve* observe,
                 int32_t* ownRssi) {
    // Answers that arrive in RX_START or RX_WAITING, or in any other status, are ignored.
    switch (runner->status) {
        case RX_STARTING:
            onStartReply(runner, rx, rules, reply);
            return false;
        case RX_READING:
            return onReadingReply(runner, rx, rules, reply, observe, ownRssi);
        case RX_STOPPING:
            finishOnStopAnswer(runner, reply, kRxStopTexts);
            return false;
        default:
            return false;
    }
}
