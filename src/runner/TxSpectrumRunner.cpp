/*
 * Runs the spectrum transmit task: start builds the device's transmit command and puts the
 * analyzer into spectrum mode with the path loss, then the shared confirm steps send the command
 * on the first timer tick and finish the task once the device accepts it. init must come before
 * start, because it resets the whole record.
 */
#include "runner/TxSpectrumRunner.h"

#include <cstdio>

#include "runner/TxSignal.h"

void startTxSpectrumRunner(TxSpectrumRunner* runner, const char* session, UmpClient* client, const char* kind,
                           const SpectrumCtrl* settings, float loss) {
    initRunnerSession(&runner->runner, session, client, "start spectrum");
    runner->settings = *settings;
    runner->loss = loss;
    // Built here, before the analyzer setup, because the timer only sends what is already in
    // request.
    runner->request.format("test_run_tssi freq=%d&output=%d&duty_ratio=%d", settings->freq, settings->power,
                           settings->duty);
    std::printf("  start spectrum %s at %dMHz\n", kind, settings->freq);
    if (!openTxAnalyzer(&runner->runner, runner->analyzer, runner->config)) return;
    if (setSpectrumAnalysis(runner->analyzer, settings->freq, loss) < 0)
        abortRunner(&runner->runner, RUNNER_ERR_INSTRUMENT, "设置频谱仪频谱模式失败");
}

int txSpectrumRunnerOnTimer(TxSpectrumRunner* self) {
    sendAndAwaitConfirmation(&self->runner, self->request);
    return self->runner.result;
}

int txSpectrumRunnerOnTestResponse(TxSpectrumRunner* self, const char* response) {
    return onTransmitConfirmation(&self->runner, response);
}

constexpr RunnerSlots kTxSpectrumSlots = {
    .onTestResponse = runnerSlot<txSpectrumRunnerOnTestResponse>,
    .onTimer = runnerSlot<txSpectrumRunnerOnTimer>,
};

void initTxSpectrumRunner(TxSpectrumRunner* runner, Analyzer* analyzer, FabConfig* config) {
    *runner = TxSpectrumRunner{};
    runner->analyzer = analyzer;
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kTxSpectrumSlots);
}
