#pragma once
// Carries one request to the device's factory test service and reports its
// text answer: the common carrier of `test fac_sip`, most of `register`,
// `getsn`, `logbaud`, the RAM and ROM upgrades and the RF-switch commands.

#include <cstdint>

#include "runner/FacSipRequest.h"
#include "runner/Runner.h"
#include "util/FixedText.h"
#include "util/TimeUtil.h"

inline constexpr int32_t kFacSipTimeoutTicks = ticksFromMs(10000);
inline constexpr int32_t kFacSipRomOtaTimeoutTicks = ticksFromMs(5 * 60 * 1000);

struct FacSipTestRunner {
    Runner runner;
    FixedText<kFacSipTextMax + 1> params;
    uint8_t otaType;    // 1 or 4 while an OTA runs
    uint8_t hexAnswer;  // answer as page, tag, length and value in hex
    uint32_t page;
    uint32_t tag;
};

// How the device's answer reads.
struct FacSipAnswer {
    bool success;
    FixedText<512> value;
};

void initFacSipTestRunner(FacSipTestRunner* runner);
// Without a client, or with a text longer than 255 characters, the task
// ends at once with an ERR reply and nothing is sent.
void startFacSipTestRunner(FacSipTestRunner* runner, const char* session, UmpClient* client, const char* text);
int facSipTestRunnerOnTimer(FacSipTestRunner* self);
int facSipTestRunnerOnFacSipTestResponse(FacSipTestRunner* self, const char* response);

// Read by whole words in any case: an answer holding "error", "fail",
// "failed" or "not ok" fails with the text after the first of them (or, when
// nothing follows, the whole answer); otherwise one holding "OK" or
// "SUCCESS" succeeds with the text after it; any other fails with the whole
// answer as its text.
FacSipAnswer classifyFacSipAnswer(const char* answer);
