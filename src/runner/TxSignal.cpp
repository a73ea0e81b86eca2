/*
 * Holds the transmit runners' shared steps: sending an operation, reading its confirmation,
 * opening the analyzer, and two small state machines over runner->status using 0 (send) and 1
 * (await confirmation). A caller's own statuses must start above 1. Failures end the task through
 * abortRunner, so callers check the boolean and return runner->result.
 */
#include "runner/TxSignal.h"

#include <cstdio>

#include "config/FabConfig.h"
#include "device/UmpRequests.h"
#include "instrument/Analyzer.h"
#include "util/TestResponse.h"

namespace {

constexpr struct {
    // Limit on runner->ticks while in CONFIRM_REQUESTED; past it the task ends with a timeout.
    int32_t confirmTicks = ticksFromMs(1000);  // for the device to confirm the transmit operation
} kRules;

enum ConfirmStatus : uint32_t {
    CONFIRM_START = 0,
    CONFIRM_REQUESTED = 1,
};

}  // namespace

// The text stays in `request`, so the caller can log exactly what went out.
void sendTxOperation(Runner* runner, FixedText<256>* request, const char* text) {
    request->assign(text);
    requestClientTestOper(runner->client, request->c_str());
}

bool confirmTxOperation(Runner* runner, const char* reply, const char* unreadableText) {
    TestResponse response;
    // parsed is nonzero only when the reply could be read; ok then tells whether the device
    // accepted.
    int parsed = parseTestResponse(reply, &response);
    if (parsed && response.ok) return true;
    std::printf("  ERR: un-expect device response - %s\n", reply);
    if (!parsed) {
        abortRunner(runner, RUNNER_ERR_PARSE, unreadableText);
    } else {
        abortRunner(runner, RUNNER_ERR_DEVICE, "设备操作失败");
    }
    return false;
}

bool openTxAnalyzer(Runner* runner, Analyzer* analyzer, const FabConfig* config) {
    if (checkOpenAnalyzer(analyzer, config->analyzerIP.c_str()) < 0) {
        abortRunner(runner, RUNNER_ERR_INSTRUMENT, "无法连接频谱仪");
        return false;
    }
    return true;
}

// Counts the tick itself, so its callers must not also increment ticks.
bool sendAndAwaitConfirmation(Runner* runner, const FixedText<256>& request) {
    ++runner->ticks;
    if (runner->status == CONFIRM_START) {
        requestClientTestOper(runner->client, request.c_str());
        switchRunnerStatus(runner, CONFIRM_REQUESTED);
        return true;
    }
    // Any other status, or a wait still within the limit, does nothing and returns false.
    if (runner->status == CONFIRM_REQUESTED && runner->ticks > kRules.confirmTicks)
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "启动频谱发射失败");
    return false;
}

int onTransmitConfirmation(Runner* runner, const char* response) {
    // Replies outside CONFIRM_REQUESTED are ignored; a failed confirmation has already ended the
    // task inside confirmTxOperation.
    if (runner->status == CONFIRM_REQUESTED && confirmTxOperation(runner, response, "设备操作结果解析失败")) {
        presetRunner(runner, RUNNER_OK, kBareReply);
        submitRunner(runner);
    }
    return runner->result;
}

bool setUpToneAnalyzer(Runner* runner, Analyzer* analyzer, const FabConfig* config) {
    if (!openTxAnalyzer(runner, analyzer, config)) return false;
    if (setPhaseNoiseAnalysis(analyzer) < 0) {
        abortRunner(runner, RUNNER_ERR_INSTRUMENT, "设置频谱仪相噪模式失败");
        return false;
    }
    return true;
}

// Does not count ticks; the caller increments them first. The command is built locally, then
// copied into `request` by sendTxOperation.
bool toneStartStep(Runner* runner, FixedText<256>* request, const ToneCtrl& settings) {
    if (runner->status == CONFIRM_START) {
        FixedText<256> text;
        text.format("test_singletune freq=%d&max_rf=%d&a_gain=%d&b_gain=%d", settings.freq, settings.maxGain,
                    settings.gainA, settings.gainB);
        sendTxOperation(runner, request, text.c_str());
        std::printf("  DBG: send oper - %s\n", request->c_str());
        switchRunnerStatus(runner, CONFIRM_REQUESTED);
        return true;
    }
    // Returns true while waiting, even within the limit, so the caller skips its later-status
    // handling on these ticks.
    if (runner->status == CONFIRM_REQUESTED) {
        if (runner->ticks > kRules.confirmTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "启动单音发射失败");
        return true;
    }
    return false;
}

bool isToneConfirmation(Runner* runner, const char* response) {
    return runner->status == CONFIRM_REQUESTED && confirmTxOperation(runner, response, "设备操作结果解析错误");
}
