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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);

    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(5353);
    sender.sin_addr.s_addr = htonl(0xC0A80114);

    static MdnsFoundDevice found;
    const bool isQuery = size >= 3 && (bytes[2] & 0x80) == 0;
    for (int32_t queryId : {0, 0x1234}) {
        parseMdnsReply(std::span<const uint8_t>(bytes.data(), bytes.size()), sender, queryId, kService, &found);
        if (isQuery && (!found.ptr.empty() || !found.ip.empty())) __builtin_trap();
        checkFound(found);
    }
    if (isQuery) {
        bytes[2] |= 0x80;
        parseMdnsReply(std::span<const uint8_t>(bytes.data(), bytes.size()), sender, 0, kService, &found);
        checkFound(found);
    }
    return 0;
}
