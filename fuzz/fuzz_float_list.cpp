// Reads each input as a comma-separated list, with room for 2 and for 8.

#include <cstdint>
#include <span>
#include <vector>

#include "util/StringUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // Exact-size arrays, so that a write past the maximum is caught.
    std::vector<double> two(2);
    std::vector<double> eight(8);
    parseFloatList(text.data(), ',', std::span<double>(two));
    parseFloatList(text.data(), ',', std::span<double>(eight));
    return 0;
}
