#pragma once
// `reboot`: asks the device to restart, waits about 15 s, then renews the
// session and waits until the device is identified again.

#include <cstdint>

#include "runner/Runner.h"

struct RebootRunner {
    Runner runner;
};

void initReboorRunner(RebootRunner* runner);  // name kept: see docs/naming.md
// Without a client the task ends with an ERR reply at once; nothing is sent.
void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* client);
int RebootRunnerOnTimer(RebootRunner* self);  // name kept: see docs/naming.md
