// Reads each input as a received datagram (frame, data prefix, UMP header)
// and as a property list, the way the device session does.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"

namespace {

void readPropertyList(const uint8_t* list, std::size_t length) {
    std::size_t pos = 0;
    uint8_t tagAndLength[2];
    std::vector<char> value(kTlvValueBufferSize);  // exact size, so that an overrun is caught
    while (popTlvValue(list, length, &pos, tagAndLength, value.data()) > 0) {
        if (pos > length || value[tagAndLength[1]] != '\0') __builtin_trap();
    }
    if (pos > length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    std::span<const uint8_t> datagram(bytes.data(), bytes.size());

    readPropertyList(bytes.data(), bytes.size());

    st_tsp_head tsp{};
    std::span<const uint8_t> payload;
    if (readTspFrame(datagram, &tsp, &payload)) {
        if (payload.size() != tsp.length || payload.data() != bytes.data() + kTspHeadSize) __builtin_trap();
        st_tsp_ump_payload prefix{};
        std::span<const uint8_t> ump;
        if (readTspUmpPayload(payload, &prefix, &ump)) {
            st_ump_head head{};
            if (readUmpHead(ump, &head) && ump.size() > kUmpHeadSize) {
                // A property reply: page byte, then the list.
                readPropertyList(ump.data() + kUmpHeadSize + 1, ump.size() - kUmpHeadSize - 1);
            }
        }
    }
    // The inner layers on their own, without a frame around them.
    st_tsp_ump_payload prefix{};
    std::span<const uint8_t> ump;
    readTspUmpPayload(datagram, &prefix, &ump);
    st_ump_head head{};
    readUmpHead(datagram, &head);
    return 0;
}
