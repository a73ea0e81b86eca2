// Parses each input as a device's answer to a test operation.

#include <cstdint>
#include <vector>

#include "util/TestResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    TestResponse response;
    parseTestResponse(text.data(), &response);
    return 0;
}
