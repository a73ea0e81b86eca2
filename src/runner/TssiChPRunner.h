#pragma once
// TSSI calibration measured by channel power: the carrier's channel power,
// and once it is in band the channels 40 MHz either side, relative to it.
// One DBC limit (kept in minDbc). Otherwise as TssiRunner.

#include <cstdint>

#include "runner/TssiRunner.h"

// Engine-wide: the latest carrier reading was inside the rangeB band, so the
// next reading also measures the adjacent channels.
extern uint8_t IS_STABLE;
// The analyzer has had the channel-power set-up (once per engine lifetime).
extern uint8_t CHPOWER_INT;

void initTssiChPRunner(TssiRunner* runner, Analyzer* analyzer, FabConfig* config);
int startTssiChPARunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect,
                        float loss, float dbc);
int startTssiChPBRunner(TssiRunner* runner, const char* session, UmpClient* client, int frequency, int expect,
                        int maxRf, int initGain, int refCode, int aGain, int bGain, float loss, float dbc);
int tssiChPRunnerOnTimer(TssiRunner* self);
int tssiChPRunnerOnTestResponse(TssiRunner* self, const char* response);
