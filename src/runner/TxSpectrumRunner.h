#pragma once
// `start spectrum flatness`: the analyzer is set to spectrum analysis and the
// device transmits at a set power with a duty ratio, and keeps transmitting;
// the task ends as soon as the device confirms.

#include "config/FabConfig.h"
#include "instrument/Analyzer.h"
#include "runner/Runner.h"
#include "util/FixedText.h"

struct TxSpectrumRunner {
    Runner runner;
    Analyzer* analyzer;
    FabConfig* config;
    FixedText<256> request;
    SpectrumCtrl settings;
    float loss;
};

void initTxSpectrumRunner(TxSpectrumRunner* runner, Analyzer* analyzer, FabConfig* config);
void startTxSpectrumRunner(TxSpectrumRunner* runner, const char* session, UmpClient* client, const char* kind,
                           const SpectrumCtrl* settings, float loss);
int txSpectrumRunnerOnTimer(TxSpectrumRunner* self);
int txSpectrumRunnerOnTestResponse(TxSpectrumRunner* self, const char* response);
