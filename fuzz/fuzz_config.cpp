// Parses each input as the text of a configuration file.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/FabConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        fuzzsupport::silenceStdout();
        return fuzzsupport::makeScratchDir() + "/cfg/fab.cfg";
    }();
    static FabConfig config;

    // As loaded from a file: at most kFabFileMaxBytes, terminated.
    std::size_t length = size < kFabFileMaxBytes ? size : kFabFileMaxBytes;
    std::vector<char> text(data, data + length);
    text.push_back('\0');
    parseFabConfig(path.c_str(), &config, text.data(), length);
    return 0;
}
