#pragma once
// The common head of every task record. The engine ticks the current runner
// and hands it device events through the callback slots; a runner reports
// that it has finished by making `result` non-zero.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "runner/TaskValues.h"
#include "util/FixedText.h"
#include "util/TimeUtil.h"

struct UmpClient;
struct MdnsFoundDevice;

enum RunnerStatus : uint32_t {
    RUNNER_STATUS_START = 0,
    RUNNER_STATUS_SUCCEEDED = 100,
    RUNNER_STATUS_FAILED = 200,
};

enum RunnerResult : int32_t {
    RUNNER_RUNNING = 0,
    RUNNER_OK = 1,
    RUNNER_ERR_PARSE = -1,       // the device's answer cannot be parsed
    RUNNER_ERR_DEVICE = -2,      // the device reports failure
    RUNNER_ERR_INSTRUMENT = -11, // an instrument cannot be opened or set up
    RUNNER_ERR_TIMEOUT = -12,    // a device or instrument time-out
    RUNNER_ERR_INTERRUPTED = -20, // ended by an `interrupt` request
    RUNNER_ERR_NO_TIMER = -999,  // made current without a timer callback
};

using DeviceFoundCallback = int (*)(void* context, const MdnsFoundDevice* device);
using DevicePacketCallback = int (*)(void* context, const uint8_t* data, int length);
using TextResponseCallback = int (*)(void* context, const char* response);
using FileResponseCallback = int (*)(void* context, int messageType, const uint8_t* payload, int length);
using TimerCallback = int (*)(void* context);

struct RunnerLogCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using RunnerLogFile = std::unique_ptr<FILE, RunnerLogCloser>;

struct Runner {
    UmpClient* client;
    uint32_t status;
    int32_t ticks;
    FixedText<64> session;
    FixedText<64> taskName;
    FixedText<512> reply;
    FixedText<512> progress;  // the latest WIP text, kept when its line is fetched
    int32_t result;
    int32_t presetResult;
    FixedText<512> presetReply;
    uint8_t needReply;
    uint8_t secretReply;  // the final reply carries a secret: for the UI only
    void* context;
    DeviceFoundCallback onDeviceFound;
    DevicePacketCallback onDevicePacket;
    TextResponseCallback onTestResponse;
    TextResponseCallback onFacSipTestResponse;
    TextResponseCallback onFabResponse;
    FileResponseCallback onFileResponse;
    TimerCallback onTimer;
    RunnerLogFile logFile;
    int64_t startMs;              // ms since the epoch, when the task started
    int64_t startMicros;          // monotonic, for the task's duration
    FixedText<512> typedCommand;  // the request that started it, without the session word
    TaskValues values;            // what a calibration measured, for the results log
};

// The callback slots a runner answers through. Each runner keeps one constant
// table of them, which its init copies with setRunnerSlots.
struct RunnerSlots {
    DeviceFoundCallback onDeviceFound = nullptr;
    DevicePacketCallback onDevicePacket = nullptr;
    TextResponseCallback onTestResponse = nullptr;
    TextResponseCallback onFacSipTestResponse = nullptr;
    TextResponseCallback onFabResponse = nullptr;
    FileResponseCallback onFileResponse = nullptr;
    TimerCallback onTimer = nullptr;
};

// Adapts a runner's typed callback, `int f(X* self, ...)`, to the `void*
// context` of its slot: `.onTimer = runnerSlot<f>` in a slot table.
template <auto Callback>
struct RunnerSlotAdapter;
template <typename X, typename... Args, int (*Callback)(X*, Args...)>
struct RunnerSlotAdapter<Callback> {
    static int call(void* context, Args... args) { return Callback(static_cast<X*>(context), args...); }
};
template <auto Callback>
inline constexpr auto runnerSlot = &RunnerSlotAdapter<Callback>::call;

// A runner's rules count ticks of kTickMs; most are waits that run out once
// `ticks` exceeds them: ticksFromMs(1000) on the tick after a second has
// passed, ticksBeforeMs(3000) on the tick at which 3 s have.
constexpr int32_t ticksBeforeMs(int64_t ms) { return ticksFromMs(ms) - 1; }

void setRunnerSlots(Runner* runner, void* context, const RunnerSlots& slots);
void initRunnerSession(Runner* runner, const char* session, UmpClient* client, const char* taskName);
void switchRunnerStatus(Runner* runner, uint32_t status);
void setRunnerProgress(Runner* runner, const char* text);
// setRunnerProgress with a formatted text (cut at 255 characters).
__attribute__((format(printf, 2, 3))) void formatRunnerProgress(Runner* runner, const char* format, ...);
// A task finishes one way: presetRunner then submitRunner (the outcome may be
// preset early, e.g. before the radio is stopped), or abortRunner at once.
// A code >= 1 is an OK reply, a negative code an ERR reply, 0 keeps the task
// running. kBareReply as the text gives the reply word alone ("S1 OK").
inline constexpr const char* kBareReply = nullptr;
void presetRunner(Runner* runner, int code, const char* text);
void submitRunner(Runner* runner);
void abortRunner(Runner* runner, int code, const char* text);
// An ERR line the UI sees at once while the task goes on to its own end.
void reportRunnerFault(Runner* runner, const char* text);
// The final reply as the console and the results log may show it.
std::string_view shownReply(const Runner* runner);

// Opens "<directory>/<name>.log" (truncating it), creating the directory.
// A name that is not a plain file name gets no log. True when a log is open.
bool openRunnerLog(Runner* runner, const char* directory, const char* name);
__attribute__((format(printf, 2, 3))) void logRunner(Runner* runner, const char* format, ...);
void closeRunnerLog(Runner* runner);

// True when `name` can name a file inside a directory without leaving it.
bool isSafeLogName(const char* name);
