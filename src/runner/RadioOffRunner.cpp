#include "runner/RadioOffRunner.h"

#include <cstdio>

#include "device/UmpRequests.h"
#include "util/TestResponse.h"
#include "util/TimeUtil.h"

namespace {

enum RadioOffStatus : uint32_t {
    RADIO_OFF_START = 0,
    RADIO_OFF_WAITING = 1,
};

constexpr int32_t kResendTicks = 100;
constexpr int32_t kMaxRequests = 5;

void sendStop(RadioOffRunner* self) {
    requestClientTestOper(self->runner.client, "test_stop");
    formatRunnerProgress(&self->runner, "attempt %d of %d", self->queryCount, kMaxRequests);
}

}  // namespace

void initRadioOffRunner(RadioOffRunner* runner) {
    *runner = RadioOffRunner{};
    runner->runner.context = runner;
    runner->runner.onTimer = radioOffRunnerOnTimer;
    runner->runner.onTestResponse = radioOffRunnerOnTestResponse;
}

void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "radioOff");
    runner->queryCount = 0;
}

int radioOffRunnerOnTimer(void* context) {
    auto* self = static_cast<RadioOffRunner*>(context);
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == RADIO_OFF_START) {
        ++self->queryCount;
        sendStop(self);
        switchRunnerStatus(runner, RADIO_OFF_WAITING);
    } else if (runner->status == RADIO_OFF_WAITING && runner->ticks > kResendTicks) {
        ++self->queryCount;
        if (self->queryCount <= kMaxRequests) {
            sendStop(self);
            runner->ticks = 0;
        } else {
            abortRunner(runner, RUNNER_ERR_TIMEOUT, "device not response to radio off");
        }
    }
    return runner->result;
}

int radioOffRunnerOnTestResponse(void* context, const char* response) {
    auto* self = static_cast<RadioOffRunner*>(context);
    Runner* runner = &self->runner;
    if (runner->status != RADIO_OFF_WAITING) return runner->result;

    TestResponse answer;
    int parsed = parseTestResponse(response, &answer);
    if (parsed && answer.ok) {
        std::printf("%ld: stop radio OK\n", static_cast<long>(currentMSecsSinceEpoch()));
        presetRunner(runner, RUNNER_OK, "停止TX成功");
        submitRunner(runner);
        return runner->result;
    }
    std::printf("  ERR: un-expect device response - %s\n", response);
    if (!parsed) {
        abortRunner(runner, RUNNER_ERR_PARSE, "response parse error");
    } else {
        abortRunner(runner, RUNNER_ERR_DEVICE, "停止TX失败！");
    }
    return runner->result;
}
