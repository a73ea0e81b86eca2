/*
 * Runs `radioOff` as a send-and-wait machine, sending "test_stop" on the first tick and resending
 * it after each unanswered wait, five requests at most. A parsed, successful answer ends the task
 * with OK. Any other answer in the waiting state ends it with an error at once, instead of waiting
 * for a resend.
 */
#include "runner/RadioOffRunner.h"

#include <cstdio>

#include "device/UmpRequests.h"
#include "util/TestResponse.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t resendTicks = ticksFromMs(1000);  // "test_stop" again without an answer
    int32_t maxRequests = 5;
} kRules;

enum RadioOffStatus : uint32_t {
    RADIO_OFF_START = 0,
    RADIO_OFF_WAITING = 1,
};

void sendStop(RadioOffRunner* self) {
    requestClientTestOper(self->runner.client, "test_stop");
    formatRunnerProgress(&self->runner, "attempt %d of %d", self->queryCount, kRules.maxRequests);
}

}  // namespace

void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "radioOff");
    // This is reset here because the first tick increments it before sending, which makes the
    // first request number 1.
    runner->queryCount = 0;
}

int radioOffRunnerOnTimer(RadioOffRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == RADIO_OFF_START) {
        ++self->queryCount;
        sendStop(self);
        switchRunnerStatus(runner, RADIO_OFF_WAITING);
    } else if (runner->status == RADIO_OFF_WAITING && runner->ticks > kRules.resendTicks) {
        ++self->queryCount;
        // With 5, requests 1 to 5 go out and the sixth count aborts, about five resend waits after
        // the first.
        if (self->queryCount <= kRules.maxRequests) {
            sendStop(self);
            runner->ticks = 0;
        } else {
            abortRunner(runner, RUNNER_ERR_TIMEOUT, "device not response to radio off");
        }
    }
    return runner->result;
}

int radioOffRunnerOnTestResponse(RadioOffRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Answers outside the waiting state, including any that come after the task has ended, are
    // ignored.
    if (runner->status != RADIO_OFF_WAITING) return runner->result;

    TestResponse answer;
    int parsed = parseTestResponse(response, &answer);
    if (parsed && answer.ok) {
        std::printf("%ld: stop radio OK\n", static_cast<long>(currentMSecsSinceEpoch()));
        presetRunner(runner, RUNNER_OK, "停止TX成功");
        submitRunner(runner);
        return runner->result;
    }
    // The raw answer is logged before either abort, since the reply itself carries only a fixed
    // text.
    std::printf("  ERR: un-expect device response - %s\n", response);
    if (!parsed) {
        abortRunner(runner, RUNNER_ERR_PARSE, "response parse error");
    } else {
        abortRunner(runner, RUNNER_ERR_DEVICE, "停止TX失败！");
    }
    return runner->result;
}

constexpr RunnerSlots kRadioOffSlots = {
    .onTestResponse = runnerSlot<radioOffRunnerOnTestResponse>,
    .onTimer = runnerSlot<radioOffRunnerOnTimer>,
};

void initRadioOffRunner(RadioOffRunner* runner) {
    *runner = RadioOffRunner{};
    setRunnerSlots(&runner->runner, runner, kRadioOffSlots);
}
