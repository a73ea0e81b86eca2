/*
 * Runs clean, clear-devicesn and led tasks on a shared tick-driven state machine: the first timer
 * tick sends the fab operation and moves to waiting, and the next fab answer in that status ends
 * the task, while too many waiting ticks end it with TIMEOUT. Each runner type supplies only the
 * command to send and its success text; the led self-test adds its own status whose ticks pace
 * four sends before waiting. init binds the handler slots, and start fills the session and
 * arguments.
 */
#include "runner/FabCommandRunners.h"

#include <cstdlib>
#include <string_view>

#include "device/UmpClient.h"
#include "device/UmpRequests.h"
#include "runner/FabAnswer.h"
#include "util/FixedText.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    // Ticks a task may spend in FAB_COMMAND_WAITING before it ends with TIMEOUT.
    int32_t answerTicks = ticksBeforeMs(10000);
    int32_t ledPauseTicks = ticksFromMs(1000);  // between the self-test's steps
    int32_t ledSelfTestSteps = 3;               // led 1, 2 and 3, then led 0
} kRules;

enum FabCommandStatus : uint32_t {
    FAB_COMMAND_START = 0,
    FAB_COMMAND_WAITING = 1,
    LED_SELF_TEST = 2,  // between the steps of the self-test
};

// The first tick: no client ends the task; otherwise `send` goes out and
// returns the status to go on in.
template <typename Send>
int onCommandTimer(Runner* runner, Send send) {
    // Counted before the status test, so the waiting timeout already sees this tick.
    ++runner->ticks;
    if (runner->status == FAB_COMMAND_START) {
        if (runner->client == nullptr) {
            abortRunner(runner, RUNNER_ERR_DEVICE, "target device not ready");
            return runner->result;
        }
        // `send` runs only here, once, and its return value becomes the new status.
        switchRunnerStatus(runner, send());
    } else if (runner->status == FAB_COMMAND_WAITING && runner->ticks > kRules.answerTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "TIMEOUT");
    }
    return runner->result;
}

// Any answer ends the task; one that reports a failure is quoted in an ERR
// reply instead of being taken for success. True when the device confirmed.
bool onCommandAnswer(Runner* runner, const char* response, const char* successText) {
    // Answers in any other status, such as between self-test steps, are dropped unprinted and the
    // task goes on.
    if (runner->status != FAB_COMMAND_WAITING) return false;
    printFabAnswer(response);
    if (fabAnswerFails(response)) {
        // The raw answer becomes the error text.
        abortRunner(runner, RUNNER_ERR_DEVICE, response);
        return false;
    }
    presetRunner(runner, RUNNER_OK, successText);
    submitRunner(runner);
    return true;
}

void sendLed(Runner* runner, int led) {
    FixedText<32> text;
    text.format("led %d", led);
    requestClientFabOper(runner->client, text.c_str());
}

void sendSelfTestStep(LedRunner* self) {
    sendLed(&self->runner, self->counter);
    formatRunnerProgress(&self->runner, "led %d of %d", self->counter, kRules.ledSelfTestSteps);
}

}  // namespace

void startCleanRunner(CleanRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "clean");
}

void startClearDeviceRunner(ClearDeviceRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "clearDevice");
}

void startLedRunner(LedRunner* runner, const char* session, UmpClient* client, const char* word) {
    initRunnerSession(&runner->runner, session, client, "led");
    // Null or non-numeric words read as 0, which sends "led 0".
    runner->led = std::atoi(word != nullptr ? word : "");
    runner->counter = 0;
}

int cleanRunnerOnTimer(CleanRunner* self) {
    Runner* runner = &self->runner;
    return onCommandTimer(runner, [runner] {
        requestClientFabOper(runner->client, "clear");
        return FAB_COMMAND_WAITING;
    });
}

int cleanRunnerOnFabResponse(CleanRunner* self, const char* response) {
    Runner* runner = &self->runner;
    onCommandAnswer(runner, response, "clean success");
    return runner->result;
}

int clearDeviceRunnerOnTimer(ClearDeviceRunner* self) {
    Runner* runner = &self->runner;
    return onCommandTimer(runner, [runner] {
        requestClientFabOper(runner->client, "clear_devicesn");
        return FAB_COMMAND_WAITING;
    });
}

int clearDeviceRunnerOnFabResponse(ClearDeviceRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // The serial is cleared only after a confirmed answer; a failing one keeps it.
    if (onCommandAnswer(runner, response, "clean success")) g_devicesn[0] = '\0';
    return runner->result;
}

int ledRunnerOnTimer(LedRunner* self) {
    Runner* runner = &self->runner;
    // This branch bypasses onCommandTimer, so the self-test has no TIMEOUT check until it reaches
    // FAB_COMMAND_WAITING.
    if (runner->status == LED_SELF_TEST) {
        // The self-test's pauses are counted in ticks, so that the engine
        // serves the UI and the device meanwhile.
        if (++runner->ticks < kRules.ledPauseTicks) return runner->result;
        // Trace: the first tick sends led 1; the pauses that follow send led 2 and led 3; the
        // pause after step 3 sends led 0 and switches to waiting.
        bool last = self->counter == kRules.ledSelfTestSteps;
        if (last) {
            sendLed(runner, 0);
            setRunnerProgress(runner, "leds off");
        } else {
            ++self->counter;
            sendSelfTestStep(self);
        }
        // Only after led 0 can an answer end the task.
        switchRunnerStatus(runner, last ? FAB_COMMAND_WAITING : LED_SELF_TEST);
        return runner->result;
    }
    return onCommandTimer(runner, [self, runner] {
        if (self->led != kLedSelfTest) {
            sendLed(runner, self->led);
            return FAB_COMMAND_WAITING;
        }
        // Step 1 goes out at once; each later step waits one pause.
        self->counter = 1;
        sendSelfTestStep(self);
        return LED_SELF_TEST;
    });
}

int ledRunnerOnFabResponse(LedRunner* self, const char* response) {
    Runner* runner = &self->runner;
    onCommandAnswer(runner, response, "start led self-test");
    return runner->result;
}

// Each runner answers only fab responses and timer ticks; the other slots keep their default
// values.
constexpr RunnerSlots kCleanSlots = {
    .onFabResponse = runnerSlot<cleanRunnerOnFabResponse>,
    .onTimer = runnerSlot<cleanRunnerOnTimer>,
};

constexpr RunnerSlots kClearDeviceSlots = {
    .onFabResponse = runnerSlot<clearDeviceRunnerOnFabResponse>,
    .onTimer = runnerSlot<clearDeviceRunnerOnTimer>,
};

constexpr RunnerSlots kLedSlots = {
    .onFabResponse = runnerSlot<ledRunnerOnFabResponse>,
    .onTimer = runnerSlot<ledRunnerOnTimer>,
};

void initCleanRunner(CleanRunner* runner) {
    *runner = CleanRunner{};
    // Bound after the reset above, which would otherwise clear them.
    setRunnerSlots(&runner->runner, runner, kCleanSlots);
}

void initClearDeviceRunner(ClearDeviceRunner* runner) {
    *runner = ClearDeviceRunner{};
    setRunnerSlots(&runner->runner, runner, kClearDeviceSlots);
}

void initLedRunner(LedRunner* runner) {
    *runner = LedRunner{};
    setRunnerSlots(&runner->runner, runner, kLedSlots);
}
