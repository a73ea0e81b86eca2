/*
 * Builds and parses two nested wire formats: a TSP frame with a header CRC and a payload CRC, and
 * for TSP_UMP_DATA a 6-byte token-and-length prefix followed by a UMP packet. buildUmpDataFrame
 * lays everything out in the output buffer in one pass and passes it to build_tsp_body, which
 * encrypts the body when a session key exists. The read functions go the other way. Each returns a
 * span into the caller's bytes rather than a copy and leaves CRC checks and decryption to the
 * caller.
 */
#include "device/tsp_ump.h"

#include <cstdio>
#include <cstring>

#include "device/crc.h"
#include "device/st_encrypt.h"

namespace {

// Length fields on the wire are 16 bits, so neither a body nor a UMP packet may exceed 0xFFFF
// bytes.
constexpr std::size_t kMaxFieldLength = 0xFFFF;

// Only data frames are encrypted, and only once a handshake has set a nonzero sessionKeyLen; every
// other type goes out in the clear.
bool encrypts(const UmpSessionKeys* keys, uint16_t type) {
    return keys != nullptr && keys->sessionKeyLen != 0 && type == TSP_UMP_DATA;
}

}  // namespace

void writeLe16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void writeLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint16_t readLe16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint32_t readLe32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}

// The payload may already sit where it belongs: at out + 12 for a clear
// frame, or at out + 24 (after the nonce) for an encrypted one, which is then
// encrypted in place. Any other overlap with `out` is not allowed.
std::size_t build_tsp_body(uint8_t* out, std::size_t capacity, const uint8_t* payload, std::size_t length,
                           uint16_t type, const UmpSessionKeys* keys) {
    bool encrypt = encrypts(keys, type);
    // Example: a 40-byte payload to encrypt becomes a 68-byte body and an 80-byte frame.
    std::size_t bodyLength = length + (encrypt ? kGcmOverhead : 0);
    // capacity is compared with the header size before it is subtracted, so the check cannot wrap.
    if (bodyLength > kMaxFieldLength || capacity < kTspHeadSize || bodyLength > capacity - kTspHeadSize) return 0;
    uint8_t* body = out + kTspHeadSize;
    if (encrypt) {
        std::printf("send  encrypted tsp data\n");
        // The key length must lie within the 128-byte key array before it is passed to AES.
        if (keys->sessionKeyLen < 0 || static_cast<std::size_t>(keys->sessionKeyLen) > sizeof keys->sessionKey) {
            return 0;
        }
        int blobLength = 0;
        if (aesGcmEncrypt(payload, length, keys->sessionKey, static_cast<std::size_t>(keys->sessionKeyLen), body,
                          &blobLength) != 0) {
            return 0;
        }
    } else if (length > 0) {
        // memmove tolerates a payload that already sits at the body or overlaps it.
        std::memmove(body, payload, length);
    }
    writeLe16(out, kTspMagic);
    writeLe16(out + 2, static_cast<uint16_t>(bodyLength));
    writeLe16(out + 4, type);
    // The payload CRC covers the body as sent, so for an encrypted frame it spans nonce,
    // ciphertext and tag. The header CRC comes last because it covers the first 10 bytes,
    // including that payload CRC.
    writeLe16(out + 6, ap_crc16(body, bodyLength));
    writeLe16(out + 8, 0);
    writeLe16(out + 10, ap_crc16(out, 10));
    return kTspHeadSize + bodyLength;
}

std::size_t fille_ump_head(uint8_t* head, uint16_t command, uint32_t sequence, const uint8_t* payload,
                           uint16_t length) {
    // Every byte not set below stays zero.
    std::memset(head, 0, kUmpHeadSize);
    head[0] = kUmpMagic;
    head[11] = 0x05;
    writeLe16(head + 12, command);
    writeLe16(head + 14, length);
    // The payload is checksummed where it lies, so it must be in place before this call.
    writeLe16(head + 16, ap_crc16(payload, length));
    writeLe32(head + 18, sequence);
    writeLe16(head + 22, ap_crc16(head, 22));
    return kUmpHeadSize + length;
}

