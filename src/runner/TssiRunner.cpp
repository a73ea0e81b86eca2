/*
 * Drives a TSSI power calibration as a timer-driven state machine over the device link and a
 * spectrum analyzer. A start sets the control, thresholds and analyzer mode, and the first timer
 * tick sends the control as a test_run_tssi transmit. Each confirmed transmit then leads either to
 * open-loop readings taken by the timer, or to closed-loop test_get_tssi reads whose answers feed
 * the variant's onObserved step. Every change of control passes through checkControl, which clears
 * the observation history, restarts the stability clock, counts operations and sends the new
 * transmit. A run ends through presetAndStopTssi, which records the result and sends test_stop, so
 * the stop answer finishes the Runner. The measurement sits behind TssiVariant, so the
 * channel-power runner reuses this machine with its own observe steps and time-outs.
 */
#include "runner/TssiRunner.h"

#include <cmath>
#include <cstdio>

#include "config/FabConfig.h"
#include "device/UmpRequests.h"
#include "runner/StopAnswer.h"
#include "runner/TssiSteps.h"
#include "util/TestResponse.h"
#include "util/TimeUtil.h"

namespace {

// The stability rule is read against the wall clock, at its length in ms.
constexpr struct {
    // A transmit not confirmed within this many ticks aborts the Runner at once, without sending
    // test_stop.
    int32_t transmitTicks = ticksFromMs(1000);      // for the device to confirm a transmit
    // A reading, or a read request, goes out only after more than this many ticks in a measuring
    // or waiting state.
    int32_t measureSpacingTicks = ticksFromMs(100);  // between readings
    int32_t readTicks = ticksFromMs(3000);          // for a TSSI answer
    int32_t stopTicks = ticksFromMs(3000);          // for the stop confirmation
    // Converted back to ms and compared with the wall clock since the last change of control, so
    // the wait does not depend on how often the timer runs.
    int32_t stableAfterTicks = ticksFromMs(5000);   // under one control before a result counts
    // Gain B is kept within 3..13 inclusive by lowerGainB and raiseGainB.
    int32_t gainBMin = 3;
    int32_t gainBMax = 13;
    int32_t codeStep = 5;
    // warnIfNotConvergent prints once the net count of code steps passes ±4.
    int32_t convergenceLimit = 4;  // code steps one way more than the other, before a warning
} kRules;

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// Float to int32 toward zero, held inside the range (an analyzer can report
// anything).
int32_t truncToInt32(double value) {
    // NaN becomes 0, and values at or beyond the int32 range clamp to its ends. Example: 3.0e9
    // gives INT32_MAX, and -7.9 gives -7.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The sum is formed in 64 bits and clamped, so stepping a code or gain never wraps.
int32_t addSaturated(int32_t a, int64_t b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(sum);
}

void sendTransmit(TssiRunner* self, const TxControl& control) {
    // The open-loop request leaves out ref_code and init_gain; the closed-loop request adds them
    // with tssi_period=1.
    if (control.open) {
        self->request.format("test_run_tssi ctrl=open&freq=%d&max_rf=%d&a_gain=%d&b_gain=%d", self->frequency,
                             control.maxRf, control.aGain, control.bGain);
    } else {
        self->request.format(
            "test_run_tssi ctrl=close&tssi_period=1&freq=%d&max_rf=%d&ref_code=%d&init_gain=%d&a_gain=%d&b_gain=%d",
            self->frequency, control.maxRf, control.refCode, control.initGain, control.aGain, control.bGain);
    }
    requestClientTestOper(self->runner.client, self->request.c_str());
    logRunner(&self->runner, "%ld: start TX - %s\n", nowMs(), self->request.c_str());
}

void sendText(TssiRunner* self, const char* text) {
    self->request.assign(text);
    requestClientTestOper(self->runner.client, self->request.c_str());
    logRunner(&self->runner, "%ld: send request - %s\n", nowMs(), self->request.c_str());
}

// Tracks the nearest setting seen on each side of the target. Once both sides lie within 1 dB it
// switches to closed loop; until then it steps maxRf.
void adjustOpenPathA(TssiRunner* self, TxControl* proposal) {
    AcpReading average;
    // Requires openObserve readings under the current control before any decision is made.
    if (!getEffectObserve(self, self->openObserve, &average)) return;
    Runner* runner = &self->runner;
    float deltaP = static_cast<float>(self->expect) - average.power;
    if (deltaP > 0) {
        // up keeps the setting whose power fell short of the target by the smallest positive
        // deltaP; a gain of 0 marks it as empty.
        if (self->up.gain == 0 || self->up.deltaP > deltaP) self->up = {self->control.maxRf, deltaP};
    } else if (self->down.gain == 0 || deltaP > self->down.deltaP) {
        // down keeps the setting at or above the target whose deltaP is nearest to zero.
        self->down = {self->control.maxRf, deltaP};
    }

    if (self->up.gain != 0 && self->down.gain != 0 && self->up.deltaP < 1.0f && self->down.deltaP > -1.0f) {
        // The nearer side wins. Example: up (0x12, 0.6) and down (0x11, -0.3) give 0.6 > 0.3, so
        // 0x11 is chosen as the closed-loop init gain.
        int32_t chosen = self->up.deltaP > -self->down.deltaP ? self->down.gain : self->up.gain;
        logRunner(runner, "           among (%02x %.2f) (%02x %.2f) choose %02x\n", self->up.gain,
                  static_cast<double>(self->up.deltaP), self->down.gain, static_cast<double>(self->down.deltaP),
                  chosen);
        proposal->open = 0;
        proposal->initGain = chosen;
        proposal->maxRf = self->config->tssi.closeMaxGain;
        // A code of 0 makes the first closed-loop reading derive its code from the device's sar.
        proposal->refCode = 0;
        // Setting closeLoop lets isStable accept results from now on.
        self->closeLoop = 1;
        return;
    }
    if (deltaP > 0) {
        // A lower maxRf raises power, and the step is the truncation of |deltaP|+1. Example:
        // deltaP 2.4 gives trunc(3.4)=3, so maxRf 20 becomes 17; deltaP -0.5 gives trunc(-1.5)=-1,
        // so maxRf 20 becomes 21.
        proposal->maxRf = addSaturated(proposal->maxRf, -static_cast<int64_t>(truncToInt32(deltaP + 1.0)));
        logRunner(runner, "           deltaP=%f raise power in open loop, maxGain=%02x\n", static_cast<double>(deltaP),
                  proposal->maxRf);
    } else {
        proposal->maxRf = addSaturated(proposal->maxRf, -static_cast<int64_t>(truncToInt32(deltaP - 1.0)));
        logRunner(runner, "           deltaP=%f lower power in open loop, maxGain=%02x\n", static_cast<double>(deltaP),
                  proposal->maxRf);
    }
}

// Open loop: a reading 10 ticks after the transmit was confirmed or after a
// reading that changed nothing.
void onTimeToMeasure(TssiRunner* self) {
    // Open-loop readings carry a sar of 0.
    int taken = self->variant->observe(self, 0);
    // When no reading was taken, the status is either unchanged, so a later tick tries again, or
    // already stopping.
    if (taken <= 0) return;
    const TxObservation& newest = self->observations[self->count - 1];
    logRunner(&self->runner, "%ld: got ACPower (%f %f %f), maxGain=%d\n", nowMs(), static_cast<double>(newest.power),
              static_cast<double>(newest.low), static_cast<double>(newest.high), self->control.maxRf);
    TxControl proposal = self->control;
    adjustOpenPathA(self, &proposal);
    ControlChange change = checkControl(self, proposal);
    if (change == ControlChange::kChanged) {
        // A changed control waits for its transmit confirmation. After the switch to closed loop,
        // the new control is no longer open, so the closed-loop request state is chosen.
        switchRunnerStatus(&self->runner, self->control.open ? TSSI_OPEN_REQUESTED : TSSI_CLOSE_REQUESTED);
    } else if (change == ControlChange::kNone) {
        // Re-entering the measuring state spaces the next reading as after a transmit. With kLimit
        // the run is already stopping, so the status is left alone.
        switchRunnerStatus(&self->runner, TSSI_OPEN_MEASURING);
    }
}

int observeAcp(TssiRunner* self, int32_t sar) {
    TxObservation* slot = nextObservation(self);
    if (slot == nullptr) return -1;
    // The reading is preloaded with the slot's current values, so fields the query does not write
    // keep them.
    AcpReading reading{slot->power, slot->low, slot->high};
    // A failed query stops the run with TSSI_ERR_ANALYZER and returns -1, so onObserved does no
    // adjustment.
    if (queryAnalyzerACPower(self->analyzer, &reading) < 0) {
        presetAndStopTssi(self, TSSI_ERR_ANALYZER, "query AC Power failed");
        return -1;
    }
    addObservation(self, {reading.power, reading.low, reading.high, sar});
    return 1;
}

// Checks two limits in order: the high channel against maxDbc, then the low channel against
// minDbc, and only then the power. The first of these that applies decides the step.
void adjustClosePathA(TssiRunner* self, TxControl* proposal, int32_t sar) {
    AcpReading average;
    if (!getEffectObserve(self, self->observeWin, &average)) return;
    Runner* runner = &self->runner;
    float deltaP = static_cast<float>(self->expect) - average.power;
    float deltaC = self->maxDbc - average.high;
    float deltaD = self->minDbc - average.low;
    // After the switch from open loop the code is 0, so the first closed reading with a positive
    // sar sets the code from sar and codeAmend.
    if (proposal->refCode == 0 && sar > 0) {
        firstCodeFromSar(self, proposal);
        return;
    }
    if (deltaC < 0) {
        // A high channel above maxDbc lowers the code by codeStep.
        proposal->refCode = addSaturated(proposal->refCode, -kRules.codeStep);
        logRunner(runner, "           deltaP=%f deltaC=%f lower power to repair dbc, code=%04x\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->refCode);
    } else if (deltaD > 0) {
        // A low channel below minDbc (deltaD > 0) raises the code by codeStep.
        proposal->refCode = addSaturated(proposal->refCode, kRules.codeStep);
        logRunner(runner, "           deltaP=%f deltaD=%f raise power to repair dbc, code=%04x\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaD), proposal->refCode);
    } else if (deltaC > 0.2f) {
        // A margin above 0.2 dB lets the power decide; between 0 and 0.2 dB the code is left
        // alone.
        stepCodeInBandA(self, proposal, deltaP, deltaC);
    } else {
        logRunner(runner, "           deltaP=%f deltaC=%f no action due to deltaC\n", static_cast<double>(deltaP),
                  static_cast<double>(deltaC));
    }
    warnIfNotConvergent(self, deltaP, deltaC);
}

void adjustClosePathB(TssiRunner* self, TxControl* proposal) {
    AcpReading average;
    if (!getEffectObserve(self, self->observeWin, &average)) return;
    Runner* runner = &self->runner;
    float deltaP = static_cast<float>(self->expect) - average.power;
    float deltaC = self->maxDbc - average.high;
    float deltaD = self->minDbc - average.low;
    // When both limits are broken, the lowering here and the raising below cancel away from the
    // bounds. Example: gain B 8 goes to 7 and back to 8, so the proposal equals the control.
    if (deltaC < 0) lowerGainB(self, proposal, deltaP, deltaC);
    if (deltaD > 0) {
        // A low channel below minDbc raises gain B and ends the step before the power is checked.
        raiseGainB(self, proposal, deltaP, deltaC);
        return;
    }
    // When only the high limit is broken and power is also above the band, gain B can drop by two
    // in one step.
    if (deltaP < -self->rangeB[1]) {
        lowerGainB(self, proposal, deltaP, deltaC);
    } else if (deltaP > self->rangeB[0]) {
        // Raising needs at least 3 dB of margin on the high channel.
        if (deltaC >= 3.0f) {
            raiseGainB(self, proposal, deltaP, deltaC);
        } else {
            logRunner(runner, "           deltaP=%f deltaC=%f no action due to insufficient deltaC\n",
                      static_cast<double>(deltaP), static_cast<double>(deltaC));
        }
    } else {
        logRunner(runner, "           deltaP=%f deltaC=%f no action due to deltaP\n", static_cast<double>(deltaP),
                  static_cast<double>(deltaC));
    }
}

void onObservedAcp(TssiRunner* self, int32_t sar) {
    if (observeAcp(self, sar) <= 0) return;
    const TxObservation& newest = self->observations[self->count - 1];
    logRunner(&self->runner, "%ld:  got ACPower (%f %f %f), code=%04x sar=%04x\n", nowMs(),
              static_cast<double>(newest.power), static_cast<double>(newest.low), static_cast<double>(newest.high),
              self->control.refCode, sar);
    // Stability is checked before any adjustment, so a settled history ends the run with the
    // current control.
    if (isStable(self)) {
        completeTssiRun(self);
        return;
    }
    TxControl proposal = self->control;
    if (self->path == 'A') {
        adjustClosePathA(self, &proposal, sar);
    } else {
        adjustClosePathB(self, &proposal);
    }
    afterClosedLoopStep(self, checkControl(self, proposal));
}

constexpr TssiVariant kAcpVariant = {
    .observe = observeAcp,
    .onObserved = onObservedAcp,
    .readTimeoutTicks = kRules.readTicks,
    .stopTimeoutTicks = kRules.stopTicks,
};

// A reply that cannot be parsed, or a device error, aborts the Runner directly, with no test_stop.
// A successful confirmation moves on to `next`.
void onTransmitReply(TssiRunner* self, const char* reply, uint32_t next) {
    Runner* runner = &self->runner;
    TestResponse response;
    if (!parseTestResponse(reply, &response)) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", reply);
        abortRunner(runner, RUNNER_ERR_PARSE, "TX结果解析错误");
        return;
    }
    if (!response.ok) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", response.error.c_str());
        abortRunner(runner, RUNNER_ERR_DEVICE, "device failed operation");
        return;
    }
    switchRunnerStatus(runner, next);
}

// Failures here go through presetAndStopTssi, so the running transmit is stopped before the Runner
// finishes.
void onReadingReply(TssiRunner* self, const char* reply) {
    Runner* runner = &self->runner;
    TestResponse response;
    if (!parseTestResponse(reply, &response)) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", reply);
        presetAndStopTssi(self, RUNNER_ERR_PARSE, "设备应答信息解析错误");
        return;
    }
    if (!response.ok) {
        logRunner(runner, "  ERR: device failed to read tssi - %s\n", response.error.c_str());
        presetAndStopTssi(self, RUNNER_ERR_DEVICE, "设备操作失败");
        return;
    }
    logRunner(runner, "%ld: got response '%s', process observed tssi\n", nowMs(), response.json.c_str());
    TxObserve observe;
    if (!parseTxObserve(response.json.c_str(), &observe)) {
        presetAndStopTssi(self, TSSI_ERR_READ, "无法解析tssi操作结果");
        return;
    }
    // Only the averaged sar of the device's answer reaches the variant; the power itself comes
    // from the analyzer.
    self->variant->onObserved(self, observe.sar_avg);
}

// Texts handed to finishOnStopAnswer for a stop answer that cannot be parsed, a failed stop, and a
// stop that succeeded.
constexpr StopAnswerTexts kTssiStopTexts = {
    .unreadable = "T停止测试果解析错误",
    .failed = "tssi测试停止失败",
    .done = "got stop-test response OK, task finished",
};

}  // namespace

