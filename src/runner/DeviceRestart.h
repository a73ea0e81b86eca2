#pragma once
// The wait after a device was told to restart, shared by `reboot` and
// `upgrade`: time for it to go down and come up, then the session is renewed
// and the task ends once the device has identified itself again.

#include <cstdint>

#include "runner/Runner.h"

struct DeviceRestartRules {
    int32_t restartTicks;   // before the session is renewed
    int32_t identifyTicks;  // then for the device to identify itself
};

inline constexpr DeviceRestartRules kDeviceRestartRules = {
    .restartTicks = ticksFromMs(15000),
    .identifyTicks = ticksFromMs(30000),
};

// In the status that waits for the restart: renews the session and moves to
// `identifyStatus` once the restart time has passed.
void awaitDeviceRestart(Runner* runner, const DeviceRestartRules& rules, uint32_t identifyStatus);
// In `identifyStatus`: the task ends with OK `doneText` once the device is
// identified, or with -12 "等待重启超时" when it is not in time.
void awaitDeviceIdentity(Runner* runner, const DeviceRestartRules& rules, const char* doneText);
