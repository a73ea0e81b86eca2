#pragma once
// `test button`: waits up to 20 s for the device to report a key press.

#include "runner/Runner.h"

struct ButtonRunner {
    Runner runner;
};

void initButtonRunner(ButtonRunner* runner);
void startButtonRunner(ButtonRunner* runner, const char* session, UmpClient* client);
int buttonRunnerOnTimer(ButtonRunner* self);
int buttonRunnerOnFabResponse(ButtonRunner* self, const char* response);
