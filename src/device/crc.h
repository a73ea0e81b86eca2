#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final
// XOR) over the TSP and UMP headers and payloads.
uint16_t ap_crc16(const uint8_t* data, std::size_t count);

// CRC-16/X-25 of file-chunk data, continued from `crc`; with `invert` the
// complement of the running value is returned.
uint16_t calc_crc16_loop(uint16_t crc, const uint8_t* data, std::size_t count, bool invert);
