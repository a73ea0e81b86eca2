#include "runner/PhaseNoiseRunner.h"

#include <cstdio>

#include "runner/TxSignal.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t settleTicks = ticksFromMs(6000);  // the tone on, before the analyzer tunes to it
    int32_t sweepTicks = ticksFromMs(4000);   // the analyzer sweeping, before the traces are read
    // As long as the other runners wait for their stop: a tone left running
    // must not hold the station.
    int32_t stopTicks = ticksFromMs(3000);
} kRules;

// After the tone's start steps (see toneStartStep).
enum PhaseNoiseStatus : uint32_t {
    PHASE_NOISE_SETTLING = 2,
    PHASE_NOISE_SWEEPING = 3,
    PHASE_NOISE_STOPPING = 5,
};

constexpr int kTraceNoise = 6;
constexpr int kTraceCarrier = 1;
// Value 1 of the carrier trace, values 9, 13 and 17 of the noise trace.
constexpr int kCarrierIndex = 1;
constexpr int kNoiseIndexes[] = {9, 13, 17};

void readTraces(PhaseNoiseRunner* self) {
    Runner* runner = &self->runner;
    double noise[kPhaseNoiseTraceValues] = {};
    double carrier[kPhaseNoiseCarrierValues] = {};
    int noiseCount = queryLogPlot(self->analyzer, kTraceNoise, noise, kPhaseNoiseTraceValues);
    if (noiseCount < 0) {
        abortRunner(runner, -13, "读取频谱仪Trace失败");
        return;
    }
    int carrierCount = queryLogPlot(self->analyzer, kTraceCarrier, carrier, kPhaseNoiseCarrierValues);
    if (carrierCount < 0) {
        abortRunner(runner, -13, "读取频谱仪中心频率失败");
        return;
    }
    // A short trace would leave values unset: report it instead of them.
    if (noiseCount <= kNoiseIndexes[2] || carrierCount <= kCarrierIndex) {
        std::printf("  ERR: log plots too short - trace %d has %d values, trace %d has %d\n", kTraceNoise,
                    noiseCount, kTraceCarrier, carrierCount);
        abortRunner(runner, -13, "频谱仪Trace数据不足");
        return;
    }
    const double points[] = {noise[kNoiseIndexes[0]], noise[kNoiseIndexes[1]], noise[kNoiseIndexes[2]]};
    FixedText<128> text;
    text.format("%.2f %.2f %.2f %.2f", carrier[kCarrierIndex], points[0], points[1], points[2]);
    presetRunner(runner, RUNNER_OK, text.c_str());
    setPhaseNoiseValues(&runner->values, carrier[kCarrierIndex], points);
}

}  // namespace

void startPhaseNoiseRunner(PhaseNoiseRunner* runner, const char* session, UmpClient* client, const ToneCtrl* settings) {
    initRunnerSession(&runner->runner, session, client, "measure phaseNoise");
    runner->settings = *settings;
    if (setUpToneAnalyzer(&runner->runner, runner->analyzer, runner->config))
        std::printf("  switched analyzer to phase noise mode\n");
}

int phaseNoiseRunnerOnTimer(PhaseNoiseRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (toneStartStep(runner, &self->request, self->settings)) return runner->result;
    if (runner->status == PHASE_NOISE_SETTLING && runner->ticks > kRules.settleTicks) {
        requestAutoTune(self->analyzer);
        switchRunnerStatus(runner, PHASE_NOISE_SWEEPING);
        formatRunnerProgress(runner, "analyzer sweeping, reading in %d s", secondsFromTicks(kRules.sweepTicks));
    } else if (runner->status == PHASE_NOISE_SWEEPING && runner->ticks > kRules.sweepTicks) {
        readTraces(self);
        // The tone is stopped whatever the reads gave; after a failure the
        // task has already ended with its ERR reply.
        sendTxOperation(runner, &self->request, "test_stop");
        if (runner->result == RUNNER_RUNNING) switchRunnerStatus(runner, PHASE_NOISE_STOPPING);
    } else if (runner->status == PHASE_NOISE_STOPPING && runner->ticks > kRules.stopTicks) {
        std::printf("  ERR: device did not confirm test_stop\n");
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "停止单音发射未确认");
    }
    return runner->result;
}

int phaseNoiseRunnerOnTestResponse(PhaseNoiseRunner* self, const char* response) {
    Runner* runner = &self->runner;
    if (isToneConfirmation(runner, response)) {
        std::printf("  TX tone started!\n");
        switchRunnerStatus(runner, PHASE_NOISE_SETTLING);
        formatRunnerProgress(runner, "tone on, settling %d s", secondsFromTicks(kRules.settleTicks));
    } else if (runner->status == PHASE_NOISE_STOPPING && confirmTxOperation(runner, response, "设备操作结果解析错误")) {
        submitRunner(runner);
    }
    return runner->result;
}

constexpr RunnerSlots kPhaseNoiseSlots = {
    .onTestResponse = runnerSlot<phaseNoiseRunnerOnTestResponse>,
    .onTimer = runnerSlot<phaseNoiseRunnerOnTimer>,
};

void initPhaseNoiseRunner(PhaseNoiseRunner* runner, Analyzer* analyzer, FabConfig* config) {
    *runner = PhaseNoiseRunner{};
    runner->analyzer = analyzer;
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kPhaseNoiseSlots);
}