// Path A starts in open loop at maxRf 20 with gains from the configuration, and checks both DBC
// limits.
int startTssiARunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect, float loss,
                     float minDbc, float maxDbc) {
    const TssiConfig& tssi = runner->config->tssi;
    beginTssiRun(runner, session, client, "measure tssiA", {1, 20, 0, 0, tssi.initGainA, tssi.initGainB});
    internalStart(runner, 'A', frequency, loss, expect, minDbc, maxDbc);
    return 0;
}

int startTssiBRunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect, int maxRf,
                     int initGain, int refCode, int aGain, int bGain, float loss, float minDbc, float maxDbc) {
    // Path B starts directly in closed loop with the caller's full control.
    beginTssiRun(runner, session, client, "measure tssiB", {0, maxRf, initGain, refCode, aGain, bGain});
    internalStart(runner, 'B', frequency, loss, expect, minDbc, maxDbc);
    return 0;
}

int tssiRunnerOnTimer(TssiRunner* self) { return tssiOnTimer(self); }

int tssiRunnerOnTestResponse(TssiRunner* self, const char* response) {
    return tssiOnTestResponse(self, response);
}

// Must come before internalStart, which logs this control into the log opened here.
void beginTssiRun(TssiRunner* runner, const char* session, UmpClient* client, const char* taskName,
                  const TxControl& control) {
    initRunnerSession(&runner->runner, session, client, taskName);
    openRunnerLog(&runner->runner, runner->config->logDir.c_str(), session);
    runner->control = control;
}

