#pragma once
// File name kept: see docs/naming.md.
// TLV entries of property lists: tag (1 byte), length (1 byte), value.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kTlvValueBufferSize = 256;  // 255 value bytes and a NUL

// Each writes one entry at `pos` and returns the position after it. The
// caller's buffer must hold 6 more bytes than `pos`.
std::size_t appendInt8Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint8_t value);
std::size_t appendInt16Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint16_t value);  // little-endian
std::size_t appendInt32Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint32_t value);  // big-endian

// Reads the entry at *pos within `length` bytes: copies its value into
// `value` (kTlvValueBufferSize bytes, NUL appended), stores tag and length
// in `tagAndLength`, advances *pos and returns the tag. Returns 0, leaving
// *pos alone and `tagAndLength` zeroed, when fewer than 2 bytes remain or
// the value would run past the end.
int popTlvValue(const uint8_t* buf, std::size_t length, std::size_t* pos, uint8_t tagAndLength[2], char* value);
