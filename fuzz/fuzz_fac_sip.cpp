// Reads each input as a factory-test parameter text and as a device answer.

#include <cstdint>
#include <vector>

#include "runner/FacSipRequest.h"
#include "runner/FacSipTestRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    FacSipRequest request;
    (void)buildFacSipRequest(text.data(), 0, &request);
    classifyFacSipAnswer(text.data());
    return 0;
}
