#pragma once
// `test mesh`: asks the device to build a mesh ("build 1001 0 1 1,2"),
// relays its measuring reports as progress and decides on its topology
// report.

#include <cstdint>

#include "runner/Runner.h"

inline constexpr uint16_t kMeshMeasuringReport = 0x111A;
inline constexpr uint16_t kMeshTopologyReport = 0x1111;

struct MeshRunner {
    Runner runner;
};

void initMeshRunner(MeshRunner* runner);
void startMeshRunner(MeshRunner* runner, const char* session, UmpClient* client);
int meshRunnerOnTimer(MeshRunner* self);
int meshRunnerOnFabResponse(MeshRunner* self, const char* response);
int meshRunnerOnDevicePacket(MeshRunner* self, const uint8_t* data, int length);