// Resets every per-run field and copies the windows and bands from the configuration, then opens
// the analyzer and sets its mode. Path B starts with closeLoop set, and observeWin follows the
// path while averageWin is always path A's. Returns false after aborting the Runner when the
// analyzer cannot be reached or set.
bool internalStart(TssiRunner* runner, int path, int frequency, float loss, int expect, float minDbc, float maxDbc) {
    const TssiConfig& tssi = runner->config->tssi;
    runner->result = AcpReading{};
    runner->up = TxCandidate{};
    runner->down = TxCandidate{};
    runner->path = path;
    runner->frequency = frequency;
    runner->load = loss;
    runner->expect = expect;
    runner->minDbc = minDbc;
    runner->maxDbc = maxDbc;
    runner->closeLoop = path == 'B' ? 1 : 0;
    runner->convergence = 0;
    runner->operations = 0;
    runner->openObserve = tssi.openObserve;
    runner->observeWin = path == 'A' ? tssi.observeWinA : tssi.observeWinB;
    runner->averageWin = tssi.averageWinA;
    runner->rangeA[0] = tssi.rangeA[0];
    runner->rangeA[1] = tssi.rangeA[1];
    runner->rangeB[0] = tssi.rangeB[0];
    runner->rangeB[1] = tssi.rangeB[1];
    // All slots are zeroed, so readings preloaded from a slot start from zero in a new run.
    for (TxObservation& slot : runner->observations) slot = TxObservation{};
    runner->count = 0;
    runner->taken = 0;
    runner->startTime = currentMSecsSinceEpoch();
    // The stability wait counts from the start until the first change of control.
    runner->controlTime = runner->startTime;

    const float* range = path == 'A' ? runner->rangeA : runner->rangeB;
    const TxControl& c = runner->control;
    logRunner(&runner->runner,
              "%ld: start path %c tssi test - freq=%dMHz load=%.2f expect=%d minDBC=%.1f range=[%.2f %.2f] "
              "obsWin=%d avrWin=%d\n",
              static_cast<long>(runner->startTime), path, frequency, static_cast<double>(loss), expect,
              static_cast<double>(minDbc), static_cast<double>(range[0]), static_cast<double>(range[1]),
              runner->observeWin, runner->averageWin);
    logRunner(&runner->runner, "    maxGain=%d initGain=%d code=%d gainA=%d gainB=%d\n", c.maxRf, c.initGain,
              c.refCode, c.aGain, c.bGain);

    std::printf("  switch analyzer to spectrum analysis mode\n");
    if (checkOpenAnalyzer(runner->analyzer, runner->config->analyzerIP.c_str()) < 0) {
        abortRunner(&runner->runner, RUNNER_ERR_INSTRUMENT, "无法连接频谱仪");
        return false;
    }
    if (setSpectrumAnalysis(runner->analyzer, frequency, loss) < 0) {
        abortRunner(&runner->runner, RUNNER_ERR_INSTRUMENT, "设置频谱仪频率和线损失败");
        return false;
    }
    return true;
}

