#pragma once

#include <cstdint>

#include "util/FixedText.h"

// A device that answered the mDNS search.
struct MdnsFoundDevice {
    FixedText<64> ptr;  // service instance name: device name, a dot, the service
    FixedText<32> ip;   // dotted IPv4 address
    int32_t txtCount;
    FixedText<16> txtKey[8];
    FixedText<32> txtValue[8];
};
