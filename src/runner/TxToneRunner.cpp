/*
 * Runs the single-tone task as one status sequence shared with TxSignal: the tone command goes
 * out, the device confirms, then after a settle delay the analyzer is asked to auto-tune and the
 * task ends OK. The timer drives sending and timeouts; the response handler only moves the run
 * into settling.
 */
#include "runner/TxToneRunner.h"

#include <cstdio>

#include "runner/TxSignal.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t settleTicks = ticksFromMs(3000);  // the tone on, before the analyzer tunes to it
} kRules;

// After the tone's start steps (see toneStartStep).
enum TxToneStatus : uint32_t {
    // Must come after CONFIRM_REQUESTED (1), since this runner shares runner->status with
    // toneStartStep.
    TX_TONE_SETTLING = 2,
};

}  // namespace

void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* client, const char* kind,
                       const ToneCtrl* settings) {
    initRunnerSession(&runner->runner, session, client, "start tone");
    runner->settings = *settings;
    std::printf("  start tone %s at %dMHz\n", kind, settings->freq);
    setUpToneAnalyzer(&runner->runner, runner->analyzer, runner->config);
}

int txToneRunnerOnTimer(TxToneRunner* self) {
    Runner* runner = &self->runner;
    // Counted here because toneStartStep does not count ticks.
    ++runner->ticks;
    // In statuses 0 and 1 the start step owns the tick, including its timeout.
    if (toneStartStep(runner, &self->request, self->settings)) return runner->result;
    if (runner->status == TX_TONE_SETTLING && runner->ticks > kRules.settleTicks) {
        std::printf("  request analyzer to auto tune\n");
        requestAutoTune(self->analyzer);
        presetRunner(runner, RUNNER_OK, kBareReply);
        submitRunner(runner);
    }
    return runner->result;
}

int txToneRunnerOnTestResponse(TxToneRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // A failed confirmation ends the task inside isToneConfirmation, so nothing else is needed
    // here.
    if (isToneConfirmation(runner, response)) {
        std::printf("  tx tone started, wait for stable\n");
        switchRunnerStatus(runner, TX_TONE_SETTLING);
        formatRunnerProgress(runner, "tone on, settling %d s", secondsFromTicks(kRules.settleTicks));
    }
    return runner->result;
}

constexpr RunnerSlots kTxToneSlots = {
    .onTestResponse = runnerSlot<txToneRunnerOnTestResponse>,
    .onTimer = runnerSlot<txToneRunnerOnTimer>,
};

void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config) {
    *runner = TxToneRunner{};
    runner->analyzer = analyzer;
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kTxToneSlots);
}
