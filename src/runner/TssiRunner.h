#pragma once
// TSSI calibration of one transmit path against the spectrum analyzer.
// Path A searches the RF gain in open loop, then closes the loop and corrects
// the reference code; path B starts in closed loop and corrects its gain.
// The channel-power variant (TssiChPRunner) shares this record and its steps
// (runner/TssiSteps.h).

#include <cstdint>

#include "instrument/Analyzer.h"
#include "runner/Runner.h"
#include "runner/TxObserve.h"
#include "util/FixedText.h"

struct FabConfig;

inline constexpr int kTssiMaxObservations = 1024;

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

// How a variant reads the analyzer (runner/TssiSteps.h).
struct TssiVariant;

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
