/*
 * Runs start aging. At start, the settings are copied and formatted into one test_run_tssi
 * request. Each timer tick hands that request to sendAndAwaitConfirmation, and the device's answer
 * is read by onTransmitConfirmation, which settles the runner's result.
 */
#include "runner/AgingRunner.h"

#include "runner/TxSignal.h"
#include "util/TimeUtil.h"

void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* client, const AgingCtrl* settings) {
    initRunnerSession(&runner->runner, session, client, "start aging");
    // The settings are copied, so the caller's AgingCtrl need not outlive the start call.
    runner->settings = *settings;
    runner->request.format("test_run_tssi ctrl=open&freq=%d&max_rf=%d&duty_ratio=%d", settings->freq,
                           settings->maxGain, settings->duty);
}

int agingRunnerOnTimer(AgingRunner* self) {
    // The log line is written only on the ticks where sendAndAwaitConfirmation returns true.
    if (sendAndAwaitConfirmation(&self->runner, self->request)) {
        logRunner(&self->runner, "%ld: start aging - %s\n", static_cast<long>(currentMSecsSinceEpoch()),
                  self->request.c_str());
    }
    return self->runner.result;
}

int agingRunnerOnTestResponse(AgingRunner* self, const char* response) {
    return onTransmitConfirmation(&self->runner, response);
}

constexpr RunnerSlots kAgingSlots = {
    .onTestResponse = runnerSlot<agingRunnerOnTestResponse>,
    .onTimer = runnerSlot<agingRunnerOnTimer>,
};

void initAgingRunner(AgingRunner* runner, FabConfig* config) {
    *runner = AgingRunner{};
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kAgingSlots);
}