int tssiOnTimer(TssiRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    switch (runner->status) {
        case TSSI_START:
            sendTransmit(self, self->control);
            // The first tick sends the start control; every later transmit is sent by
            // checkControl.
            switchRunnerStatus(runner, self->control.open ? TSSI_OPEN_REQUESTED : TSSI_CLOSE_REQUESTED);
            break;
        case TSSI_OPEN_REQUESTED:
            if (runner->ticks > kRules.transmitTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "开环TX操作超时");
            break;
        case TSSI_CLOSE_REQUESTED:
            if (runner->ticks > kRules.transmitTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "闭环TX操作超时");
            break;
        case TSSI_OPEN_MEASURING:
            // The open loop is paced by the timer: each reading happens on a tick, with no request
            // to the device.
            if (runner->ticks > kRules.measureSpacingTicks) onTimeToMeasure(self);
            break;
        case TSSI_CLOSE_WAITING:
            if (runner->ticks > kRules.measureSpacingTicks) {
                // In closed loop the device is asked for its tssi answer, and the reading is taken
                // when that answer arrives.
                sendText(self, "test_get_tssi");
                switchRunnerStatus(runner, TSSI_READING);
            }
            break;
        case TSSI_READING:
            // The read time-out is the variant's: 3000 ms here and 1000 ms for channel power.
            if (runner->ticks > self->variant->readTimeoutTicks) presetAndStopTssi(self, TSSI_ERR_READ, "tssi读取超时");
            break;
        case TSSI_STOPPING:
            if (runner->ticks > self->variant->stopTimeoutTicks)
                abortRunner(runner, TSSI_ERR_STOP_TIMEOUT, "停止tssi测试超时");
            break;
        default:
            break;
    }
    return runner->result;
}

