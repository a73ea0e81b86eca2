/*
 * Provides the channel-power form of the TSSI runner. It reuses TssiRunner's state machine, timer
 * and response handlers, and replaces only the observe and onObserved steps and the two time-outs
 * through kChannelPowerVariant. Each reading first makes sure the analyzer has had the
 * channel-power set-up on its current link. It then queries the carrier power, and the adjacent
 * channels only when IS_STABLE asks for them. After a closed-loop reading, path A steps the
 * reference code and path B steps gain B against the single minDbc limit. IS_STABLE is then
 * recomputed from the newest reading, which decides what the next query measures.
 */
#include "runner/TssiChPRunner.h"

#include "config/FabConfig.h"
#include "runner/TssiSteps.h"
#include "util/TimeUtil.h"

namespace {

// Both time-outs are shorter than the ACP variant's 3000 ms ones.
constexpr struct {
    int32_t readTicks = ticksFromMs(1000);  // for a TSSI answer
    int32_t stopTicks = ticksFromMs(1000);  // for the stop confirmation
    int32_t codeStep = 5;
} kRules;

}  // namespace

uint8_t IS_STABLE = 0;
uint8_t CHPOWER_INT = 0;

namespace {

// The analyzer link that got the set-up: one opened since (after a failure,
// or the instrument restarted) needs it again.
uint32_t chPowerLink = 0;

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

int observeChannelPower(TssiRunner* self, int32_t sar) {
    // A null slot means the history is full and the run has already been stopped with
    // TSSI_ERR_TOO_LONG, so -1 tells the caller there is no reading.
    TxObservation* slot = nextObservation(self);
    if (slot == nullptr) return -1;
    // The set-up is repeated when it was never done, or when analyzer->links no longer matches the
    // link count recorded at the last set-up.
    if (!CHPOWER_INT || chPowerLink != self->analyzer->links) {
        // A failed set-up drops this reading only: open loop tries again on
        // the next tick, closed loop waits for its read time-out.
        if (setCHPowerInterface(self->analyzer) != 0) return 0;
        CHPOWER_INT = 1;
        chPowerLink = self->analyzer->links;
    }
    // Open loop never asks for the adjacent channels; closed loop asks for them only while the
    // previous reading left IS_STABLE set.
    int stat = self->control.open ? 0 : IS_STABLE;
    // The adjacent channels are written only when measured; otherwise the
    // slot keeps what it held.
    AcpReading reading{slot->power, slot->low, slot->high};
    // A failed query stops the run with TSSI_ERR_ANALYZER and returns -1, so onObserved does no
    // adjustment.
    if (queryAnalyzerCHPower(self->analyzer, &reading, self->frequency, stat) < 0) {
        presetAndStopTssi(self, TSSI_ERR_ANALYZER, "query AC Power failed");
        return -1;
    }
    addObservation(self, {reading.power, reading.low, reading.high, sar});
    return 1;
}

void adjustClosePathChPA(TssiRunner* self, TxControl* proposal, int32_t sar) {
    AcpReading average;
    // At least observeWin readings are needed under the current control; with fewer, the proposal
    // stays equal to the control and checkControl reports no change.
    if (!getEffectObserve(self, self->observeWin, &average)) return;
    float deltaP = static_cast<float>(self->expect) - average.power;
    // Only the high adjacent channel is compared with minDbc: a negative deltaC means the high
    // reading is above the limit.
    float deltaC = self->minDbc - average.high;
    // Here a sar of zero also triggers the first code. firstCodeFromSar then takes the first
    // positive sar in the history, or 0 when there is none, and adds codeAmend to it.
    if (proposal->refCode == 0 && sar >= 0) {
        firstCodeFromSar(self, proposal);
        return;
    }
    if (deltaC < 0) {
        // Steps the code down by codeStep and holds it at INT32_MIN instead of wrapping: any code
        // at INT32_MIN+5 or below becomes INT32_MIN.
        proposal->refCode = proposal->refCode > INT32_MIN + kRules.codeStep ? proposal->refCode - kRules.codeStep : INT32_MIN;
        // When the averaged high reading is exactly 0, this step also counts toward the lower side
        // of convergence.
        if (average.high == 0) --self->convergence;
        logRunner(&self->runner, "           deltaP=%f deltaC=%f lower power to repair dbc, code=%04x\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC), proposal->refCode);
    } else if (deltaC > 0.2f) {
        // A margin above 0.2 dB lets the power decide; between 0 and 0.2 dB the code is left
        // alone.
        stepCodeInBandA(self, proposal, deltaP, deltaC);
    } else {
        logRunner(&self->runner, "           deltaP=%f deltaC=%f no action due to deltaC\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC));
    }
    // This only prints a warning; the run goes on.
    warnIfNotConvergent(self, deltaP, deltaC);
}

void adjustClosePathChPB(TssiRunner* self, TxControl* proposal) {
    AcpReading average;
    if (!getEffectObserve(self, self->observeWin, &average)) return;
    float deltaP = static_cast<float>(self->expect) - average.power;
    float deltaC = self->minDbc - average.high;
    // Example: with expect 20 and rangeB {0.5, 0.5}, an average of 20.7 gives deltaP -0.7, which
    // is below -0.5, so gain B is lowered.
    if (deltaP < -self->rangeB[1]) {
        lowerGainB(self, proposal, deltaP, deltaC);
    } else if (deltaP > self->rangeB[0]) {
        // Raising is held back while the high channel is within 3 dB of minDbc, except when the
        // high average is exactly 0.
        if (deltaC < 3.0f && average.high != 0) {
            logRunner(&self->runner, "           deltaP=%f deltaC=%f no action due to insufficient deltaC\n",
                      static_cast<double>(deltaP), static_cast<double>(deltaC));
        } else {
            raiseGainB(self, proposal, deltaP, deltaC);
        }
    } else {
        logRunner(&self->runner, "           deltaP=%f deltaC=%f no action due to deltaP\n",
                  static_cast<double>(deltaP), static_cast<double>(deltaC));
    }
}

void onObservedChannelPower(TssiRunner* self, int32_t sar) {
    // A dropped or failed reading (0 or -1) leaves the status untouched.
    if (observeChannelPower(self, sar) <= 0) return;
    const TxObservation& newest = self->observations[self->count - 1];
    logRunner(&self->runner, "%ld:  got CHPower (%f %f %f), code=%04x sar=%04x stable=%d\n", nowMs(),
              static_cast<double>(newest.power), static_cast<double>(newest.low), static_cast<double>(newest.high),
              self->control.refCode, sar, IS_STABLE);
    // The run can finish only when the previous reading set IS_STABLE, so this reading measured
    // the adjacent channels, and isStable also agrees.
    if (IS_STABLE && isStable(self)) {
        completeTssiRun(self);
        return;
    }
    TxControl proposal = self->control;
    // Path A is adjusted on every reading. Path B is adjusted only while the previous reading was
    // out of band, so once IS_STABLE is set it keeps its control and waits for isStable.
    if (self->path == 'A') {
        adjustClosePathChPA(self, &proposal, sar);
    } else if (!IS_STABLE) {
        adjustClosePathChPB(self, &proposal);
    }
    // The flag is recomputed from the newest single reading, not an average, and both paths use
    // rangeB. Example: with expect 20, rangeB {0.5, 0.5} and a power of 19.6, deltaP is 0.4, so
    // the flag is set.
    float deltaP = static_cast<float>(self->expect) - newest.power;
    IS_STABLE = deltaP >= -self->rangeB[1] && deltaP <= self->rangeB[0] ? 1 : 0;
    // An unchanged proposal goes back to waiting for the next read; a changed one has already been
    // transmitted by checkControl.
    afterClosedLoopStep(self, checkControl(self, proposal));
}

constexpr TssiVariant kChannelPowerVariant = {
    .observe = observeChannelPower,
    .onObserved = onObservedChannelPower,
    .readTimeoutTicks = kRules.readTicks,
    .stopTimeoutTicks = kRules.stopTicks,
};

}  // namespace

int startTssiChPARunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect,
                        float loss, float dbc) {
    const TssiConfig& tssi = runner->config->tssi;
    // Path A starts in open loop (open=1) at maxRf 20, with gains A and B taken from the
    // configuration.
    beginTssiRun(runner, session, client, "measure tssiChPA", {1, 20, 0, 0, tssi.initGainA, tssi.initGainB});
    // Cleared so that the first reading of a run measures the carrier only.
    IS_STABLE = 0;
    // maxDbc is passed as 0, since this variant checks only minDbc. When the analyzer cannot be
    // reached, internalStart has already aborted the Runner; 0 is returned either way.
    internalStart(runner, 'A', frequency, loss, expect, dbc, 0);
    return 0;
}

int startTssiChPBRunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect,
                        int maxRf, int initGain, int refCode, int aGain, int bGain, float loss, float dbc) {
    // Path B starts directly in closed loop with the caller's settings.
    beginTssiRun(runner, session, client, "measure tssiChPB", {0, maxRf, initGain, refCode, aGain, bGain});
    IS_STABLE = 0;
    internalStart(runner, 'B', frequency, loss, expect, dbc, 0);
    return 0;
}

int tssiChPRunnerOnTimer(TssiRunner* self) { return tssiOnTimer(self); }

int tssiChPRunnerOnTestResponse(TssiRunner* self, const char* response) {
    return tssiOnTestResponse(self, response);
}

constexpr RunnerSlots kTssiChPSlots = {
    .onTestResponse = runnerSlot<tssiChPRunnerOnTestResponse>,
    .onTimer = runnerSlot<tssiChPRunnerOnTimer>,
};

// initTssiRunner zeroes the runner and installs the ACP variant and slots; both are replaced here.
void initTssiChPRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config) {
    initTssiRunner(runner, analyzer, config);
    runner->variant = &kChannelPowerVariant;
    setRunnerSlots(&runner->runner, runner, kTssiChPSlots);
    // Cleared so that the first reading after init always repeats the channel-power set-up.
    CHPOWER_INT = 0;
}
