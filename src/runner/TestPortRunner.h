#pragma once
// `test port`: ten rounds of "mcurate", each answered with the device's
// received and sent packet counts and their statuses; the reply holds the
// averages.

#include <cstdint>

#include "runner/Runner.h"

struct TestPortRunner {
    Runner runner;
    int32_t queryCount;  // rounds answered so far
    int32_t rounds;
    uint8_t statusWrong; // a round reported a non-zero status
};

// The sums of the current test, then its averages until the next start.
extern int32_t average_rx;
extern int32_t average_tx;

void initTestPortRunner(TestPortRunner* runner);
void startTestPortRunner(TestPortRunner* runner, const char* session, UmpClient* client, int rounds);
int testPortRunnerOnTimer(TestPortRunner* self);
int testPortRunnerOnFabResponse(TestPortRunner* self, const char* response);
