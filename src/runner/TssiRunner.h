#pragma once
// TSSI calibration of one transmit path against the spectrum analyzer.
// Path A searches the RF gain in open loop, then closes the loop and corrects
// the reference code; path B starts in closed loop and corrects its gain.
// The channel-power variant (TssiChPRunner) shares this record and its steps.

#include <cstdint>

#include "instrument/Analyzer.h"
#include "runner/Runner.h"
#include "runner/TxObserve.h"
#include "util/FixedText.h"

struct FabConfig;

inline constexpr int kTssiMaxObservations = 1024;
inline constexpr int kTssiMaxOperations = 60;

enum TssiStatus : uint32_t {
    TSSI_START = 0,
    TSSI_OPEN_REQUESTED = 1,  // open-loop transmit sent
    TSSI_CLOSE_REQUESTED = 2, // closed-loop transmit sent
    TSSI_OPEN_MEASURING = 3,
    TSSI_CLOSE_WAITING = 4,
    TSSI_READING = 5,         // "test_get_tssi" sent
    TSSI_STOPPING = 6,        // "test_stop" sent, the outcome preset
};

enum TssiResult : int32_t {
    TSSI_ERR_READ = -13,           // no TSSI reply, or an unusable one
    TSSI_ERR_ANALYZER = -14,       // the analyzer query failed
    TSSI_ERR_STOP_TIMEOUT = -15,
    TSSI_ERR_TOO_LONG = -16,       // observations full under one control
    TSSI_ERR_NOT_CONVERGENT = -17, // too many control changes
    TSSI_ERR_PATH_B_RANGE = -18,
};

// One analyzer reading under the current control.
struct TxObservation {
    float power;
    float low;
    float high;
    int32_t sar;  // sar_avg of the device answer that triggered it; 0 in open loop
};

// Open-loop search: the best gain measured on either side of the expectation.
struct TxCandidate {
    int32_t gain;  // 0: empty
    float deltaP;
};

struct TssiRunner;

// Where the channel-power variant differs.
struct TssiVariant {
    // Takes one reading with `sar`: 1 taken, 0 dropped (tried again later),
    // -1 the run has been ended.
    int (*observe)(TssiRunner* runner, int32_t sar);
    // The closed-loop step after a usable TSSI answer.
    void (*onObserved)(TssiRunner* runner, int32_t sar);
    int32_t readTimeoutTicks;
    int32_t stopTimeoutTicks;
};

struct TssiRunner {
    Runner runner;
    Analyzer* analyzer;
    FabConfig* config;
    FixedText<256> request;
    TxControl control;
    int32_t path;
    int32_t frequency;
    float load;
    int32_t expect;
    float minDbc;  // the channel-power variant keeps its one limit here
    float maxDbc;
    uint8_t closeLoop;
    int32_t openObserve;
    int32_t observeWin;
    int32_t averageWin;
    float rangeA[2];  // lo, hi
    float rangeB[2];
    int32_t convergence;
    int32_t operations;
    TxObservation observations[kTssiMaxObservations];
    int32_t count;
    int32_t taken;  // observations of the whole run, across control changes
    int64_t startTime;
    int64_t controlTime;
    AcpReading result;
    TxCandidate up;
    TxCandidate down;
    const TssiVariant* variant;
};

void initTssiRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config);
int startTssiARunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect, float loss,
                     float minDbc, float maxDbc);
int startTssiBRunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect, int maxRf,
                     int initGain, int refCode, int aGain, int bGain, float loss, float minDbc, float maxDbc);
int tssiRunnerOnTimer(TssiRunner* self);
int tssiRunnerOnTestResponse(TssiRunner* self, const char* response);

// Steps shared with the channel-power variant.
void beginTssiRun(TssiRunner* runner, const char* session, UmpClient* client, const char* taskName,
                  const TxControl& control);
// Stores the run's settings, logs them and sets the analyzer up; false when
// the run ended at once.
bool internalStart(TssiRunner* runner, int path, int frequency, float loss, int expect, float minDbc, float maxDbc);
int tssiOnTimer(TssiRunner* runner);
int tssiOnTestResponse(TssiRunner* runner, const char* response);
// The average of the last averageWin observations (of those present when
// fewer), once at least `minimum` are held.
bool getEffectObserve(const TssiRunner* runner, int minimum, AcpReading* average);
// The next free observation slot, or nullptr (with -16 preset and the
// device stopped) when all are used.
TxObservation* nextObservation(TssiRunner* runner);
// Stores a reading in the slot nextObservation gave and shows it as progress.
void addObservation(TssiRunner* runner, const TxObservation& observation);
bool isStable(TssiRunner* runner);
// Checks path B's band, then answers with the settings; the device is
// stopped first.
void completeTssiRun(TssiRunner* runner);
enum class ControlChange { kNone, kChanged, kLimit };
ControlChange checkControl(TssiRunner* runner, const TxControl& proposal);
// Moves to the status that follows a closed-loop step.
void afterClosedLoopStep(TssiRunner* runner, ControlChange change);
void firstCodeFromSar(TssiRunner* runner, TxControl* proposal);
void stepCodeInBandA(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC);
void warnIfNotConvergent(const TssiRunner* runner, float deltaP, float deltaC);
void stopTssiRun(TssiRunner* runner);
void presetAndStopTssi(TssiRunner* runner, int code, const char* text);
// bGain one step down (to 3 at least) or up (to 13 at most).
void lowerGainB(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC);
void raiseGainB(TssiRunner* runner, TxControl* proposal, float deltaP, float deltaC);
