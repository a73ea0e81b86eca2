/*
 * Runs the RSSI calibration on top of the shared RxTest flow. The shared helpers run the generator
 * and the device exchange under the rules in kRules.rx, and takeRxReply passes each accepted
 * reading to onObserved. That routine records the reading in a 64-entry ring. Once the reading
 * counts as stable, it ends the task with R and SNR. Otherwise it moves the generator level by the
 * gap between the expected and the observed reading, then asks for the next one.
 */
#include "runner/RssiRunner.h"

#include <cstdint>

#include "config/FabConfig.h"
#include "util/TimeUtil.h"

namespace {

// The stability rules are read against the wall clock, at their length in ms.
constexpr struct {
    RxTestRules rx = {
        .startDelayTicks = 0,
        .startTimeoutTicks = ticksFromMs(2000),
        .readIntervalTicks = ticksFromMs(800),
        .fetchTimeoutTicks = ticksFromMs(3000),
        .stopTimeoutTicks = ticksFromMs(3000),
        .stopOnUnreadableStart = true,
        .cablingCode = RX_ERR_CABLING_RSSI,
    };
    int32_t operSpacingTicks = ticksFromMs(300);       // at most one level change in this
    int32_t quietStableTicks = ticksFromMs(4000);      // no change this long: stable
    int32_t fluctuationAfterTicks = ticksFromMs(8000);  // then a repeated reading is stable too
} kRules;

bool isStable(RssiRunner* self, int64_t now) {
    Runner* runner = &self->runner;
    // lastOperTime starts at startTime, so a run that never changes the level is stable at the
    // first reading 4 s after the start.
    if (now - self->lastOperTime >= msFromTicks(kRules.quietStableTicks)) {
        logRunner(runner, "%ld: stable after long no-operation, last oper=%ld\n", static_cast<long>(now),
                  static_cast<long>(self->lastOperTime));
        return true;
    }
    // This holds only after 8 s: the newest reading equals the one two before it, e.g. readings
    // 10, 12, 10 while the level swings between two values.
    if (now - self->startTime > msFromTicks(kRules.fluctuationAfterTicks) &&
        self->history[calcHistoryIndex(self, -1)] == self->history[calcHistoryIndex(self, -3)]) {
        logRunner(runner, "%ld: stable after fluctuation\n", static_cast<long>(now));
        return true;
    }
    return false;
}

void onObserved(RssiRunner* self, int32_t reading, int32_t snr) {
    Runner* runner = &self->runner;
    RxTest* rx = &self->rx;
    int64_t now = currentMSecsSinceEpoch();
    logRunner(runner, "  observed %d, expect %d!\n", reading, self->expect);
    formatRunnerProgress(runner, "reading %d: generator %d dBm, device %d, expect %d", rx->readings, rx->level,
                         reading, self->expect);
    self->observed = reading;
    // The reading is added before isStable runs, so it is the history's newest entry (offset -1).
    addHistoryItem(self, reading);
    // This uses the level that produced the reading, before any change below; e.g. level -60, load
    // 2 and observed -65 give R = 3. The sum is done in 64 bits, then saturated.
    int32_t r = saturateToInt32(static_cast<int64_t>(rx->level) - rx->load - self->observed);

    if (isStable(self, now)) {
        logRunner(runner, "%ld: signal source is stablized at %d, stop test!\n", static_cast<long>(now), rx->level);
        FixedText<64> result;
        result.format("%d %d", r, snr);
        presetRunner(runner, RUNNER_OK, result.c_str());
        setRssiValues(&runner->values, r, snr);
        stopRxTest(runner, rx);
        return;
    }

    // Steps by the whole gap: level -60, expect -70 and observed -65 give -65. The 64-bit sum
    // cannot overflow before the range check.
    int64_t newLevel = static_cast<int64_t>(rx->level) + (static_cast<int64_t>(self->expect) - self->observed);
    const RssiConfig& limits = rx->config->rssi;
    // A level outside the configured range is not clamped; the level stays as it is and the next
    // reading is still awaited.
    if (newLevel >= limits.minPower && newLevel <= limits.maxPower) {
        logRunner(runner, "%ld: R = %d - %d - %d = %d\n", static_cast<long>(now), rx->level, rx->load, self->observed,
                  r);
        if (now - self->lastOperTime <= msFromTicks(kRules.operSpacingTicks)) {
            logRunner(runner, "    %ld is too close to last oper %ld\n", static_cast<long>(now),
                      static_cast<long>(self->lastOperTime));
        } else if (newLevel == rx->level) {
            logRunner(runner, "%ld: keep power at %d\n", static_cast<long>(now), rx->level);
        } else {
            // On failure no next reading is requested, and lastOperTime keeps its old value.
            if (!changeRxLevel(runner, rx, static_cast<int>(newLevel))) return;
            self->lastOperTime = now;
            logRunner(runner, "%ld: set power to %d\n", static_cast<long>(now), rx->level);
        }
    }
    awaitNextReading(runner);
}

}  // namespace

void startRssiRunner(RssiRunner* runner, const char* session, UmpClient* client, int path, int frequency, int level,
                     int expect, float loss) {
    RxTest* rx = &runner->rx;
    beginRxTest(&runner->runner, rx, session, client, "measure rssi", path, frequency, level, loss);
    runner->expect = expect;
    runner->observed = 0;
    // Slots not yet written hold 0, which the fluctuation check would compare as if they were
    // readings.
    for (int32_t& item : runner->history) item = 0;
    runner->historyIndex = 0;
    runner->startTime = currentMSecsSinceEpoch();
    runner->lastOperTime = runner->startTime;
    logRunner(&runner->runner, "%ld: start rssi test - freq=%dMHz load=%d power=%d expect=%d\n",
              static_cast<long>(runner->startTime), rx->frequency, rx->load, rx->level, runner->expect);
    setUpRxGenerator(&runner->runner, rx);
}

int rssiRunnerOnTimer(RssiRunner* self) {
    return rxTestOnTimer(&self->runner, &self->rx, kRules.rx);
}

int rssiRunnerOnTestResponse(RssiRunner* self, const char* response) {
    RxObserve observe;
    int32_t reading = 0;
    if (takeRxReply(&self->runner, &self->rx, kRules.rx, response, &observe, &reading)) {
        onObserved(self, reading, observe.snr);
    }
    return self->runner.result;
}

constexpr RunnerSlots kRssiSlots = {
    .onTestResponse = runnerSlot<rssiRunnerOnTestResponse>,
    .onTimer = runnerSlot<rssiRunnerOnTimer>,
};

void initRssiRunner(RssiRunner* runner, Generator* generator, FabConfig* config) {
    *runner = RssiRunner{};
    // These are set after the reset, which would otherwise clear them.
    runner->rx.generator = generator;
    runner->rx.config = config;
    setRunnerSlots(&runner->runner, runner, kRssiSlots);
}

void addHistoryItem(RssiRunner* runner, int32_t reading) {
    runner->history[runner->historyIndex] = reading;
    // Wraps to 0 after slot 63, overwriting the oldest reading.
    runner->historyIndex = (runner->historyIndex + 1) % kRssiHistorySize;
}

int calcHistoryIndex(const RssiRunner* runner, int offset) {
    int index = (runner->historyIndex + offset) % kRssiHistorySize;
    // C++ % keeps the sign of its left side, so a negative sum is moved into range; e.g. index 0
    // with offset -1 gives -1, then 63.
    return index < 0 ? index + kRssiHistorySize : index;
}