int tssiOnTestResponse(TssiRunner* self, const char* response) {
    // Responses are matched to the state that awaits them; in any other state they are ignored.
    switch (self->runner.status) {
        case TSSI_OPEN_REQUESTED:
            onTransmitReply(self, response, TSSI_OPEN_MEASURING);
            break;
        case TSSI_CLOSE_REQUESTED:
            onTransmitReply(self, response, TSSI_CLOSE_WAITING);
            break;
        case TSSI_READING:
            onReadingReply(self, response);
            break;
        case TSSI_STOPPING:
            finishOnStopAnswer(&self->runner, response, kTssiStopTexts);
            break;
        default:
            break;
    }
    return self->runner.result;
}

// Averages the last averageWin readings, or all of them when averageWin is ≤0 or not below count.
// Example: with count 7 and averageWin 5, the average uses indices 2..6; with count 3 it uses all
// three. Sums are kept in double. Returns false with fewer than `minimum` readings or none at all.
bool getEffectObserve(const TssiRunner* runner, int minimum, AcpReading* average) {
    if (runner->count < minimum || runner->count <= 0) return false;
    int window = runner->averageWin > 0 && runner->averageWin < runner->count ? runner->averageWin : runner->count;
    double power = 0;
    double low = 0;
    double high = 0;
    for (int i = runner->count - window; i < runner->count; ++i) {
        power += runner->observations[i].power;
        low += runner->observations[i].low;
        high += runner->observations[i].high;
    }
    *average = {static_cast<float>(power / window), static_cast<float>(low / window),
                static_cast<float>(high / window)};
    return true;
}

