#pragma once
// The receive-test steps the RSSI and sensitivity runners share: the
// generator set-up, starting the device's receiver, reading it at an
// interval, the cabling check and stopping the receiver before the reply.

#include <cstdint>

#include "runner/Runner.h"
#include "runner/RxObserve.h"
#include "util/FixedText.h"

struct FabConfig;
struct Generator;

enum RxTestStatus : uint32_t {
    RX_START = 0,
    RX_STARTING = 1,  // "test_run_rssi" sent
    RX_WAITING = 2,   // until the next reading is due
    RX_READING = 3,   // "test_get_rssi" sent
    RX_STOPPING = 4,  // "test_stop" sent, the outcome preset
};

enum RxTestResult : int32_t {
    RX_ERR_FETCH = -13,          // no reading, unusable reading or no stop confirmation
    RX_ERR_NOT_READY = -14,      // too many readings marked not ready
    RX_ERR_CABLING_RSSI = -16,   // the other path is stronger (RSSI runner)
    RX_ERR_SENSE_FAILED = -17,   // too many bad readings
    RX_ERR_CABLING_SENSE = -18,  // the other path is stronger (sensitivity runner)
};

// Where the two runners differ; each counts ticks that must be exceeded.
struct RxTestRules {
    int32_t startDelayTicks;  // before "test_run_rssi" goes out
    int32_t startTimeoutTicks;
    int32_t readIntervalTicks;
    int32_t fetchTimeoutTicks;
    int32_t stopTimeoutTicks;
    bool stopOnUnreadableStart;  // else the task ends at once
    int32_t cablingCode;
};

inline constexpr int kMaxNotReadyReadings = 10;

// Sums of device readings and settings, held inside the 32-bit range.
inline int32_t saturateToInt32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

struct RxTest {
    Generator* generator;
    FabConfig* config;
    FixedText<256> request;  // the last device operation sent
    int32_t path;            // 'A' or 'B'
    int32_t frequency;       // MHz
    int32_t load;            // receive path loss, whole dB
    int32_t level;           // generator level, dBm
    int32_t invalidCount;    // readings marked not ready
    int32_t readings;        // valid readings taken
};

// Session, runner log and the fields; the caller logs its start line next.
void beginRxTest(Runner* runner, RxTest* rx, const char* session, UmpClient* client, const char* taskName,
                 int path, int frequency, int level, float loss);
// Opens the generator and sets frequency and level; on failure the task
// ends with -11. True when the generator is set.
bool setUpRxGenerator(Runner* runner, RxTest* rx);
// Moves the generator to a new level during the run; a refused level stops
// the run with -11, since a reading taken at an unknown level is worthless.
bool changeRxLevel(Runner* runner, RxTest* rx, int level);

void sendRxRequest(Runner* runner, RxTest* rx, const char* text);
// Sends "test_stop"; the preset outcome goes out once the device confirms.
void stopRxTest(Runner* runner, RxTest* rx);
void awaitNextReading(Runner* runner);

int rxTestOnTimer(Runner* runner, RxTest* rx, const RxTestRules& rules);
// Handles every answer except a valid reading that passed the cabling check:
// then it returns true with `observe` filled and `ownRssi` the reading of the
// runner's path, for the runner to judge.
bool takeRxReply(Runner* runner, RxTest* rx, const RxTestRules& rules, const char* reply, RxObserve* observe,
                 int32_t* ownRssi);
