#pragma once
// `prepare`: asks the device to initialise its test mode ("test_dev_init")
// once a second until it reports "done".

#include <cstdint>

#include "runner/Runner.h"

struct PrepareRunner {
    Runner runner;
    int32_t queryCount;  // requests sent in this task
};

void initPrepareRunner(PrepareRunner* runner);
void startPrepareRunner(PrepareRunner* runner, const char* session, UmpClient* client);
int prepareRunnerOnTimer(PrepareRunner* self);
int prepareRunnerOnTestResponse(PrepareRunner* self, const char* response);
