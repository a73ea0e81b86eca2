#pragma once
// `start tone freqBias|phaseNoise`: the analyzer goes to phase-noise mode,
// the device sends a single tone, and after about 3 s the analyzer is set to
// sweep continuously; the tone keeps running until `stop tone`.

#include "config/FabConfig.h"
#include "instrument/Analyzer.h"
#include "runner/Runner.h"
#include "util/FixedText.h"

struct TxToneRunner {
    Runner runner;
    Analyzer* analyzer;
    FabConfig* config;
    FixedText<256> request;
    ToneCtrl settings;
};

void initTxToneRunner(TxToneRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTxToneRunner(TxToneRunner* runner, const char* session, UmpClient* client, const char* kind,
                       const ToneCtrl* settings);
int txToneRunnerOnTimer(TxToneRunner* self);
int txToneRunnerOnTestResponse(TxToneRunner* self, const char* response);
