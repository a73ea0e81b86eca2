#pragma once
// Pieces of DNS messages for the tests that play other hosts on an mDNS LAN.

#include <cstdint>
#include <string>
#include <vector>

namespace dns_wire {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A dotted name as length-prefixed labels, without compression.
inline void putName(Bytes& out, const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

}  // namespace dns_wire