TxObservation* nextObservation(TssiRunner* runner) {
    // count is reset only when the control changes, so this bounds the number of readings under
    // one control.
    if (runner->count >= kTssiMaxObservations) {
        presetAndStopTssi(runner, TSSI_ERR_TOO_LONG, "测量时间过长！");
        return nullptr;
    }
    return &runner->observations[runner->count];
}

// count is the history under the current control, while taken counts every reading of the run and
// numbers the progress lines.
void addObservation(TssiRunner* runner, const TxObservation& observation) {
    runner->observations[runner->count] = observation;
    ++runner->count;
    ++runner->taken;
    const TxControl& c = runner->control;
    if (c.open) {
        formatRunnerProgress(&runner->runner, "observation %d, open loop: maxGain %d gainA %d gainB %d, power %.2f dBm",
                             runner->taken, c.maxRf, c.aGain, c.bGain, static_cast<double>(observation.power));
    } else {
        formatRunnerProgress(&runner->runner,
                             "observation %d, closed loop: initGain %d code %d gainA %d gainB %d, power %.2f dBm",
                             runner->taken, c.initGain, c.refCode, c.aGain, c.bGain,
                             static_cast<double>(observation.power));
    }
}

// Needs closed loop, more than observeWin readings, and stableAfter ms under the current control.
// It then stores the average as the run's result.
bool isStable(TssiRunner* runner) {
    if (runner->closeLoop != 1 || runner->count <= runner->observeWin) return false;
    if (currentMSecsSinceEpoch() - runner->controlTime < msFromTicks(kRules.stableAfterTicks)) return false;
    return getEffectObserve(runner, 1, &runner->result);
}

