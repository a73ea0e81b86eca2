/*
 * Runs the `prepare` task as a two-state machine driven by the engine's timer ticks and the
 * device's text answers. The first tick sends "test_dev_init" and moves to waiting. Each later
 * tick past the resend wait sends it again until the count runs out. Any answer in the waiting
 * state either finishes the task on a "done" status or only updates the progress line.
 */
#include "runner/PrepareRunner.h"

#include <cstdio>
#include <cstring>

#include "config/CJsonTool.h"
#include "device/UmpRequests.h"
#include "util/TestResponse.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t resendTicks = ticksFromMs(1000);  // "test_dev_init" again without an answer
    // With 15, requests 1 to 15 go out and the task aborts when the count reaches 16, about 15
    // resend waits after the first request.
    int32_t maxRequests = 15;
} kRules;

enum PrepareStatus : uint32_t {
    PREPARE_START = 0,
    PREPARE_WAITING = 1,
};

void sendInit(PrepareRunner* self) {
    requestClientTestOper(self->runner.client, "test_dev_init");
    formatRunnerProgress(&self->runner, "attempt %d of %d", self->queryCount, kRules.maxRequests);
}

}  // namespace

void startPrepareRunner(PrepareRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "prepare");
}

int prepareRunnerOnTimer(PrepareRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == PREPARE_START) {
        self->queryCount = 1;
        sendInit(self);
        switchRunnerStatus(runner, PREPARE_WAITING);
    } else if (runner->status == PREPARE_WAITING && runner->ticks > kRules.resendTicks) {
        ++self->queryCount;
        std::printf("runner->queryCount = %d\n", self->queryCount);
        if (self->queryCount <= kRules.maxRequests) {
            sendInit(self);
            // Only the wait restarts here; the status stays WAITING, so a resend does not go
            // through switchRunnerStatus.
            runner->ticks = 0;
        } else {
            abortRunner(runner, RUNNER_ERR_TIMEOUT, "device not ready for test");
        }
    }
    return runner->result;
}

int prepareRunnerOnTestResponse(PrepareRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Answers that come before the first request or after the task has ended are ignored, since
    // success and abort both move the status away from WAITING.
    if (runner->status != PREPARE_WAITING) return runner->result;

    TestResponse answer;
    if (!parseTestResponse(response, &answer)) {
        abortRunner(runner, RUNNER_ERR_PARSE, "response parse error");
        return runner->result;
    }
    if (!answer.ok) {
        abortRunner(runner, RUNNER_ERR_DEVICE, "device failed operation");
        return runner->result;
    }
    std::printf("%ld: got response '%s'\n", static_cast<long>(currentMSecsSinceEpoch()), answer.json.c_str());
    CJsonTree tree(cJSON_Parse(answer.json.c_str()));
    if (!tree) {
        abortRunner(runner, RUNNER_ERR_PARSE, "json parse error");
        return runner->result;
    }
    char status[32];
    if (!cJson2String(cJSON_GetObjectItemCaseSensitive(tree.get(), "status"), status, sizeof status)) {
        abortRunner(runner, RUNNER_ERR_PARSE, "device status expected!");
        return runner->result;
    }
    if (std::strcmp(status, "done") == 0) {
        presetRunner(runner, RUNNER_OK, kBareReply);
        submitRunner(runner);
    } else {
        // Any other status keeps the task waiting; ticks are not reset here, so the next resend
        // still comes on schedule.
        formatRunnerProgress(runner, "attempt %d of %d: device not ready yet", self->queryCount, kRules.maxRequests);
    }
    return runner->result;
}

constexpr RunnerSlots kPrepareSlots = {
    .onTestResponse = runnerSlot<prepareRunnerOnTestResponse>,
    .onTimer = runnerSlot<prepareRunnerOnTimer>,
};

void initPrepareRunner(PrepareRunner* runner) {
    *runner = PrepareRunner{};
    // The record is zeroed first, since setting the slots before the reset would wipe them; the
    // record itself is the context that the adapters cast back to PrepareRunner*.
    setRunnerSlots(&runner->runner, runner, kPrepareSlots);
}
