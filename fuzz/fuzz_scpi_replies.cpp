// Reads each input as an instrument reply: the LXI and E8600B ACP readers and
// the E8600B ACP-mode check. A reading is written only on success.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "instrument/Analyzer.h"

namespace {

constexpr AcpReading kUntouched{111.0f, 222.0f, 333.0f};

void checkResult(int result, const AcpReading& reading) {
    if (result != 0 && result != kAnalyzerReplyMissingFields && result != kAnalyzerReplyNotANumber) {
        __builtin_trap();
    }
    if (result != 0) {
        if (std::memcmp(&reading, &kUntouched, sizeof reading) != 0) __builtin_trap();
        return;
    }
    if (!std::isnan(reading.low) && !std::isnan(reading.high) && reading.low > reading.high) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap copy of exactly the input and its terminator, so that any read past it is caught.
    std::vector<char> reply(data, data + size);
    reply.push_back('\0');

    AcpReading reading = kUntouched;
    checkResult(parseLxiAcpReply(reply.data(), &reading), reading);

    reading = kUntouched;
    checkResult(parseE8600bAcpReply(reply.data(), 30.5f, &reading), reading);

    (void)isE8600bAcpMode(reply.data());
    return 0;
}
