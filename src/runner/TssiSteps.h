#pragma once
// The TSSI calibration's steps, shared by the ACP runner (TssiRunner.cpp) and
// its channel-power variant (TssiChPRunner.cpp). Not for other users: the
// engine and the tests start and feed the runners through TssiRunner.h.

#include <cstdint>

#include "runner/TssiRunner.h"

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
