#include "runner/TxToneRunner.h"

#include <cstdio>

#include "runner/TxSignal.h"
#include "util/TimeUtil.h"

namespace {

constexpr uint32_t kToneSettling = 2;
constexpr int32_t kSettleTicks = 300;

}  // namespace

void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config) {
    *runner = TxToneRunner{};
    runner->analyzer = analyzer;
    runner->config = config;
    runner->runner.context = runner;
    runner->runner.onTimer = txToneRunnerOnTimer;
    runner->runner.onTestResponse = txToneRunnerOnTestResponse;
}

void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* client, const char* kind,
                       const ToneCtrl* settings) {
    initRunnerSession(&runner->runner, session, client, "start tone");
    runner->settings = *settings;
    std::printf("  start tone %s at %dMHz\n", kind, settings->freq);
    setUpToneAnalyzer(&runner->runner, runner->analyzer, runner->config);
}

int txToneRunnerOnTimer(void* context) {
    auto* self = static_cast<TxToneRunner*>(context);
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (toneStartStep(runner, &self->request, self->settings)) return runner->result;
    if (runner->status == kToneSettling && runner->ticks > kSettleTicks) {
        std::printf("  request analyzer to auto tune\n");
        requestAutoTune(self->analyzer);
        presetRunner(runner, RUNNER_OK, kBareReply);
        submitRunner(runner);
    }
    return runner->result;
}

int txToneRunnerOnTestResponse(void* context, const char* response) {
    auto* self = static_cast<TxToneRunner*>(context);
    Runner* runner = &self->runner;
    if (isToneConfirmation(runner, response)) {
        std::printf("  tx tone started, wait for stable\n");
        switchRunnerStatus(runner, kToneSettling);
        formatRunnerProgress(runner, "tone on, settling %d s", secondsFromTicks(kSettleTicks));
    }
    return runner->result;
}
