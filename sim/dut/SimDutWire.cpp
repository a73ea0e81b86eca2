/*
 * Checks the TSP frames and UMP packets the simulated device receives, and builds the ones it
 * sends. checkTspFrame and checkUmpPacket read little-endian header fields and compare magic,
 * reserved bytes, CRCs and lengths. They append one text per problem and still return a view
 * whenever the payload can be located. The builders layer on each other: umpDataFrame lays out the
 * prefix and UMP packet, encryptedFrame seals it with AES-GCM, and clearFrame adds the TSP header
 * through build_tsp_body. spoilTspCrc and UmpCrcSpoil make one chosen CRC wrong.
 */
#include "SimDutWire.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

// Output is capped at 511 characters. vsnprintf returns the length it wanted, so n = 600 keeps the
// 511-byte truncated prefix, and a negative n (encoding error) gives an empty string.
std::string textf(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return {};
    return std::string(text, std::min(static_cast<std::size_t>(n), sizeof text - 1));
}

std::optional<TspView> checkTspFrame(std::span<const uint8_t> datagram, Problems& problems) {
    if (datagram.size() < kTspHeadSize) {
        problems.push_back(textf("datagram of %zu bytes is shorter than a TSP header", datagram.size()));
        return std::nullopt;
    }
    const uint8_t* d = datagram.data();
    // Header words at offsets 0, 2, 4, 6, 8 and 10: magic, payload length, type, payload CRC,
    // reserved and header CRC.
    uint16_t magic = readLe16(d), length = readLe16(d + 2), type = readLe16(d + 4);
    uint16_t payloadCrc = readLe16(d + 6), reserved = readLe16(d + 8), headCrc = readLe16(d + 10);
    if (magic != kTspMagic) problems.push_back(textf("TSP magic 0x%04x, expected 0x%04x", magic, kTspMagic));
    if (reserved != 0) problems.push_back(textf("TSP reserved bytes 0x%04x, expected 0 (type %u)", reserved, type));
    // The header CRC covers the ten bytes before it.
    uint16_t expectHead = ap_crc16(d, 10);
    if (headCrc != expectHead)
        problems.push_back(textf("TSP header CRC 0x%04x, expected 0x%04x (type %u)", headCrc, expectHead, type));
    std::size_t available = datagram.size() - kTspHeadSize;
    // Only a length that overruns the data is fatal. For example, with 8 payload bytes received,
    // length 10 returns nullopt, while length 6 reports 2 trailing bytes and uses the first 6.
    if (length > available) {
        problems.push_back(
            textf("TSP length %u runs past the %zu payload bytes received (type %u)", length, available, type));
        return std::nullopt;
    }
    if (length < available)
        problems.push_back(textf("%zu bytes trail the TSP payload (type %u)", available - length, type));
    TspView view{type, datagram.subspan(kTspHeadSize, length)};
    // The payload CRC covers just the bytes that length selects, never the trailing ones.
    uint16_t expectPayload = ap_crc16(view.payload.data(), view.payload.size());
    if (payloadCrc != expectPayload)
        problems.push_back(textf("TSP payload CRC 0x%04x, expected 0x%04x (type %u)", payloadCrc, expectPayload, type));
    return view;
}

std::optional<UmpView> checkUmpPacket(std::span<const uint8_t> ump, Problems& problems) {
    if (ump.size() < kUmpHeadSize) {
        problems.push_back(textf("UMP packet of %zu bytes is shorter than its header", ump.size()));
        return std::nullopt;
    }
    const uint8_t* h = ump.data();
    UmpView view;
    view.command = readLe16(h + 12);
    view.sequence = readLe32(h + 18);
    // UMP fields: command at 12, pload_len at 14, payload CRC at 16, sequence at 18 and header CRC
    // at 22, which covers bytes 0 to 21.
    uint16_t ploadLen = readLe16(h + 14), payloadCrc = readLe16(h + 16), headCrc = readLe16(h + 22);
    if (h[0] != kUmpMagic) problems.push_back(textf("UMP magic 0x%02x, expected 0x%02x", h[0], kUmpMagic));
    if (h[1] != 0x00) problems.push_back(textf("UMP header byte 1 is 0x%02x, expected 0x00", h[1]));
    // subspan(2, 9) is bytes 2 through 10.
    if (!allZero(ump.subspan(2, 9))) problems.push_back("UMP reserved bytes 2 to 10 are not all 0");
    if (h[11] != 0x05) problems.push_back(textf("UMP header byte 11 is 0x%02x, expected 0x05", h[11]));
    uint16_t expectHead = ap_crc16(h, 22);
    if (headCrc != expectHead)
        problems.push_back(
            textf("UMP header CRC 0x%04x, expected 0x%04x (command 0x%04x)", headCrc, expectHead, view.command));
    std::size_t available = ump.size() - kUmpHeadSize;
    if (ploadLen != available)
        problems.push_back(textf("UMP pload_len %u, but %zu payload bytes follow (command 0x%04x)", ploadLen, available,
                                 view.command));
    // A pload_len mismatch is only reported; the payload is clamped to what arrived, so pload_len
    // 40 with 30 bytes gives a 30-byte view.
    view.payload = ump.subspan(kUmpHeadSize, std::min<std::size_t>(ploadLen, available));
    uint16_t expectPayload = ap_crc16(view.payload.data(), view.payload.size());
    if (payloadCrc != expectPayload)
        problems.push_back(
            textf("UMP payload CRC 0x%04x, expected 0x%04x (command 0x%04x)", payloadCrc, expectPayload, view.command));
    return view;
}

