#pragma once
// Receiver sensitivity of one path at one fixed input level: readings are
// good when their packet error rate is 1 % or less; enough good ones pass,
// too many bad ones fail. The generator level never changes.

#include <cstdint>

#include "runner/RxTest.h"

struct SenseRunner {
    Runner runner;
    RxTest rx;
    int32_t result;  // level - load, set by each good reading
    int32_t badCount;
    int32_t goodCount;
};

void initSenseRunner(SenseRunner* runner, Generator* generator, FabConfig* config);
void startSenseRunner(SenseRunner* runner, const char* session, UmpClient* client, int path, int frequency, int level,
                      int expect, float loss);
int senseRunnerOnTimer(SenseRunner* self);
int senseRunnerOnTestResponse(SenseRunner* self, const char* response);
