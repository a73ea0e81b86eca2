/*
 * Measures receive sensitivity at one generator level using the shared receive test. The rules
 * here set its timing and cabling code. takeRxReply hands each accepted reading to onObserved,
 * which counts good and bad readings against the configured limits. Reaching the good limit
 * presets OK with level minus load, and reaching the bad limit presets a failure; both then stop
 * the receiver.
 */
#include "runner/SenseRunner.h"

#include "config/FabConfig.h"
#include "util/TimeUtil.h"

namespace {

// Ticks are converted from milliseconds. With stopOnUnreadableStart false, an unreadable start
// answer aborts the task at once.
constexpr RxTestRules kRules = {
    .startDelayTicks = ticksFromMs(500),
    .startTimeoutTicks = ticksFromMs(1000),
    .readIntervalTicks = ticksFromMs(1000),
    .fetchTimeoutTicks = ticksFromMs(3000),
    .stopTimeoutTicks = ticksFromMs(3000),
    .stopOnUnreadableStart = false,
    .cablingCode = RX_ERR_CABLING_SENSE,
};

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// The progress line shows each count next to its configured limit.
void reportReading(SenseRunner* self, int32_t reading, const RxObserve& observe) {
    const SenseConfig& limits = self->rx.config->sensitivity;
    formatRunnerProgress(&self->runner,
                         "reading %d: generator %d dBm, device %d, errors %d/%d, good %d of %d, bad %d of %d",
                         self->rx.readings, self->rx.level, reading, observe.wrong, observe.total, self->goodCount,
                         limits.goodCount, self->badCount, limits.badCount);
}

void onObserved(SenseRunner* self, int32_t reading, const RxObserve& observe) {
    Runner* runner = &self->runner;
    RxTest* rx = &self->rx;
    const SenseConfig& limits = rx->config->sensitivity;
    logRunner(runner, "%ld: power=%d load=%d observed=%d per=%d/%d\n", nowMs(), rx->level, rx->load, reading,
              observe.wrong, observe.total);

    // At most 1 % of the packets in error; 64-bit so that no count overflows.
    if (static_cast<int64_t>(observe.total) >= 100 * static_cast<int64_t>(observe.wrong)) {
        // Worked: total 1000 passes with wrong 10 (1000 >= 1000) and fails with wrong 11. Total 0
        // with wrong 0 counts as good. Level -90 with load 3 gives a result of -93.
        self->result = saturateToInt32(static_cast<int64_t>(rx->level) - rx->load);
        ++self->goodCount;
        reportReading(self, reading, observe);
        // The level never changes during this test, so every good reading stores the same result.
        if (self->goodCount < limits.goodCount) {
            awaitNextReading(runner);
            return;
        }
        FixedText<32> text;
        text.format("%d", self->result);
        presetRunner(runner, RUNNER_OK, text.c_str());
        setSenseValues(&runner->values, self->result);
        stopRxTest(runner, rx);
        return;
    }

    ++self->badCount;
    reportReading(self, reading, observe);
    // Bad readings need not be consecutive. Both counts grow side by side and whichever reaches
    // its limit first decides.
    if (self->badCount < limits.badCount) {
        awaitNextReading(runner);
        return;
    }
    logRunner(runner, "%ld: percentage of bad package exceeds limit, stop test!\n", nowMs());
    FixedText<128> text;
    text.format("0 - 失败次数过多，不合格！ good=%d bad=%d", self->goodCount, self->badCount);
    presetRunner(runner, RX_ERR_SENSE_FAILED, text.c_str());
    stopRxTest(runner, rx);
}

}  // namespace

// The unnamed int parameter is not used here.
void startSenseRunner(SenseRunner* runner, const char* session, UmpClient* client, int path, int frequency, int level,
                      int, float loss) {
    RxTest* rx = &runner->rx;
    beginRxTest(&runner->runner, rx, session, client, "measure sense", path, frequency, level, loss);
    runner->result = 0;
    runner->badCount = 0;
    runner->goodCount = 0;
    logRunner(&runner->runner, "%ld: start sense test - freq=%dMHz load=%d power=%d\n", nowMs(), rx->frequency,
              rx->load, rx->level);
    // The return value is not checked: a failure has already aborted the task inside
    // setUpRxGenerator.
    setUpRxGenerator(&runner->runner, rx);
}

int senseRunnerOnTimer(SenseRunner* self) {
    return rxTestOnTimer(&self->runner, &self->rx, kRules);
}

int senseRunnerOnTestResponse(SenseRunner* self, const char* response) {
    RxObserve observe;
    int32_t reading = 0;
    // observe and reading are only meaningful when takeRxReply returns true.
    if (takeRxReply(&self->runner, &self->rx, kRules, response, &observe, &reading)) {
        onObserved(self, reading, observe);
    }
    return self->runner.result;
}

constexpr RunnerSlots kSenseSlots = {
    .onTestResponse = runnerSlot<senseRunnerOnTestResponse>,
    .onTimer = runnerSlot<senseRunnerOnTimer>,
};

// Resets the whole struct before wiring in the shared generator and configuration.
void initSenseRunner(SenseRunner* runner, Generator* generator, FabConfig* config) {
    *runner = SenseRunner{};
    runner->rx.generator = generator;
    runner->rx.config = config;
    setRunnerSlots(&runner->runner, runner, kSenseSlots);
}
