#pragma once
// `getprop <page> <tag>` and `setprop <page> <tag> <len> <data>`: one
// property request, answered with the payload of the first device packet
// in hex.

#include <cstdint>

#include "runner/Runner.h"

struct GetPropRunner {
    Runner runner;
    uint32_t page;
    uint32_t tag;
};

struct SetPropRunner {
    Runner runner;
    uint32_t page;
    uint32_t tag;
    uint32_t data;
    int32_t length;  // the value's width: 1, 2 or 4 bytes
};

void initGetPropRunner(GetPropRunner* runner);
// Page and tag are hexadecimal texts.
void startGetPropRunner(GetPropRunner* runner, const char* session, UmpClient* client, const char* pageText,
                        const char* tagText);
int GetPropRunnerOnTimer(GetPropRunner* self);  // name kept: see docs/naming.md
int GetPropRunnerOnDevicePacket(GetPropRunner* self, const uint8_t* data, int length);  // name kept: see docs/naming.md

void initSetPropRunner(SetPropRunner* runner);
// Page and tag hexadecimal, data unsigned decimal, length signed decimal.
void startSetPropRunner(SetPropRunner* runner, const char* session, UmpClient* client, const char* pageText,
                        const char* tagText, const char* dataText, const char* lenText);
int SetPropRunnerOnTimer(SetPropRunner* self);  // name kept: see docs/naming.md
int SetPropRunnerOnDevicePacket(SetPropRunner* self, const uint8_t* data, int length);  // name kept: see docs/naming.md
