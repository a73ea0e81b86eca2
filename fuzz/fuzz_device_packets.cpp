// Feeds each input as a device packet to the runners that read binary
// reports (mesh, upgrade, CPU id, property read and write) and as a file
// answer to the save and load runners, in the statuses where they read them.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/FabConfig.h"
#include "device/UmpManager.h"
#include "runner/CpuidRunner.h"
#include "runner/FileRunners.h"
#include "runner/MeshRunner.h"
#include "runner/PropertyRunners.h"
#include "runner/UpgradeRunner.h"

namespace {

struct Bench {
    FabConfig config;
    UmpManager manager;
    MeshRunner mesh;
    UpgradeRunner upgrade;
    CpuidRunner cpuid;
    GetPropRunner getProp;
    SetPropRunner setProp;
    SaveRunner save;
    LoadRunner load;
    std::string loadPath;  // where the load runner writes the file it is given
};

Bench* bench() {
    static Bench* instance = [] {
        auto* b = new Bench();
        std::freopen("/dev/null", "w", stdout);
        b->loadPath = fuzzsupport::makeScratchDir() + "/loaded.bin";
        initFabConfig(&b->config);
        fuzzsupport::initDiscardTarget(&b->manager);
        return b;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench* b = bench();
    UmpClient* client = &b->manager.clients[0];
    int length = static_cast<int>(size);
    // The runners read whole packets: hand them exactly the input's bytes.
    std::vector<uint8_t> packet(data, data + size);

    initMeshRunner(&b->mesh);
    startMeshRunner(&b->mesh, "", client);
    b->mesh.runner.status = 2;
    meshRunnerOnDevicePacket(&b->mesh, packet.data(), length);

    initUpgradeRunner(&b->upgrade, &b->config);
    initRunnerSession(&b->upgrade.runner, "", client, "fuzz");
    b->upgrade.runner.status = 1;
    upgradeRunnerOnDevicePacket(&b->upgrade, packet.data(), length);

    initCpuidRunner(&b->cpuid);
    startCpuidRunner(&b->cpuid, "", client, "cpuid");
    b->cpuid.runner.status = 1;
    CpuidRunnerOnDevicePacket(&b->cpuid, packet.data(), length);

    initGetPropRunner(&b->getProp);
    startGetPropRunner(&b->getProp, "", client, "3", "1");
    b->getProp.runner.status = 1;
    GetPropRunnerOnDevicePacket(&b->getProp, packet.data(), length);

    initSetPropRunner(&b->setProp);
    startSetPropRunner(&b->setProp, "", client, "2", "4", "300", "2");
    b->setProp.runner.status = 1;
    SetPropRunnerOnDevicePacket(&b->setProp, packet.data(), length);

    initSaveRunner(&b->save);
    startSaveRunner(&b->save, "", client, "/nonexistent");
    b->save.length = 2500;
    for (uint32_t status : {SAVE_SENDING, SAVE_READING}) {
        b->save.runner.status = status;
        saveRunnerOnFileResponse(&b->save, 0, packet.data(), length);
    }

    initLoadRunner(&b->load);
    startLoadRunner(&b->load, "", client, "rssi", b->loadPath.c_str());
    b->load.runner.status = 1;  // waiting for the file
    loadRunnerOnFileResponse(&b->load, 0, packet.data(), length);
    return 0;
}