std::size_t buildUmpDataFrame(uint8_t* out, std::size_t capacity, const UmpSessionKeys* keys, uint32_t token,
                              uint16_t command, uint32_t sequence, const uint8_t* payload, std::size_t length) {
    bool encrypt = encrypts(keys, TSP_UMP_DATA);
    // The overhead is 12 + 6 + 24 = 42 bytes in the clear, and encryption adds 28 for 70. Example:
    // 10 payload bytes, encrypted, give an 80-byte frame.
    std::size_t overhead = kTspHeadSize + (encrypt ? kGcmOverhead : 0) + kTspUmpPrefixSize + kUmpHeadSize;
    if (length > kMaxFieldLength || capacity < overhead || length > capacity - overhead) return 0;
    // Laid out where build_tsp_body wants the plaintext, so nothing is copied twice.
    uint8_t* plain = out + kTspHeadSize + (encrypt ? kGcmNonceSize : 0);
    uint8_t* ump = plain + kTspUmpPrefixSize;
    // The payload goes in first because fille_ump_head checksums it at this spot.
    if (length > 0) std::memmove(ump + kUmpHeadSize, payload, length);
    std::size_t umpLength = fille_ump_head(ump, command, sequence, ump + kUmpHeadSize, static_cast<uint16_t>(length));
    // Guards the 16-bit prefix length: a payload near 0xFFFF plus the 24-byte header would no
    // longer fit.
    if (umpLength > kMaxFieldLength) return 0;
    writeLe32(plain, token);
    writeLe16(plain + 4, static_cast<uint16_t>(umpLength));
    // build_tsp_body finds the prefix already at out + 12 or out + 24 and either leaves it there
    // or encrypts it in place.
    return build_tsp_body(out, capacity, plain, kTspUmpPrefixSize + umpLength, TSP_UMP_DATA, keys);
}

bool readTspFrame(std::span<const uint8_t> datagram, st_tsp_head* head, std::span<const uint8_t>* payload) {
    if (datagram.size() < kTspHeadSize) return false;
    const uint8_t* bytes = datagram.data();
    head->magic = readLe16(bytes);
    head->length = readLe16(bytes + 2);
    head->type = readLe16(bytes + 4);
    head->payloadCrc = readLe16(bytes + 6);
    head->reserved = readLe16(bytes + 8);
    head->headCrc = readLe16(bytes + 10);
    // Bytes beyond length are ignored, and the payload span points into the datagram, so it is
    // valid only as long as the datagram is.
    if (datagram.size() - kTspHeadSize < head->length) return false;
    *payload = datagram.subspan(kTspHeadSize, head->length);
    return true;
}

bool readTspUmpPayload(std::span<const uint8_t> plain, st_tsp_ump_payload* prefix, std::span<const uint8_t>* ump) {
    if (plain.size() < kTspUmpPrefixSize) return false;
    prefix->token = readLe32(plain.data());
    prefix->len = readLe16(plain.data() + 4);
    // A zero length is rejected so that at least one packet byte exists for the magic check.
    if (prefix->len == 0 || plain.size() - kTspUmpPrefixSize < prefix->len) return false;
    if (plain[kTspUmpPrefixSize] != kUmpMagic) return false;
    *ump = plain.subspan(kTspUmpPrefixSize, prefix->len);
    return true;
}

bool readUmpHead(std::span<const uint8_t> ump, st_ump_head* head) {
    if (ump.size() < kUmpHeadSize) return false;
    const uint8_t* bytes = ump.data();
    head->magic = bytes[0];
    head->command = readLe16(bytes + 12);
    head->pload_len = readLe16(bytes + 14);
    head->payloadCrc = readLe16(bytes + 16);
    // Bytes 1 to 11 are skipped, and magic is copied but not compared.
    head->sequence = readLe32(bytes + 18);
    head->headCrc = readLe16(bytes + 22);
    return true;
}
