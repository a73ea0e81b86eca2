#include "runner/AgingRunner.h"

#include "runner/TxSignal.h"
#include "util/TimeUtil.h"

void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* client, const AgingCtrl* settings) {
    initRunnerSession(&runner->runner, session, client, "start aging");
    runner->settings = *settings;
    runner->request.format("test_run_tssi ctrl=open&freq=%d&max_rf=%d&duty_ratio=%d", settings->freq,
                           settings->maxGain, settings->duty);
}

int agingRunnerOnTimer(void* context) {
    auto* self = static_cast<AgingRunner*>(context);
    if (sendAndAwaitConfirmation(&self->runner, self->request)) {
        logRunner(&self->runner, "%ld: start aging - %s\n", static_cast<long>(currentMSecsSinceEpoch()),
                  self->request.c_str());
    }
    return self->runner.result;
}

int agingRunnerOnTestResponse(void* context, const char* response) {
    return onTransmitConfirmation(&static_cast<AgingRunner*>(context)->runner, response);
}

constexpr RunnerSlots kAgingSlots = {
    .onTestResponse = agingRunnerOnTestResponse,
    .onTimer = agingRunnerOnTimer,
};

void initAgingRunner(AgingRunner* runner, FabConfig* config) {
    *runner = AgingRunner{};
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kAgingSlots);
}
