#pragma once
// RSSI calibration of one receive path: steers the generator level until the
// device's reading settles near the expected value, then answers with
// R = level - path loss - observed RSSI and the device's SNR.

#include <cstdint>

#include "runner/RxTest.h"

inline constexpr int kRssiHistorySize = 64;

struct RssiRunner {
    Runner runner;
    RxTest rx;
    int32_t observed;  // last reading taken
    int32_t expect;    // the reading the level is steered towards
    int32_t history[kRssiHistorySize];
    int32_t historyIndex;  // next write position
    int64_t startTime;     // ms since the epoch
    int64_t lastOperTime;  // of the last level change
};

void initRssiRunner(RssiRunner* runner, Generator* generator, FabConfig* config);
void startRssiRunner(RssiRunner* runner, const char* session, UmpClient* client, int path, int frequency, int level,
                     int expect, float loss);
int rssiRunnerOnTimer(RssiRunner* self);
int rssiRunnerOnTestResponse(RssiRunner* self, const char* response);

void addHistoryItem(RssiRunner* runner, int32_t reading);
// The ring position `offset` away from the next write: -1 is the newest.
int calcHistoryIndex(const RssiRunner* runner, int offset);
