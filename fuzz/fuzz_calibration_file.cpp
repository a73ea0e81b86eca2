// Reads each input as a local calibration file that `save` is asked to write
// to a device: the file's header is checked and, when it is sound, its first
// chunk goes to a device on the discard port of loopback.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "config/FabConfig.h"
#include "device/UmpManager.h"
#include "runner/FileRunners.h"

namespace {

struct Bench {
    UmpManager manager;
    SaveRunner save;
    std::string path;
};

Bench* bench() {
    static Bench* instance = [] {
        auto* b = new Bench();
        fuzzsupport::silenceStdout();
        b->path = fuzzsupport::makeScratchDir() + "/calibration.bin";
        fuzzsupport::initDiscardTarget(&b->manager);
        return b;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench* b = bench();
    FILE* file = std::fopen(b->path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    initSaveRunner(&b->save);
    startSaveRunner(&b->save, "", &b->manager.clients[0], b->path.c_str());
    requestFileSave(&b->save);
    return 0;
}
