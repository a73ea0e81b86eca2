// Feeds device answers to every runner that reads the device's JSON answers
// to fab operations (button, mesh, test port, clean, clear device, LED). The
// first byte picks the runner and how many ticks it gets before the answer;
// the rest is the answer text.

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "device/UmpManager.h"
#include "runner/ButtonRunner.h"
#include "runner/FabCommandRunners.h"
#include "runner/MeshRunner.h"
#include "runner/TestPortRunner.h"

namespace {

struct Bench {
    UmpManager manager;
    ButtonRunner button;
    MeshRunner mesh;
    TestPortRunner testPort;
    CleanRunner clean;
    ClearDeviceRunner clearDevice;
    LedRunner led;
};

Bench* bench() {
    static Bench* instance = [] {
        fuzzsupport::silenceStdout();
        auto* b = new Bench();
        fuzzsupport::initDiscardTarget(&b->manager);
        return b;
    }();
    return instance;
}

// The runner chosen by `which`, started (session "" names no log file).
Runner* startRunner(Bench* b, int which, UmpClient* client, int rounds) {
    switch (which) {
        case 0:
            initButtonRunner(&b->button);
            startButtonRunner(&b->button, "", client);
            return &b->button.runner;
        case 1:
            initMeshRunner(&b->mesh);
            startMeshRunner(&b->mesh, "", client);
            return &b->mesh.runner;
        case 2:
            initTestPortRunner(&b->testPort);
            startTestPortRunner(&b->testPort, "", client, rounds);
            return &b->testPort.runner;
        case 3:
            initCleanRunner(&b->clean);
            startCleanRunner(&b->clean, "", client);
            return &b->clean.runner;
        case 4:
            initClearDeviceRunner(&b->clearDevice);
            startClearDeviceRunner(&b->clearDevice, "", client);
            return &b->clearDevice.runner;
        default:
            initLedRunner(&b->led);
            startLedRunner(&b->led, "", client, "1");  // never the three-second self-test
            return &b->led.runner;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Bench* b = bench();
    Runner* runner = startRunner(b, data[0] % 6, &b->manager.clients[0], 1 + (data[0] >> 6));
    int ticks = 1 + ((data[0] >> 3) & 7);
    for (int i = 0; i < ticks && runner->result == RUNNER_RUNNING && runner->onTimer != nullptr; ++i) {
        runner->onTimer(runner->context);
    }
    // Each line feed ends one answer, so a seed can hold a whole exchange.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t start = 0;
    while (start <= text.size() && runner->result == RUNNER_RUNNING) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string answer = text.substr(start, end - start);
        if (runner->onFabResponse != nullptr) runner->onFabResponse(runner->context, answer.c_str());
        if (runner->onTimer != nullptr && runner->result == RUNNER_RUNNING) runner->onTimer(runner->context);
        start = end + 1;
    }
    return 0;
}
