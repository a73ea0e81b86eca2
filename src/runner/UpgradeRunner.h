#pragma once
// `upgrade mcu|app <md5> <url>`: the device fetches and installs the image
// itself; its download and install reports are relayed as progress, then
// the session is renewed once it has restarted.

#include <cstdint>

#include "runner/Runner.h"
#include "util/FixedText.h"

struct FabConfig;

struct UpgradeRunner {
    Runner runner;
    const FabConfig* config;
    uint32_t upgradeType;  // 1 rom, 2 mcu, 3 app
    FixedText<64> md5;
    FixedText<512> url;
};

void initUpgradeRunner(UpgradeRunner* runner, const FabConfig* config);
void startUpgradeRunner(UpgradeRunner* runner, const char* session, UmpClient* client, uint32_t upgradeType,
                        const char* md5, const char* url);
int upgradeRunnerOnTimer(UpgradeRunner* self);
int upgradeRunnerOnDevicePacket(UpgradeRunner* self, const uint8_t* data, int length);
