#pragma once
// `start aging`: the device transmits in open loop with a duty ratio and
// keeps transmitting; the task ends as soon as the device confirms.

#include "config/FabConfig.h"
#include "runner/Runner.h"
#include "util/FixedText.h"

struct AgingRunner {
    Runner runner;
    FabConfig* config;
    FixedText<256> request;
    AgingCtrl settings;
};

void initAgingRunner(AgingRunner* runner, FabConfig* config);
void startAgingRunner(AgingRunner* runner, const char* session, UmpClient* client, const AgingCtrl* settings);
int agingRunnerOnTimer(AgingRunner* self);
int agingRunnerOnTestResponse(AgingRunner* self, const char* response);
