#pragma once
// `stop tone` / `stop spectrum`: tells the device to stop transmitting
// ("test_stop"), repeating the request once a second, five times at most.

#include <cstdint>

#include "runner/Runner.h"

struct RadioOffRunner {
    Runner runner;
    int32_t queryCount;  // requests sent in this task
};

void initRadioOffRunner(RadioOffRunner* runner);
void startRadioOffRunner(RadioOffRunner* runner, const char* session, UmpClient* client);
int radioOffRunnerOnTimer(RadioOffRunner* self);
int radioOffRunnerOnTestResponse(RadioOffRunner* self, const char* response);