void completeTssiRun(TssiRunner* runner) {
    AcpReading average;
    // Path B must also land inside rangeB on its observeWin average, or the run ends with
    // TSSI_ERR_PATH_B_RANGE.
    if (runner->path == 'B' && getEffectObserve(runner, runner->observeWin, &average)) {
        float deltaP = static_cast<float>(runner->expect) - average.power;
        if (deltaP < -runner->rangeB[1] || deltaP > runner->rangeB[0]) {
            presetAndStopTssi(runner, TSSI_ERR_PATH_B_RANGE, "B路无法校正到指定范围");
            return;
        }
    }
    const TxControl& c = runner->control;
    FixedText<256> text;
    // The reply holds the fields in the same order as the tssi value names, each followed by a
    // space.
    text.format("%d %d %d %d %d %d %f %f ", runner->expect, c.maxRf, c.initGain, c.refCode, c.aGain, c.bGain,
                static_cast<double>(runner->result.low), static_cast<double>(runner->result.high));
    setTssiValues(&runner->runner.values, runner->expect, c, runner->result.low, runner->result.high);
    presetAndStopTssi(runner, RUNNER_OK, text.c_str());
}

// Compares only the fields that matter in the proposal's mode. Example: an open-loop proposal that
// differs only in refCode gives kNone.
ControlChange checkControl(TssiRunner* runner, const TxControl& proposal) {
    const TxControl& c = runner->control;
    bool differs = proposal.open != c.open;
    if (!differs && proposal.open) {
        differs = proposal.maxRf != c.maxRf || proposal.aGain != c.aGain || proposal.bGain != c.bGain;
    } else if (!differs) {
        differs = proposal.maxRf != c.maxRf || proposal.initGain != c.initGain || proposal.refCode != c.refCode ||
                  proposal.aGain != c.aGain || proposal.bGain != c.bGain;
    }
    if (!differs) return ControlChange::kNone;
    // Clearing the history means every later average covers only readings under the new control.
    runner->count = 0;
    runner->controlTime = currentMSecsSinceEpoch();
    ++runner->operations;
    // Beyond kTssiMaxOperations the run stops without sending, and kLimit tells callers that the
    // status already moved to stopping.
    if (runner->operations > kTssiMaxOperations) {
        presetAndStopTssi(runner, TSSI_ERR_NOT_CONVERGENT, "设备操作次数过多！配置错误导致不收敛？");
        return ControlChange::kLimit;
    }
    // The transmit is sent before the control is replaced, and it carries the proposal.
    sendTransmit(runner, proposal);
    runner->control = proposal;
    return ControlChange::kChanged;
}

