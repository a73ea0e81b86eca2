/*
 * Writes and reads entries made of a one-byte tag, a one-byte length and the value, in a caller's
 * buffer, returning or advancing a position so entries can be chained. The writers leave bounds to
 * the caller, while popTlvValue checks each entry against the length it is given.
 */
#include "device/st_tlv_msgs.h"

#include <cstring>

std::size_t appendInt8Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint8_t value) {
    buf[pos] = tag;
    buf[pos + 1] = 1;
    buf[pos + 2] = value;
    return pos + 3;
}

std::size_t appendInt16Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint16_t value) {
    buf[pos] = tag;
    buf[pos + 1] = 2;
    buf[pos + 2] = static_cast<uint8_t>(value);
    buf[pos + 3] = static_cast<uint8_t>(value >> 8);
    return pos + 4;
}

// Example: tag 7 and 0x01020304 write 07 04 01 02 03 04 and return pos + 6.
std::size_t appendInt32Tlv(uint8_t* buf, std::size_t pos, uint8_t tag, uint32_t value) {
    buf[pos] = tag;
    buf[pos + 1] = 4;
    buf[pos + 2] = static_cast<uint8_t>(value >> 24);
    buf[pos + 3] = static_cast<uint8_t>(value >> 16);
    buf[pos + 4] = static_cast<uint8_t>(value >> 8);
    buf[pos + 5] = static_cast<uint8_t>(value);
    return pos + 6;
}

int popTlvValue(const uint8_t* buf, std::size_t length, std::size_t* pos, uint8_t tagAndLength[2], char* value) {
    tagAndLength[0] = 0;
    tagAndLength[1] = 0;
    // A position at or past the end counts as 0 bytes left, so the subtraction cannot wrap.
    std::size_t remaining = *pos < length ? length - *pos : 0;
    if (remaining < 2) return 0;
    const uint8_t* entry = buf + *pos;
    std::size_t valueLength = entry[1];
    if (valueLength > remaining - 2) return 0;
    // Example: bytes 10 02 61 62 with length 4 copy "ab", set *pos to 4 and return 0x10.
    std::memcpy(value, entry + 2, valueLength);
    value[valueLength] = '\0';
    tagAndLength[0] = entry[0];
    tagAndLength[1] = entry[1];
    *pos += 2 + valueLength;
    return entry[0];
}
