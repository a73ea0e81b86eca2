/*
 * Checks the device wire codecs byte for byte: the two CRC-16 routines, the tag-length-value
 * writers and reader, the TSP frame builder and reader, and the UMP header and data-frame builder
 * that nests a token prefix, a UMP header and its payload inside one TSP frame. Several builder
 * tests first fill their output buffers with a 0xEE sentinel, so both stray writes and bytes left
 * unwritten show up. Readers get frames laid out as the builders make them, then cut or altered
 * copies, to show which lengths and fields they refuse. The encrypting path prints to stdout, and
 * the tests capture that output either to check it or to keep the log quiet.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters as raw bytes with no terminating NUL, so an empty string gives an empty
// buffer.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------- CRC

struct CrcCase {
    const char* name;
    std::string data;
    uint16_t header;  // CCITT-FALSE
    // Result of calc_crc16_loop from 0xFFFF with the final complement; for the empty input that is
    // 0xFFFF inverted, 0x0000, while ap_crc16 returns its start value 0xFFFF unchanged.
    uint16_t chunk;
};

TEST(DeviceCrc, CheckValues) {
    const CrcCase cases[] = {
        {"digits", "123456789", 0x29B1, 0x906E},
        {"empty", "", 0xFFFF, 0x0000},
        {"one letter", "A", 0xB915, 0xA3F5},
    };
    for (const CrcCase& c : cases) {
        Bytes data = bytesOf(c.data);
        EXPECT_EQ(ap_crc16(data.data(), data.size()), c.header) << c.name;
        // The last argument asks for the final complement; the next test shows the value before it
        // is applied.
        EXPECT_EQ(calc_crc16_loop(0xFFFF, data.data(), data.size(), true), c.chunk) << c.name;
    }
}

TEST(DeviceCrc, ChunkCrcContinuesFromTheRunningValue) {
    Bytes data = bytesOf("123456789");
    // The digits are fed as 4 + 5 bytes with no complement, and the running value carries over
    // between calls, so the pieces end where a single call would.
    uint16_t running = calc_crc16_loop(0xFFFF, data.data(), 4, false);
    running = calc_crc16_loop(running, data.data() + 4, 5, false);
    EXPECT_EQ(running, 0x6F91);  // not yet complemented
    // A zero-length call with the flag only inverts the running value: 0x6F91 ^ 0xFFFF = 0x906E,
    // the same chunk value CheckValues expects for the whole string.
    EXPECT_EQ(calc_crc16_loop(running, nullptr, 0, true), 0x906E);
}

// ---------------------------------------------------------------- TLV

TEST(TlvAppend, WritesTagLengthAndValueAtThePosition) {
    // Each writer is called at position 2 with tag 7, so bytes 0 and 1 keep the 0xEE fill; the
    // returned end is position + 2 + value size, e.g. 2 + 2 + 4 = 8 for the int32.
    struct Case {
        const char* name;
        std::size_t (*append)(uint8_t*, std::size_t, uint8_t);
        Bytes expected;
    };
    // The two wider writers differ in byte order, as the expected bytes show: 0x0102 is stored low
    // byte first and 0x01020304 high byte first.
    const Case cases[] = {
        {"int8", [](uint8_t* b, std::size_t p, uint8_t t) { return appendInt8Tlv(b, p, t, 0xAB); },
         {0xEE, 0xEE, 0x07, 0x01, 0xAB}},
        {"int16 little-endian", [](uint8_t* b, std::size_t p, uint8_t t) { return appendInt16Tlv(b, p, t, 0x0102); },
         {0xEE, 0xEE, 0x07, 0x02, 0x02, 0x01}},
        {"int32 big-endian",
         [](uint8_t* b, std::size_t p, uint8_t t) { return appendInt32Tlv(b, p, t, 0x01020304); },
         {0xEE, 0xEE, 0x07, 0x04, 0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 16> buf;
        buf.fill(0xEE);
        std::size_t end = c.append(buf.data(), 2, 7);
        ASSERT_EQ(end, c.expected.size()) << c.name;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + end), c.expected) << c.name;
        // The byte just past the returned end must still be the fill, so a writer never writes
        // beyond the end it reports.
        EXPECT_EQ(buf[end], 0xEE) << c.name;
    }
}

// One read entry as its tag plus exactly the value bytes, which may include NULs; the defaulted ==
// and the << below let EXPECT_EQ compare and print vectors of them.
struct Entry {
    int tag;
    std::string value;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& entry) {
    return os << "{tag " << entry.tag << ", \"" << entry.value << "\"}";
}

struct PopCase {
    const char* name;
    Bytes list;
    std::vector<Entry> entries;  // the entries read while the result is positive
    std::size_t endPos;          // position once the loop stops
};

TEST(TlvPop, ReadsAListUntilItEnds) {
    // Traces: in the first list, {1,2,'A',0} and {5,3,'B','C',0} end at 9; in the truncated one,
    // tag 5 claims 4 bytes with only 2 left, so reading stops at 3; a tag-0 entry is consumed
    // (position 6) but returns 0, hiding the entry after it; after an empty tag-2 entry a lone
    // byte is too short, so the position stays at 2.
    const PopCase cases[] = {
        {"two entries then the end", {0x01, 0x02, 0x41, 0x00, 0x05, 0x03, 0x42, 0x43, 0x00},
         {{1, std::string("A\0", 2)}, {5, std::string("BC\0", 3)}}, 9},
        {"truncated last entry", {0x01, 0x01, 0x41, 0x05, 0x04, 0x42, 0x43}, {{1, "A"}}, 3},
        {"tag 0 entry ends the list", {0x02, 0x01, 0x58, 0x00, 0x01, 0x59, 0x03, 0x01, 0x5A}, {{2, "X"}}, 6},
        {"one byte left", {0x02, 0x00, 0x07}, {{2, ""}}, 2},
        {"empty", {}, {}, 0},
    };
    for (const PopCase& c : cases) {
        std::size_t pos = 0;
        uint8_t tagAndLength[2];
        char value[kTlvValueBufferSize];
        std::vector<Entry> read;
        int tag;
        // popTlvValue returns the tag and moves pos past the entry while it can read one, and
        // returns 0 otherwise, so a loop on > 0 walks the list.
        while ((tag = popTlvValue(c.list.data(), c.list.size(), &pos, tagAndLength, value)) > 0) {
            EXPECT_EQ(tagAndLength[0], tag) << c.name;
            read.push_back({tag, std::string(value, tagAndLength[1])});
            // The value is copied with a NUL after the stated length, even when the value itself
            // already holds NULs.
            EXPECT_EQ(value[tagAndLength[1]], '\0') << c.name;
        }
        EXPECT_EQ(read, c.entries) << c.name;
        EXPECT_EQ(pos, c.endPos) << c.name;
    }
}

TEST(TlvPop, FailureLeavesThePositionAndZeroesTagAndLength) {
    const Bytes list = {0x01, 0x01, 0x41, 0x05, 0x04, 0x42};
    std::size_t pos = 3;
    uint8_t tagAndLength[2] = {0xEE, 0xEE};
    char value[kTlvValueBufferSize];
    // Position 3 points at tag 5 with length 4 but only two bytes follow; the failed read leaves
    // pos where it was and overwrites the 0xEE in tag and length with 0.
    EXPECT_EQ(popTlvValue(list.data(), list.size(), &pos, tagAndLength, value), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(tagAndLength[0], 0);
    EXPECT_EQ(tagAndLength[1], 0);
}

// A length byte of 0xFF gives the largest value, 255 bytes; with its NUL the test holds that it
// fills a kTlvValueBufferSize buffer, allocated at exactly that size so an address sanitizer would
// flag a write past it, and the position ends at 2 + 255 = 257.
TEST(TlvPop, LongestValueFillsTheBufferWithItsNul) {
    Bytes list = {0x09, 0xFF};
    list.resize(2 + 255, 'v');
    std::size_t pos = 0;
    uint8_t tagAndLength[2];
    auto value = std::make_unique<char[]>(kTlvValueBufferSize);  // exact size for the sanitizer
    EXPECT_EQ(popTlvValue(list.data(), list.size(), &pos, tagAndLength, value.get()), 9);
    EXPECT_EQ(tagAndLength[1], 255);
    EXPECT_EQ(std::string(value.get()), std::string(255, 'v'));
    EXPECT_EQ(pos, 257u);
}

// ---------------------------------------------------------------- TSP frames

// "AB" as a type-352 frame.
const Bytes kClearFrame = {0xAE, 0x31, 0x02, 0x00, 0x60, 0x01, 0x74, 0x4B, 0x00, 0x00, 0xE2, 0x05, 0x41, 0x42};

// Key bytes 0x30, 0x31, … with the length set to kSessionKeySize, unlike a default-constructed
// UmpSessionKeys, which the cases below use for data sent before the handshake.
std::unique_ptr<UmpSessionKeys> keysWithSessionKey() {
    auto keys = std::make_unique<UmpSessionKeys>();
    for (std::size_t i = 0; i < kSessionKeySize; ++i) keys->sessionKey[i] = static_cast<uint8_t>(0x30 + i);
    keys->sessionKeyLen = kSessionKeySize;
    return keys;
}

TEST(TspFrame, ClearFrameIsByteExact) {
    const uint8_t payload[] = {'A', 'B'};
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    // A clear frame is the 12-byte header followed by the payload as it is, so two payload bytes
    // give 14; the 0xEE fill means each of those 14 bytes must actually be written.
    ASSERT_EQ(build_tsp_body(out, sizeof out, payload, sizeof payload, TSP_TEST_OPER, nullptr), 14u);
    EXPECT_EQ(Bytes(out, out + 14), kClearFrame);
}

// Only TSP_UMP_DATA with keys holding a session key is encrypted: a handshake stays clear even
// with a key, and data goes in clear with null keys or keys that have no session key yet.
TEST(TspFrame, OnlyDataFramesWithASessionKeyAreEncrypted) {
    auto withKey = keysWithSessionKey();
    auto withoutKey = std::make_unique<UmpSessionKeys>();
    struct Case {
        const char* name;
        uint16_t type;
        const UmpSessionKeys* keys;
        bool encrypted;
    };
    const Case cases[] = {
        {"handshake with a session key", TSP_HANDSHAKE, withKey.get(), false},
        {"data before the handshake", TSP_UMP_DATA, withoutKey.get(), false},
        {"data without keys", TSP_UMP_DATA, nullptr, false},
        {"data with a session key", TSP_UMP_DATA, withKey.get(), true},
    };
    const uint8_t payload[] = {'A', 'B'};
    for (const Case& c : cases) {
        uint8_t out[64];
        testing::internal::CaptureStdout();
        std::size_t length = build_tsp_body(out, sizeof out, payload, sizeof payload, c.type, c.keys);
        std::string console = testing::internal::GetCapturedStdout();
        if (c.encrypted) {
            EXPECT_EQ(console, "send  encrypted tsp data\n") << c.name;
            // Encrypted, the two payload bytes grow by 28 to 30, the value the length field at
            // offset 2 records, so the frame is 12 + 30 = 42 bytes.
            ASSERT_EQ(length, 12u + 2 + 28) << c.name;
            EXPECT_EQ(readLe16(out + 2), 30) << c.name;
            uint8_t plain[3];
            int plainLength = -1;
            // Decrypting the 30 bytes after the header with the same session key must give back
            // exactly "AB".
            ASSERT_EQ(aesGcmDecrypt(out + 12, 30, c.keys->sessionKey, kSessionKeySize, plain, &plainLength), 0);
            EXPECT_EQ(Bytes(plain, plain + plainLength), Bytes({'A', 'B'})) << c.name;
        } else {
            EXPECT_EQ(console, "") << c.name;
            ASSERT_EQ(length, 14u) << c.name;
            EXPECT_EQ(Bytes(out + 12, out + 14), Bytes({'A', 'B'})) << c.name;
        }
        // Checked on both paths: the type at offset 4, zero bytes at 8 and 9, at offset 6 the CRC
        // of everything after the header (the ciphertext when encrypted), and at offset 10 the CRC
        // of the first ten header bytes.
        EXPECT_EQ(readLe16(out + 4), c.type) << c.name;
        EXPECT_EQ(out[8], 0) << c.name;
        EXPECT_EQ(out[9], 0) << c.name;
        EXPECT_EQ(readLe16(out + 6), ap_crc16(out + 12, length - 12)) << c.name;
        EXPECT_EQ(readLe16(out + 10), ap_crc16(out, 10)) << c.name;
    }
}

TEST(TspFrame, NoFrameWithoutRoom) {
    const uint8_t payload[] = {'A', 'B'};
    auto keys = keysWithSessionKey();
    uint8_t out[64];
    // The builder returns 0 instead of a partial frame: 13 bytes cannot hold 12 + 2, 11 cannot
    // hold even the bare header, 41 is one short of the 42 an encrypted two-byte payload needs,
    // and a 65536-byte payload fits the buffer but not a length field whose largest value is
    // 65535.
    EXPECT_EQ(build_tsp_body(out, 13, payload, sizeof payload, TSP_TEST_OPER, nullptr), 0u);
    EXPECT_EQ(build_tsp_body(out, 11, nullptr, 0, TSP_TEST_OPER, nullptr), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_tsp_body(out, 12 + 2 + 27, payload, sizeof payload, TSP_UMP_DATA, keys.get()), 0u);
    // The captured text is discarded; capturing it only keeps the encryption message out of the
    // test output.
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> large(0x10000);
    std::vector<uint8_t> big(0x10000 + 12);
    EXPECT_EQ(build_tsp_body(big.data(), big.size(), large.data(), large.size(), TSP_TEST_OPER, nullptr), 0u)
        << "the length field holds 16 bits";
}

TEST(TspFrame, FailedEncryptionGivesNoFrame) {
    auto keys = keysWithSessionKey();
    // Five bytes is no AES key length, so encryption fails; the builder prints the error number
    // and returns 0 rather than sending the payload in clear.
    keys->sessionKeyLen = 5;  // not an AES key size
    const uint8_t payload[] = {'A', 'B'};
    uint8_t out[64];
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_tsp_body(out, sizeof out, payload, sizeof payload, TSP_UMP_DATA, keys.get()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send  encrypted tsp data\naesGcmEncrypt error no:-6112\n");
}

// readTspFrame fills the header fields and points the payload span into the datagram itself, 12
// bytes in and head.length long, so the extra trailing byte is left out and no copy is made.
TEST(TspFrame, ReadFindsThePayload) {
    Bytes datagram = kClearFrame;
    datagram.push_back(0x99);  // trailing bytes are not payload
    st_tsp_head head{};
    std::span<const uint8_t> payload;
    ASSERT_TRUE(readTspFrame(datagram, &head, &payload));
    EXPECT_EQ(head.magic, kTspMagic);
    EXPECT_EQ(head.length, 2);
    EXPECT_EQ(head.type, TSP_TEST_OPER);
    EXPECT_EQ(head.payloadCrc, 0x4B74);
    EXPECT_EQ(head.reserved, 0);
    EXPECT_EQ(head.headCrc, 0x05E2);
    EXPECT_EQ(payload.data(), datagram.data() + 12);
    EXPECT_EQ(payload.size(), 2u);
}

TEST(TspFrame, ReadDropsShortDatagrams) {
    // A header whose length field claims 100 payload bytes, with its CRC fields left zero.
    Bytes header = {0xAE, 0x31, 100, 0x00, 0xC5, 0x08, 0, 0, 0, 0, 0, 0};
    Bytes fiftyOfHundred = header;
    fiftyOfHundred.resize(12 + 50);
    Bytes emptyPayload = header;
    emptyPayload[2] = 0;
    // Refused: fewer than 12 bytes, or fewer payload bytes than the length field claims; a bare
    // 12-byte header is accepted when that field is 0.
    const struct {
        const char* name;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"11 bytes", Bytes(header.begin(), header.begin() + 11), false},
        {"length 100 with 50 present", fiftyOfHundred, false},
        {"nothing", {}, false},
        {"header only, length 0", emptyPayload, true},
    };
    for (const auto& c : cases) {
        st_tsp_head head{};
        std::span<const uint8_t> payload;
        EXPECT_EQ(readTspFrame(c.datagram, &head, &payload), c.accepted) << c.name;
    }
}

// ---------------------------------------------------------------- UMP packets

const Bytes kGetPropPayload = {0x01, 0x05, 0x00, 0x00, 0x00};
// Command 4, sequence 1000, the payload above.
const Bytes kUmpHead = {0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                        0x04, 0x00, 0x05, 0x00, 0x18, 0x07, 0xE8, 0x03, 0x00, 0x00, 0x2E, 0x05};

TEST(UmpHead, IsByteExact) {
    uint8_t packet[64];
    std::memset(packet, 0xEE, sizeof packet);
    std::memcpy(packet + 24, kGetPropPayload.data(), kGetPropPayload.size());
    // fille_ump_head writes the 24-byte header in front of the payload at packet + 24 and returns
    // the packet length, header plus payload, 24 + 5 = 29.
    EXPECT_EQ(fille_ump_head(packet, UMP_GET_PROP, 1000, packet + 24, 5), 29u);
    EXPECT_EQ(Bytes(packet, packet + 24), kUmpHead);
}

TEST(UmpHead, EmptyPayload) {
    uint8_t packet[24];
    // With no payload the pointer may be null, and the result is the header alone, 24 bytes.
    EXPECT_EQ(fille_ump_head(packet, UMP_UPGRADE, 0, nullptr, 0), 24u);
    EXPECT_EQ(Bytes(packet, packet + 24), Bytes({0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                                0x0A, 0x11, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA}));
}

// Clear frame layers: the 12-byte TSP header, a 6-byte prefix with the token stored low byte first
// (0x11223344 as 44 33 22 11) and the UMP length 29, then the 24-byte UMP header and 5-byte
// payload; the TSP length counts all that follows its header, 6 + 24 + 5 = 35, for 47 bytes in
// all.
TEST(UmpDataFrame, WithoutSessionKeyGoesInClear) {
    Bytes expected = {0xAE, 0x31, 0x23, 0x00, 0xC5, 0x08, 0xBB, 0xDA, 0x00, 0x00, 0x4F, 0x1B,  // TSP header
                      0x44, 0x33, 0x22, 0x11, 0x1D, 0x00};                                    // token, len 29
    expected.insert(expected.end(), kUmpHead.begin(), kUmpHead.end());
    expected.insert(expected.end(), kGetPropPayload.begin(), kGetPropPayload.end());
    auto keys = std::make_unique<UmpSessionKeys>();
    uint8_t out[128];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(buildUmpDataFrame(out, sizeof out, keys.get(), 0x11223344, UMP_GET_PROP, 1000, kGetPropPayload.data(),
                                kGetPropPayload.size()),
              expected.size());
    EXPECT_EQ(Bytes(out, out + expected.size()), expected);
}

TEST(UmpDataFrame, WithSessionKeyEncryptsPrefixHeaderAndPayload) {
    auto keys = keysWithSessionKey();
    uint8_t out[128];
    testing::internal::CaptureStdout();
    std::size_t length = buildUmpDataFrame(out, sizeof out, keys.get(), 0x11223344, UMP_GET_PROP, 1000,
                                           kGetPropPayload.data(), kGetPropPayload.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "send  encrypted tsp data\n");
    // With a session key, the prefix, UMP header and payload, 35 bytes together, are encrypted as
    // one block and grow by 28 to 63, the value now in the length field; the frame is 12 + 63 = 75
    // bytes.
    ASSERT_EQ(length, 12u + 28 + 35);
    EXPECT_EQ(Bytes(out, out + 6), Bytes({0xAE, 0x31, 63, 0x00, 0xC5, 0x08}));

    st_tsp_head head{};
    std::span<const uint8_t> blob;
    // readTspFrame finds the ciphertext, which decrypts to the same 35 bytes a clear frame carries
    // after its header.
    ASSERT_TRUE(readTspFrame(std::span<const uint8_t>(out, length), &head, &blob));
    uint8_t plain[64];
    int plainLength = 0;
    ASSERT_EQ(aesGcmDecrypt(blob.data(), blob.size(), keys->sessionKey, kSessionKeySize, plain, &plainLength), 0);
    Bytes expected = {0x44, 0x33, 0x22, 0x11, 0x1D, 0x00};
    expected.insert(expected.end(), kUmpHead.begin(), kUmpHead.end());
    expected.insert(expected.end(), kGetPropPayload.begin(), kGetPropPayload.end());
    EXPECT_EQ(Bytes(plain, plain + plainLength), expected);
}

TEST(UmpDataFrame, NoFrameWithoutRoom) {
    auto clear = std::make_unique<UmpSessionKeys>();
    auto encrypted = keysWithSessionKey();
    uint8_t out[128];
    // Room needed is 12 + 6 + 24 + 5 = 47 in clear, one more than the 46 offered, and 47 + 28 = 75
    // encrypted, one more than the 74 offered; both calls give 0, not a cut frame.
    EXPECT_EQ(buildUmpDataFrame(out, 12 + 30 + 4, clear.get(), 1, UMP_GET_PROP, 1, kGetPropPayload.data(), 5), 0u);
    EXPECT_EQ(buildUmpDataFrame(out, 12 + 30 + 5 + 27, encrypted.get(), 1, UMP_GET_PROP, 1, kGetPropPayload.data(), 5),
              0u);
}

// Unwraps a clear frame layer by layer: readTspFrame yields the TSP payload, readTspUmpPayload
// splits it into the prefix and the UMP packet of prefix.len bytes, and readUmpHead decodes the
// header, whose payload CRC covers the 5 payload bytes and whose head CRC covers the 22 header
// bytes before it.
TEST(UmpDataFrame, ReadsBackThroughEveryLayer) {
    auto keys = std::make_unique<UmpSessionKeys>();
    uint8_t out[128];
    std::size_t length = buildUmpDataFrame(out, sizeof out, keys.get(), 0xCAFEF00D, UMP_SET_PROP, 0x01020304,
                                           kGetPropPayload.data(), kGetPropPayload.size());
    st_tsp_head tsp{};
    std::span<const uint8_t> plain;
    ASSERT_TRUE(readTspFrame(std::span<const uint8_t>(out, length), &tsp, &plain));
    st_tsp_ump_payload prefix{};
    std::span<const uint8_t> ump;
    ASSERT_TRUE(readTspUmpPayload(plain, &prefix, &ump));
    EXPECT_EQ(prefix.token, 0xCAFEF00Du);
    EXPECT_EQ(prefix.len, 29);
    st_ump_head head{};
    ASSERT_TRUE(readUmpHead(ump, &head));
    EXPECT_EQ(head.magic, 'S');
    EXPECT_EQ(head.command, UMP_SET_PROP);
    EXPECT_EQ(head.pload_len, 5);
    EXPECT_EQ(head.payloadCrc, ap_crc16(kGetPropPayload.data(), 5));
    EXPECT_EQ(head.sequence, 0x01020304u);
    EXPECT_EQ(head.headCrc, ap_crc16(ump.data(), 22));
}

TEST(UmpDataFrame, ReadRejectsShortOrForeignPackets) {
    // A prefix with length 24 followed by the bare UMP header, 30 bytes in all; each variant
    // breaks one rule: the byte after the prefix must be 'S', the length must be nonzero and fit
    // in what follows, and all six prefix bytes must be present.
    Bytes good = {0x44, 0x33, 0x22, 0x11, 0x18, 0x00};
    good.insert(good.end(), kUmpHead.begin(), kUmpHead.end());
    Bytes notS = good;
    notS[6] = 'T';
    Bytes lenTooLong = good;
    lenTooLong[4] = 0x19;
    Bytes lenZero = good;
    lenZero[4] = 0;
    const struct {
        const char* name;
        Bytes plain;
        bool accepted;
    } cases[] = {
        {"good", good, true},
        {"no 'S'", notS, false},
        {"len past the end", lenTooLong, false},
        {"len 0", lenZero, false},
        {"prefix cut", Bytes(good.begin(), good.begin() + 5), false},
    };
    for (const auto& c : cases) {
        st_tsp_ump_payload prefix{};
        std::span<const uint8_t> ump;
        EXPECT_EQ(readTspUmpPayload(c.plain, &prefix, &ump), c.accepted) << c.name;
        if (c.accepted) {
            // On success the UMP span starts right after the 6-byte prefix and is exactly
            // prefix.len bytes, here 24.
            EXPECT_EQ(ump.data(), c.plain.data() + 6) << c.name;
            EXPECT_EQ(ump.size(), 24u) << c.name;
        }
    }
    st_ump_head head{};
    // readUmpHead needs the full 24-byte header and refuses a buffer one byte short.
    EXPECT_FALSE(readUmpHead(std::span<const uint8_t>(kUmpHead.data(), 23), &head));
}

}  // namespace