void afterClosedLoopStep(TssiRunner* runner, ControlChange change) {
    // kLimit switches nothing, since presetAndStopTssi already set the stopping state.
    if (change == ControlChange::kChanged) switchRunnerStatus(&runner->runner, TSSI_CLOSE_REQUESTED);
    if (change == ControlChange::kNone) switchRunnerStatus(&runner->runner, TSSI_CLOSE_WAITING);
}

// Takes the first positive sar in the current history, or 0 when none is positive, and adds
// codeAmend with saturation.
void firstCodeFromSar(TssiRunner* runner, TxControl* proposal) {
    int32_t first = 0;
    for (int i = 0; i < runner->count; ++i) {
        if (runner->observations[i].sar > 0) {
            first = runner->observations[i].sar;
            break;
        }
    }
    logRunner(&runner->runner, "  calculate init code = %d\n", first);
    int32_t amend = runner->config->tssi.codeAmend;
    proposal->refCode = addSaturated(first, amend);
    logRunner(&runner->runner, "       first observe: apply sar to code: amend=%d final=%d\n", amend,
              proposal->refCode);
}

void stepCodeInBandA(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC) {
    // Example: with expect 20, rangeA {0.3, 0.3} and an average of 20.5, deltaP is -0.5, below
    // -0.3, so the code drops by 5 and convergence by 1.
    if (deltaP < -runner->rangeA[1]) {
        proposal->refCode = addSaturated(proposal->refCode, -kRules.codeStep);
        --runner->convergence;
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f lower power with good dbc, code=%04x\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->refCode);
    } else if (deltaP > runner->rangeA[0]) {
        proposal->refCode = addSaturated(proposal->refCode, kRules.codeStep);
        ++runner->convergence;
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f raise power within dbc margin, code=%04x\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->refCode);
    } else {
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f no action due to deltaP\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC));
    }
}

void warnIfNotConvergent(const TssiRunner* runner, float deltaP, float deltaC) {
    // This only prints; the run is not stopped.
    if (runner->convergence > kRules.convergenceLimit || runner->convergence < -kRules.convergenceLimit) {
        std::printf("  ERR: code control is NOT convergent!!! - deltaP=%f deltaC=%f\n", static_cast<double>(deltaP),
                    static_cast<double>(deltaC));
    }
}

void stopTssiRun(TssiRunner* runner) {
    sendText(runner, "test_stop");
    switchRunnerStatus(&runner->runner, TSSI_STOPPING);
}

void presetAndStopTssi(TssiRunner* runner, int code, const char* text) {
    // The result is recorded before test_stop goes out, so the stop answer finishes the Runner
    // with it.
    presetRunner(&runner->runner, code, text);
    stopTssiRun(runner);
}

void lowerGainB(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC) {
    // Gain B is never lowered below 3; at the bottom the step is only logged.
    if (proposal->bGain > kRules.gainBMin) {
        --proposal->bGain;
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f lower gain B, gainB=%d\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->bGain);
    } else {
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f gain B reach bottom, gainB=%d\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->bGain);
    }
}

void raiseGainB(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC) {
    // Gain B is raised only while it is ≤12, so it never passes 13.
    if (proposal->bGain <= kRules.gainBMax - 1) {
        ++proposal->bGain;
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f raise gain B, gainB=%d\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->bGain);
    } else {
        logRunner(&runner->runner, "           deltaP=%f deltaC=%f gain B reach top, gainB=%d\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->bGain);
    }
}

constexpr RunnerSlots kTssiSlots = {
    .onTestResponse = runnerSlot<tssiRunnerOnTestResponse>,
    .onTimer = runnerSlot<tssiRunnerOnTimer>,
};

void initTssiRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config) {
    *runner = TssiRunner{};
    runner->analyzer = analyzer;
    runner->config = config;
    runner->variant = &kAcpVariant;
    setRunnerSlots(&runner->runner, runner, kTssiSlots);
}
