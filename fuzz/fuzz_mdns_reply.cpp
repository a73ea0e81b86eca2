// Reads each input as an mDNS reply from a fixed sender, then checks that the
// found-device record holds only terminated texts within their bounds, and
// that a query yields nothing. Each input is read once more marked as a
// response, so that inputs the fuzzer leaves as queries still reach the
// records.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/MdnsTool.h"

namespace {

template <std::size_t N>
void checkText(const FixedText<N>& text) {
    if (std::memchr(text.data, '\0', N) == nullptr) __builtin_trap();
}

constexpr const char* kService = "_mesh._udp.local.";

void checkFound(const MdnsFoundDevice& found) {
    checkText(found.ptr);
    checkText(found.ip);
    if (found.txtCount < 0 || found.txtCount > 8) __builtin_trap();
    for (int i = 0; i < found.txtCount; ++i) {
        checkText(found.txtKey[i]);
        checkText(found.txtValue[i]);
        if (found.txtKey[i].empty()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silenceStdout();
    return 0;
}
