#pragma once
// One fab operation, ended by the device's next fab answer, an ERR when it
// reports a failure: `clean` ("clear"), `cleardevicesn` ("clear_devicesn";
// the device serial is forgotten once the device confirms) and `led N`
// ("led N"; 99 runs the self-test sequence 1, 2, 3, 0, about a second
// apart).

#include <cstdint>

#include "runner/Runner.h"

struct CleanRunner {
    Runner runner;
};

struct ClearDeviceRunner {
    Runner runner;
};

struct LedRunner {
    Runner runner;
    int32_t led;
    int32_t counter;  // the self-test's last step sent
};

inline constexpr int32_t kLedSelfTest = 99;

void initCleanRunner(CleanRunner* runner);
void initClearDeviceRunner(ClearDeviceRunner* runner);
void initLedRunner(LedRunner* runner);
// Without a client each ends with an ERR reply at its first tick and sends
// nothing.
void startCleanRunner(CleanRunner* runner, const char* session, UmpClient* client);
void startClearDeviceRunner(ClearDeviceRunner* runner, const char* session, UmpClient* client);
void startLedRunner(LedRunner* runner, const char* session, UmpClient* client, const char* word);
int cleanRunnerOnTimer(CleanRunner* self);
int cleanRunnerOnFabResponse(CleanRunner* self, const char* response);
int clearDeviceRunnerOnTimer(ClearDeviceRunner* self);
int clearDeviceRunnerOnFabResponse(ClearDeviceRunner* self, const char* response);
int ledRunnerOnTimer(LedRunner* self);
int ledRunnerOnFabResponse(LedRunner* self, const char* response);
