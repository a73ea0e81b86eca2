/*
 * Runs test button. The timer counts ticks, posts a waiting message on the first tick and aborts
 * with a timeout after pressTicks. A fab response of type button ends the task as successful. Both
 * paths act only while the status is still the start one, so whichever settles the runner first
 * decides it.
 */
#include "runner/ButtonRunner.h"

#include <cstdio>
#include <cstring>

#include "runner/FabAnswer.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t pressTicks = ticksFromMs(20000);  // for the operator to press the button
} kRules;

}  // namespace

void startButtonRunner(ButtonRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "test button");
}

int buttonRunnerOnTimer(ButtonRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    // Progress is set once, on the first tick, with the wait given in seconds.
    if (runner->status == RUNNER_STATUS_START && runner->ticks == 1)
        formatRunnerProgress(runner, "waiting up to %d s for a button press", secondsFromTicks(kRules.pressTicks));
    if (runner->status == RUNNER_STATUS_START && runner->ticks > kRules.pressTicks)
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "未检测到按键信号");
    return runner->result;
}

int buttonRunnerOnFabResponse(ButtonRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Answers arriving after the runner has left its start status are ignored.
    if (runner->status != RUNNER_STATUS_START) return runner->result;
    printFabAnswer(response);
    FabAnswer answer = readFabAnswer(response);
    // When acceptFabAnswer returns false, nothing more is done with this answer here.
    if (!acceptFabAnswer(runner, answer)) return runner->result;
    // Answers of any other type are logged and ignored, so the wait goes on.
    if (std::strcmp(answer.type, "button") != 0) {
        std::printf("  ignore un-expect fab response '%s'\n", response);
        return runner->result;
    }
    std::printf("test key ok !!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    presetRunner(runner, RUNNER_OK, kBareReply);
    submitRunner(runner);
    return runner->result;
}

constexpr RunnerSlots kButtonSlots = {
    .onFabResponse = runnerSlot<buttonRunnerOnFabResponse>,
    .onTimer = runnerSlot<buttonRunnerOnTimer>,
};

void initButtonRunner(ButtonRunner* runner) {
    *runner = ButtonRunner{};
    setRunnerSlots(&runner->runner, runner, kButtonSlots);
}
