#pragma once
// `measure phaseNoise`: a single tone, the analyzer in phase-noise mode
// sweeping; after about 10 s two log plots are read and the tone stopped.
// The reply holds the carrier value and three phase-noise points.

#include "config/FabConfig.h"
#include "instrument/Analyzer.h"
#include "runner/Runner.h"
#include "util/FixedText.h"

inline constexpr int kPhaseNoiseTraceValues = 40;   // trace 6
inline constexpr int kPhaseNoiseCarrierValues = 8;  // trace 1

struct PhaseNoiseRunner {
    Runner runner;
    Analyzer* analyzer;
    FabConfig* config;
    FixedText<256> request;
    ToneCtrl settings;
};

void initPhaseNoiseRunner(PhaseNoiseRunner* runner, Analyzer* analyzer, FabConfig* config);
void startPhaseNoiseRunner(PhaseNoiseRunner* runner, const char* session, UmpClient* client, const ToneCtrl* settings);
int phaseNoiseRunnerOnTimer(PhaseNoiseRunner* self);
int phaseNoiseRunnerOnTestResponse(PhaseNoiseRunner* self, const char* response);