Frame clearFrame(uint16_t type, std::span<const uint8_t> payload) {
    // The frame starts at the datagram limit and is shrunk to the byte count build_tsp_body
    // reports.
    Frame out(kDeviceDatagramMax);
    std::size_t n = build_tsp_body(out.data(), out.size(), payload.data(), payload.size(), type, nullptr);
    out.resize(n);
    return out;
}

Frame encryptedFrame(uint16_t type, const UmpSessionKeys& keys, std::span<const uint8_t> plain) {
    // Refuses when there is no session key or when the sealed blob plus TSP header would exceed
    // the datagram limit.
    if (keys.sessionKeyLen <= 0 || plain.size() + kGcmOverhead + kTspHeadSize > kDeviceDatagramMax) return {};
    Frame blob(plain.size() + kGcmOverhead);
    int blobLength = 0;
    if (aesGcmEncrypt(plain.data(), plain.size(), keys.sessionKey, static_cast<std::size_t>(keys.sessionKeyLen),
                      blob.data(), &blobLength) != 0)
        return {};
    // The encrypted length is clamped to the buffer before resizing.
    blob.resize(static_cast<std::size_t>(std::clamp(blobLength, 0, static_cast<int>(blob.size()))));
    return clearFrame(type, blob);
}

Frame umpDataFrame(const UmpSessionKeys& keys, uint32_t token, uint16_t command, uint32_t sequence,
                   std::span<const uint8_t> payload, UmpCrcSpoil spoil) {
    // A coarse guard for the layout below; encryptedFrame applies the exact size limit.
    if (payload.size() > kDeviceDatagramMax) return {};
    // Laid out and encrypted here rather than by buildUmpDataFrame, which
    // prints an engine console line for every frame.
    Frame plain(kTspUmpPrefixSize + kUmpHeadSize + payload.size(), 0);
    // The prefix comes first: the token at byte 0 and the UMP packet's length at byte 4, both
    // written after the packet is laid out.
    uint8_t* ump = plain.data() + kTspUmpPrefixSize;
    if (!payload.empty()) std::memcpy(ump + kUmpHeadSize, payload.data(), payload.size());
    // fille_ump_head fills the header for the payload already copied behind it and returns the
    // packet length stored in the prefix.
    std::size_t umpLength =
        fille_ump_head(ump, command, sequence, ump + kUmpHeadSize, static_cast<uint16_t>(payload.size()));
    // For kPayload, the low byte of the payload CRC is flipped and the header CRC recomputed, so
    // only the payload CRC is wrong. For kHead, just the header CRC's low byte is flipped.
    if (spoil == UmpCrcSpoil::kPayload) {
        ump[16] ^= 0xFF;
        writeLe16(ump + 22, ap_crc16(ump, 22));
    } else if (spoil == UmpCrcSpoil::kHead) {
        ump[22] ^= 0xFF;
    }
    writeLe32(plain.data(), token);
    writeLe16(plain.data() + 4, static_cast<uint16_t>(umpLength));
    return encryptedFrame(TSP_UMP_DATA, keys, plain);
}

void spoilTspCrc(Frame& frame, bool head) {
    if (frame.size() < kTspHeadSize) return;
    if (head) {
        frame[10] ^= 0xFF;
        return;
    }
    // Flips the payload CRC's low byte, then recomputes the header CRC over the first ten bytes so
    // the header still checks.
    frame[6] ^= 0xFF;
    writeLe16(frame.data() + 10, ap_crc16(frame.data(), 10));
}

Frame textReplyFrame(uint16_t type, uint32_t sequence, std::string_view text) {
    Frame payload;
    appendLe32(payload, sequence);
    // The text is cut to 65535 bytes so its length fits the u16 field.
    std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
    appendLe16(payload, static_cast<uint16_t>(n));
    payload.insert(payload.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return clearFrame(type, payload);
}

std::string fieldText(std::span<const uint8_t> bytes) {
    // With no NUL, the whole span becomes the text.
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

bool isTerminated(std::span<const uint8_t> bytes) {
    return std::find(bytes.begin(), bytes.end(), 0) != bytes.end();
}

void putText(Frame& out, std::size_t offset, std::size_t size, const std::string& text) {
    // A field that runs past the frame, or has size zero, writes nothing. Otherwise at most size -
    // 1 bytes are copied and no terminator is written, so the field's remaining bytes keep their
    // prior contents.
    if (offset + size > out.size() || size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out.data() + offset, text.data(), n);
}

void appendLe16(Frame& out, uint16_t value) {
    // Low byte first, which is little-endian.
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void appendLe32(Frame& out, uint32_t value) {
    appendLe16(out, static_cast<uint16_t>(value));
    appendLe16(out, static_cast<uint16_t>(value >> 16));
}

bool allZero(std::span<const uint8_t> bytes) {
    // An empty span counts as all zero.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}
