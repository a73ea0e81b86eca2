// Feeds device answers to the receive and transmit calibration runners in
// every status: each input line is one answer, its first byte picks the
// status it meets. No instrument is open, so every instrument step fails.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "config/FabConfig.h"
#include "device/UmpManager.h"
#include "instrument/Generator.h"
#include "runner/RssiRunner.h"
#include "runner/SenseRunner.h"
#include "runner/TssiChPRunner.h"
#include "runner/TssiRunner.h"
#include "runner/TssiSteps.h"

namespace {

struct Bench {
    FabConfig config;
    Generator generator;  // never opened: a level change fails without any network
    Analyzer analyzer;    // never opened either
    UmpManager manager;
    RssiRunner rssi;
    SenseRunner sense;
    TssiRunner tssi;
    TssiRunner tssiChP;
};

Bench* bench() {
    static Bench* instance = [] {
        auto* b = new Bench();
        std::freopen("/dev/null", "w", stdout);
        initFabConfig(&b->config);
        loadFabConfig(&b->config, RADADO_SAMPLE_CFG);
        initGenerator(&b->generator);
        initAnalyzer(&b->analyzer);
        fuzzsupport::initDiscardTarget(&b->manager);
        return b;
    }();
    return instance;
}

void prime(Runner* runner, RxTest* rx, UmpClient* client, int path) {
    // The session "" names no log file: the runner logs to the console only.
    initRunnerSession(runner, "", client, "fuzz");
    rx->path = path;
    rx->frequency = 5180;
    rx->level = -60;
    rx->load = 22;
    rx->invalidCount = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench* b = bench();
    UmpClient* client = &b->manager.clients[0];
    int path = size > 0 && (data[0] & 1) ? 'B' : 'A';
    initRssiRunner(&b->rssi, &b->generator, &b->config);
    initSenseRunner(&b->sense, &b->generator, &b->config);
    prime(&b->rssi.runner, &b->rssi.rx, client, path);
    prime(&b->sense.runner, &b->sense.rx, client, path);
    b->rssi.expect = -50;
    initTssiRunner(&b->tssi, &b->analyzer, &b->config);
    initTssiChPRunner(&b->tssiChP, &b->analyzer, &b->config);
    for (TssiRunner* t : {&b->tssi, &b->tssiChP}) {
        initRunnerSession(&t->runner, "", client, "fuzz");
        t->path = path;
        t->frequency = 5180;
        t->expect = 16;
        t->control = {path == 'A' ? 1 : 0, 20, 0, 0, 3, 3};
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto selector = static_cast<uint8_t>(line[0]);
        auto status = static_cast<uint32_t>(selector % 5);
        const char* answer = line.c_str() + 1;
        b->rssi.runner.status = status;
        rssiRunnerOnTestResponse(&b->rssi, answer);
        rssiRunnerOnTimer(&b->rssi);
        b->sense.runner.status = status;
        senseRunnerOnTestResponse(&b->sense, answer);
        senseRunnerOnTimer(&b->sense);
        for (TssiRunner* t : {&b->tssi, &b->tssiChP}) {
            t->runner.status = static_cast<uint32_t>(selector % 7);
            tssiOnTestResponse(t, answer);
            tssiOnTimer(t);
        }
    }
    return 0;
}
