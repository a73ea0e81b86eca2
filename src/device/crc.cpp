/*
 * Builds two 256-entry CRC-16 lookup tables at compile time and uses them for byte-at-a-time
 * checksums. ap_crc16 runs the MSB-first CCITT table from a fixed start of 0xFFFF. calc_crc16_loop
 * runs the reflected X-25 table from a value the caller passes in, so one CRC can be carried
 * across several chunks.
 */
#include "device/crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeX25Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        // 0x8408 is 0x1021 with its 16 bits reversed, so shifting right here builds the LSB-first
        // form of the same polynomial.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> makeCcittTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr auto kX25Table = makeX25Table();
constexpr auto kCcittTable = makeCcittTable();

}  // namespace

uint16_t ap_crc16(const uint8_t* data, std::size_t count) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        // An empty input leaves the start value, so zero bytes give 0xFFFF.
        crc = static_cast<uint16_t>((crc << 8) ^ kCcittTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint16_t calc_crc16_loop(uint16_t crc, const uint8_t* data, std::size_t count, bool invert) {
    // To chain chunks, feed back a result taken with invert false; a complemented result is not
    // the running value.
    for (std::size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kX25Table[(crc ^ data[i]) & 0xFF]);
    return invert ? static_cast<uint16_t>(~crc) : crc;
}
