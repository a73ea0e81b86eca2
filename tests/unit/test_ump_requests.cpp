/*
 * Checks the exact bytes of every request the UMP client sends, by aiming a table entry at a plain
 * UDP socket on loopback and reading back what arrives. Clear requests travel as TSP frames, whose
 * header frame() verifies field by field. UMP requests are also AES-GCM encrypted with the session
 * key the fixture installs. umpRequest() decrypts them, and parsePlain checks the token prefix and
 * the UMP header. Each table-driven case resets the client's sequence so expected payloads can
 * embed kFirstSeq, and each case ends by asserting that no second datagram followed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "device/UmpManager.h"
#include "device/UmpRequests.h"
#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

namespace {


// Concatenates the parts in order, so expected payloads can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// `s` padded with zeros to `size` bytes.
Bytes field(const std::string& s, std::size_t size) {
    // resize both pads with zeros and truncates, so a longer string is cut to its first size
    // bytes.
    Bytes b = text(s);
    b.resize(size, 0);
    return b;
}

// The little-endian sequence bytes that a request carries when it is built right after client->seq
// is reset.
const Bytes kFirstSeq = le32(kFirstClientSeq);
// An arbitrary but recognisable value; parsePlain reads it back from the first four plaintext
// bytes to show the client's token is used.
constexpr uint32_t kToken = 0xA1B2C3D4;

// Fields decoded from one decrypted UMP request; sequence is the one in the UMP header.
struct UmpRequest {
    uint32_t token = 0;
    uint16_t command = 0;
    uint32_t sequence = 0;
    Bytes payload;
};

// A client on a manager socket whose requests go to a fake device on
// loopback; the test knows the session key and token.
class UmpRequestsTest : public ::testing::Test {
protected:
    // No hooks are given, since these tests only watch outgoing datagrams.
    void SetUp() override {
        manager = std::make_unique<UmpManager>();
        initUmpManager(manager.get(), "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(manager->sock.valid());

        // The device socket gets an ephemeral loopback port, which is read back so the client's
        // peer can be aimed at it.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        device.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(device.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        sockaddr_in deviceAddr{};
        socklen_t len = sizeof deviceAddr;
        ASSERT_EQ(getsockname(device.get(), reinterpret_cast<sockaddr*>(&deviceAddr), &len), 0);

        // Capturing swallows the debug line that addUmpClient prints.
        testing::internal::CaptureStdout();
        ASSERT_EQ(addUmpClient(manager.get(), htonl(INADDR_LOOPBACK), UCS_INIT), 1);
        testing::internal::GetCapturedStdout();
        client = &manager->clients[0];
        // Replacing peer sends requests to the test socket instead of port 5656.
        client->peer = deviceAddr;
        // The key bytes 1, 8, 15 and so on are arbitrary but known, so umpRequest can decrypt.
        // Together with the token, loggedIn and a ready status, they make the client count as
        // logged in without any handshake.
        for (std::size_t i = 0; i < kSessionKeySize; ++i) client->keys.sessionKey[i] = static_cast<uint8_t>(7 * i + 1);
        client->keys.sessionKeyLen = static_cast<int32_t>(kSessionKeySize);
        client->token = kToken;
        client->loggedIn = 1;
        client->status = UCS_AS_OLD_DEV;
    }

    void TearDown() override {
        for (UmpClient& c : manager->clients) freeSessionKeys(&c.keys);
    }

    // The next datagram the device received; empty when none came.
    Bytes received() { return receiveDatagram(device.get()); }

    bool quiet() { return nothingWaiting(device.get()); }

    // The next frame, with its header checked field by field.
    Frame frame() {
        // A datagram shorter than the header fails the test and yields an empty Frame, instead of
        // reading past the data.
        Bytes d = received();
        Frame f;
        EXPECT_GE(d.size(), kTspHeadSize) << "no frame";
        if (d.size() < kTspHeadSize) return f;
        // Magic sits at 0, payload length at 2, type at 4 and payload CRC at 6. Bytes 8 and 9 must
        // be zero, and a CRC of the first ten bytes sits at 10.
        f.type = readLe16(&d[4]);
        f.payload.assign(d.begin() + kTspHeadSize, d.end());
        EXPECT_EQ(readLe16(&d[0]), kTspMagic);
        EXPECT_EQ(readLe16(&d[2]), f.payload.size());
        EXPECT_EQ(readLe16(&d[6]), ap_crc16(f.payload.data(), f.payload.size()));
        EXPECT_EQ(readLe16(&d[8]), 0);
        EXPECT_EQ(readLe16(&d[10]), ap_crc16(d.data(), 10));
        return f;
    }

    // The next frame as an encrypted UMP request, decrypted with the
    // client's session key, its prefix and UMP header checked.
    UmpRequest umpRequest() {
        Frame f = frame();
        UmpRequest r;
        EXPECT_EQ(f.type, TSP_UMP_DATA);
        // The plaintext buffer is one byte longer than the ciphertext, then cut to the length that
        // decryption reports.
        Bytes plain(f.payload.size() + 1);
        int plainLength = 0;
        EXPECT_EQ(aesGcmDecrypt(f.payload.data(), f.payload.size(), client->keys.sessionKey, kSessionKeySize,
                                plain.data(), &plainLength),
                  0);
        plain.resize(static_cast<std::size_t>(plainLength));
        return parsePlain(plain);
    }

    // The plaintext starts with a kTspUmpPrefixSize prefix holding the token and the length of
    // everything after that prefix. The UMP header and the payload follow. A plaintext too short
    // for both fails the test and yields an empty request.
    static UmpRequest parsePlain(const Bytes& plain) {
        UmpRequest r;
        EXPECT_GE(plain.size(), kTspUmpPrefixSize + kUmpHeadSize);
        if (plain.size() < kTspUmpPrefixSize + kUmpHeadSize) return r;
        r.token = readLe32(&plain[0]);
        EXPECT_EQ(readLe16(&plain[4]), plain.size() - kTspUmpPrefixSize);
        const uint8_t* head = &plain[kTspUmpPrefixSize];
        r.payload.assign(plain.begin() + kTspUmpPrefixSize + kUmpHeadSize, plain.end());
        // The header opens with 'S', ten zero bytes and 0x05. The command follows at 12, payload
        // length at 14, payload CRC at 16, a little-endian sequence at 18, and a CRC of the
        // header's first 22 bytes at 22.
        Bytes expectedStart = cat({{'S'}, zeros(10), {0x05}});
        EXPECT_EQ(Bytes(head, head + 12), expectedStart);
        r.command = readLe16(head + 12);
        EXPECT_EQ(readLe16(head + 14), r.payload.size());
        EXPECT_EQ(readLe16(head + 16), ap_crc16(r.payload.data(), r.payload.size()));
        r.sequence = readLe32(head + 18);
        EXPECT_EQ(readLe16(head + 22), ap_crc16(head, 22));
        return r;
    }

    std::unique_ptr<UmpManager> manager;
    UniqueFd device;
    UmpClient* client = nullptr;
};

// One clear request: how to send it, the frame type and exact payload expected, and the console
// text it must print.
struct ClearCase {
    const char* name;
    std::function<bool(UmpClient*)> send;
    uint16_t type;
    Bytes payload;
    const char* console;
};

// Each fac-sip type fixes its data length, as the cases show. Type 17 always sends four bytes,
// taking four given bytes as they are, decimal text such as "96" as its little-endian value, and
// no data as fixed default bytes. Types 1 and 3 send zeros when given fewer bytes than their size,
// 25 keeps only the first five, and 7 and 19 send none. Type 2 sends one flag byte, zero when none
// is given, and 4 and 12 send what is given.
TEST_F(UmpRequestsTest, ClearRequestsSendTheirExactPayloads) {
    const Bytes hundred(100, 0xAB);
    Bytes ota(229);
    for (std::size_t i = 0; i < ota.size(); ++i) ota[i] = static_cast<uint8_t>(i);
    const Bytes baud = {0x80, 0x25, 0x00, 0x00};
    // Load-file sends eight zero bytes and the name in a 24-byte field, so a 30-character name
    // keeps 23 characters and a NUL. Write-file3 sends a 16-bit type, offset, length, chunk CRC
    // and total ahead of the chunk, and prints a payload of 10 plus the chunk length. Read-file3
    // sends type, offset and length, then four zero bytes.
    const Bytes nine = text("123456789");

    // Fab-oper sends the sequence, a 16-bit length that counts the NUL ("clear" gives 6), the text
    // and a NUL. Test-oper sends the sequence, the text and CR LF, with no length. Fac-sip sends
    // the sequence, a type byte, a 16-bit length and the data.
    const ClearCase cases[] = {
        {"fab-oper clear", [](UmpClient* c) { return requestClientFabOper(c, "clear"); }, TSP_FAB_OPER,
         cat({kFirstSeq, {6, 0}, text("clear"), {0}}), "send fab-oper request\n"},
        {"fab-oper empty", [](UmpClient* c) { return requestClientFabOper(c, ""); }, TSP_FAB_OPER,
         cat({kFirstSeq, {1, 0}, {0}}), "send fab-oper request\n"},
        {"test-oper test_stop", [](UmpClient* c) { return requestClientTestOper(c, "test_stop"); }, TSP_TEST_OPER,
         cat({kFirstSeq, text("test_stop"), {0x0D, 0x0A}}), ""},
        {"fac-sip 17 four bytes",
         [&](UmpClient* c) { return requestClientFacSipTest(c, 17, baud.data(), baud.size()); }, TSP_FAC_SIP_TEST,
         cat({kFirstSeq, {17, 4, 0}, baud}), "send fac_sip-test request: type=17, data_len=4\n"},
        {"fac-sip 17 decimal text",
         [](UmpClient* c) { return requestClientFacSipTest(c, 17, reinterpret_cast<const uint8_t*>("96"), 2); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {17, 4, 0}, le32(96)}), "send fac_sip-test request: type=17, data_len=4\n"},
        {"fac-sip 17 default", [](UmpClient* c) { return requestClientFacSipTest(c, 17, nullptr, 0); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {17, 4, 0}, {0x00, 0xC2, 0x01, 0x00}}),
         "send fac_sip-test request: type=17, data_len=4\n"},
        {"fac-sip 1 short data",
         [&](UmpClient* c) { return requestClientFacSipTest(c, 1, hundred.data(), hundred.size()); }, TSP_FAC_SIP_TEST,
         cat({kFirstSeq, {1, 229, 0}, zeros(229)}), "send fac_sip-test request: type=1, data_len=229\n"},
        {"fac-sip 4 full record", [&](UmpClient* c) { return requestClientFacSipTest(c, 4, ota.data(), ota.size()); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {4, 229, 0}, ota}), "send fac_sip-test request: type=4, data_len=229\n"},
        {"fac-sip 2 flag", [](UmpClient* c) { return requestClientFacSipTest(c, 2, Bytes{1}.data(), 1); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {2, 1, 0}, {1}}), "send fac_sip-test request: type=2, data_len=1\n"},
        {"fac-sip 2 no flag", [](UmpClient* c) { return requestClientFacSipTest(c, 2, nullptr, 0); }, TSP_FAC_SIP_TEST,
         cat({kFirstSeq, {2, 1, 0}, {0}}), "send fac_sip-test request: type=2, data_len=1\n"},
        {"fac-sip 3 short data", [&](UmpClient* c) { return requestClientFacSipTest(c, 3, baud.data(), 2); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {3, 4, 0}, zeros(4)}), "send fac_sip-test request: type=3, data_len=4\n"},
        {"fac-sip 25 longer data", [&](UmpClient* c) { return requestClientFacSipTest(c, 25, ota.data(), 9); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {25, 5, 0}, Bytes(ota.begin(), ota.begin() + 5)}),
         "send fac_sip-test request: type=25, data_len=5\n"},
        {"fac-sip 7 drops data", [&](UmpClient* c) { return requestClientFacSipTest(c, 7, ota.data(), 9); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {7, 0, 0}}), "send fac_sip-test request: type=7, data_len=0\n"},
        {"fac-sip 12 given bytes", [&](UmpClient* c) { return requestClientFacSipTest(c, 12, ota.data(), 3); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {12, 3, 0}, {0, 1, 2}}), "send fac_sip-test request: type=12, data_len=3\n"},
        {"fac-sip 19 no data", [](UmpClient* c) { return requestClientFacSipTest(c, 19, nullptr, 0); },
         TSP_FAC_SIP_TEST, cat({kFirstSeq, {19, 0, 0}}), "send fac_sip-test request: type=19, data_len=0\n"},
        {"load-file", [](UmpClient* c) { return requestClientLoadFile(c, "rssi.cal"); }, TSP_LOAD_FILE,
         cat({zeros(8), field("rssi.cal", 24)}), ""},
        {"load-file long name", [](UmpClient* c) { return requestClientLoadFile(c, "abcdefghijklmnopqrstuvwxyz0123"); },
         TSP_LOAD_FILE, cat({zeros(8), text("abcdefghijklmnopqrstuvw"), {0}}), ""},
        {"write-file3", [&](UmpClient* c) { return requestClientWriteFile3(c, 2, nine.data(), 9, 0x1234, 0x0300); },
         TSP_WRITE_FILE3, cat({{2, 0, 0x34, 0x12, 9, 0, 0x6E, 0x90, 0x00, 0x03}, nine}),
         "send wb_write_file3: type=2 off=4660 len=9 total=768 payload=19\n"},
        {"write-file3 empty chunk", [](UmpClient* c) { return requestClientWriteFile3(c, 5, nullptr, 0, 7, 7); },
         TSP_WRITE_FILE3, Bytes{5, 0, 7, 0, 0, 0, 0, 0, 7, 0},
         "send wb_write_file3: type=5 off=7 len=0 total=7 payload=10\n"},
        {"read-file3", [](UmpClient* c) { return requestClientReadFile3(c, 3, 0x10, 1014); }, TSP_READ_FILE3,
         Bytes{3, 0, 0x10, 0, 0xF6, 0x03, 0, 0, 0, 0}, "send wb_read_file3: type=3 off=16 len=1014 payload=10\n"},
    };
    // client->seq is reset every round so each expected payload can start with kFirstSeq. quiet()
    // then proves the request went out as a single datagram.
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        client->seq = kFirstClientSeq;
        testing::internal::CaptureStdout();
        bool sent = c.send(client);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(sent);
        Frame f = frame();
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.payload, c.payload);
        EXPECT_EQ(console, c.console);
        EXPECT_TRUE(quiet());
    }
}

// Each limit is tried at its maximum and one past it. Accepted requests grow by their fixed
// overhead: 7 bytes for fab-oper, 6 for test-oper, 7 for fac-sip and 10 for write-file3. Refused
// ones return false, print nothing and send nothing.
TEST_F(UmpRequestsTest, RequestsBeyondTheirLimitsAreRefusedSilently) {
    const std::string fabLongest(kFabOperTextMax, 'f');
    const std::string fabTooLong(kFabOperTextMax + 1, 'f');
    const std::string testLongest(kTestOperTextMax, 't');
    const std::string testTooLong(kTestOperTextMax + 1, 't');
    // Type 18 takes variable data up to kFacSipDataMax. Type 5 has a fixed 32-byte field, so
    // longer data is still sent, cut to its first 32 bytes.
    const Bytes data(kWriteFile3ChunkMax + 1, 0x5A);
    struct Case {
        const char* name;
        std::function<bool(UmpClient*)> send;
        bool sent;
        std::size_t payloadSize;
    } cases[] = {
        {"fab-oper longest", [&](UmpClient* c) { return requestClientFabOper(c, fabLongest.c_str()); }, true,
         kFabOperTextMax + 7},
        {"fab-oper too long", [&](UmpClient* c) { return requestClientFabOper(c, fabTooLong.c_str()); }, false, 0},
        {"test-oper longest", [&](UmpClient* c) { return requestClientTestOper(c, testLongest.c_str()); }, true,
         kTestOperTextMax + 6},
        {"test-oper too long", [&](UmpClient* c) { return requestClientTestOper(c, testTooLong.c_str()); }, false, 0},
        {"fac-sip longest", [&](UmpClient* c) { return requestClientFacSipTest(c, 18, data.data(), kFacSipDataMax); },
         true, kFacSipDataMax + 7},
        {"fac-sip too long",
         [&](UmpClient* c) { return requestClientFacSipTest(c, 18, data.data(), kFacSipDataMax + 1); }, false, 0},
        {"fac-sip fixed field takes its part of long data",
         [&](UmpClient* c) { return requestClientFacSipTest(c, 5, data.data(), kFacSipDataMax + 1); }, true, 32 + 7},
        {"write-file3 longest",
         [&](UmpClient* c) { return requestClientWriteFile3(c, 1, data.data(), kWriteFile3ChunkMax, 0, 4000); }, true,
         kWriteFile3ChunkMax + 10},
        {"write-file3 too long",
         [&](UmpClient* c) { return requestClientWriteFile3(c, 1, data.data(), kWriteFile3ChunkMax + 1, 0, 4000); },
         false, 0},
        {"write-file3 negative", [&](UmpClient* c) { return requestClientWriteFile3(c, 1, data.data(), -1, 0, 0); },
         false, 0},
        {"read-file3 too long", [](UmpClient* c) { return requestClientReadFile3(c, 1, 0, kReadFile3LengthMax + 1); },
         false, 0},
        {"read-file3 negative", [](UmpClient* c) { return requestClientReadFile3(c, 1, 0, -1); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->seq = kFirstClientSeq;
        testing::internal::CaptureStdout();
        bool sent = c.send(client);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sent, c.sent);
        // Only accepted requests produce a frame. For refused ones, including negative lengths,
        // the unchanged sequence shows that the counter is not consumed.
        if (c.sent) {
            EXPECT_EQ(frame().payload.size(), c.payloadSize);
        } else {
            EXPECT_EQ(console, "");
            EXPECT_EQ(client->seq, kFirstClientSeq);
        }
        EXPECT_TRUE(quiet());
    }
}

// The CRC sits at write-file3 payload bytes 6 and 7, and an empty chunk gives 0x0000. client->seq
// is not reset here because write-file3 carries no sequence.
TEST_F(UmpRequestsTest, WriteChunkCarriesTheX25CrcOfItsBytes) {
    // Check values of CRC-16/X-25: "123456789" gives 0x906E, a single 0x00
    // gives 0xF078.
    struct Case {
        Bytes chunk;
        uint16_t crc;
    } cases[] = {{text("123456789"), 0x906E}, {Bytes{0x00}, 0xF078}, {Bytes{}, 0x0000}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(requestClientWriteFile3(client, 9, c.chunk.data(), static_cast<int>(c.chunk.size()), 0, 100));
        testing::internal::GetCapturedStdout();
        Frame f = frame();
        ASSERT_GE(f.payload.size(), 10u);
        EXPECT_EQ(readLe16(&f.payload[6]), c.crc) << c.chunk.size();
    }
}

// sequenced is false where the UMP header carries 0, as for upgrade, whose sequence sits in its
// payload instead.
struct UmpCase {
    const char* name;
    std::function<bool(UmpClient*)> send;
    uint16_t command;
    bool sequenced;  // the UMP header carries the client's sequence
    Bytes payload;
    const char* console;
};

// requestClientGetProp sends page, tag and three zero bytes, choosing page 3 for tags 28 and 25
// and page 1 for tags 5 and 1. requestGetProp sends only page and tag. Setprop sends page, tag,
// width and value bytes as listed, and prints page, tag and value in decimal.
TEST_F(UmpRequestsTest, UmpRequestsDecryptToTheirExactPackets) {
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    // Upgrade's payload is a fixed 16-byte text field, the type byte, the sequence, and the first
    // 32 MD5 characters, so "tail" is dropped and shorter text is zero-padded. A 128-byte URL
    // field that keeps at most 127 characters ends it.
    const std::string url = "http://127.0.0.1/fw.bin";
    const UmpCase cases[] = {
        {"getprop cpu id", [](UmpClient* c) { return requestClientGetProp(c, 28); }, UMP_GET_PROP, true,
         Bytes{3, 28, 0, 0, 0}, ""},
        {"getprop board sn", [](UmpClient* c) { return requestClientGetProp(c, 5); }, UMP_GET_PROP, true,
         Bytes{1, 5, 0, 0, 0}, ""},
        {"getprop device sn", [](UmpClient* c) { return requestClientGetProp(c, 1); }, UMP_GET_PROP, true,
         Bytes{1, 1, 0, 0, 0}, ""},
        {"getprop module", [](UmpClient* c) { return requestClientGetProp(c, 25); }, UMP_GET_PROP, true,
         Bytes{3, 25, 0, 0, 0}, ""},
        {"page getprop", [](UmpClient* c) { return requestGetProp(c, 2, 9); }, UMP_GET_PROP, true, Bytes{2, 9}, ""},
        {"setprop width 1", [](UmpClient* c) { return requestSetProp(c, 2, 7, 0x1FF, 1); }, UMP_SET_PROP, true,
         Bytes{2, 7, 1, 0xFF}, " page = 2\n tag = 7\n data = 511\n"},
        {"setprop width 2", [](UmpClient* c) { return requestSetProp(c, 2, 7, 0x0102, 2); }, UMP_SET_PROP, true,
         Bytes{2, 7, 2, 0x02, 0x01}, " page = 2\n tag = 7\n data = 258\n"},
        {"setprop width 4", [](UmpClient* c) { return requestSetProp(c, 4, 12, 0x01020304, 4); }, UMP_SET_PROP, true,
         Bytes{4, 12, 4, 1, 2, 3, 4}, " page = 4\n tag = 12\n data = 16909060\n"},
        {"setprop width 3", [](UmpClient* c) { return requestSetProp(c, 4, 12, 99, 3); }, UMP_SET_PROP, true, Bytes{4},
         " page = 4\n tag = 12\n data = 99\n"},
        {"reboot", [](UmpClient* c) { return requestClientReboot(c); }, UMP_REBOOT, true, cat({{1, 0}, zeros(8)}), ""},
        {"upgrade", [&](UmpClient* c) { return requestClientUpgrade(c, 3, (md5 + "tail").c_str(), url.c_str()); },
         UMP_UPGRADE, false, cat({field("RadAdodev", 16), {3}, kFirstSeq, text(md5), field(url, 128)}), ""},
        {"upgrade short md5 and long url",
         [](UmpClient* c) { return requestClientUpgrade(c, 1, "abc", std::string(200, 'u').c_str()); }, UMP_UPGRADE,
         false, cat({field("RadAdodev", 16), {1}, kFirstSeq, field("abc", 32), field(std::string(127, 'u'), 128)}), ""},
    };
    // Every UMP request advances client->seq by exactly one, upgrade included, and each must carry
    // kToken. An empty console string is always found, so those cases check no output.
    for (const UmpCase& c : cases) {
        SCOPED_TRACE(c.name);
        client->seq = kFirstClientSeq;
        testing::internal::CaptureStdout();
        bool sent = c.send(client);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(sent);
        UmpRequest r = umpRequest();
        EXPECT_EQ(r.token, kToken);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.sequence, c.sequenced ? kFirstClientSeq : 0u);
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_NE(console.find(c.console), std::string::npos) << console;
        EXPECT_EQ(client->seq, kFirstClientSeq + 1);
        EXPECT_TRUE(quiet());
    }
}

// Without a session key, or without loggedIn, a UMP request returns false and prints an error
// naming the command. It sends nothing and notes no pending Property answer.
TEST_F(UmpRequestsTest, UmpRequestsNeedAKeyAndALogin) {
    struct Case {
        const char* name;
        int32_t keyLength;
        uint8_t loggedIn;
    } cases[] = {
        {"no key", 0, 1},
        {"key but no login", static_cast<int32_t>(kSessionKeySize), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->keys.sessionKeyLen = c.keyLength;
        client->loggedIn = c.loggedIn;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(requestClientGetProp(client, 28));
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find("  ERR: no session with the device, ump request 0x0004 not sent"), std::string::npos);
        EXPECT_TRUE(quiet());
        EXPECT_FALSE(hasPendingRequest(client, AwaitedAnswer::Property));
    }
}

// Frames are read back in call order. Each request that carries a sequence, clear or encrypted,
// takes the next value, so the counter runs from 1000 to 1008 across all kinds, while load-file
// and read-file3 take none.
TEST_F(UmpRequestsTest, AllKindsShareOneSequenceCounter) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(requestClientFabOper(client, "mcurate"));
    ASSERT_TRUE(requestClientGetProp(client, 5));
    ASSERT_TRUE(requestClientTestOper(client, "test_dev_init"));
    ASSERT_TRUE(requestClientUpgrade(client, 2, "m", "u"));
    ASSERT_TRUE(requestSetProp(client, 1, 2, 3, 1));
    ASSERT_TRUE(requestClientFacSipTest(client, 9, nullptr, 0));
    ASSERT_TRUE(requestClientReboot(client));
    ASSERT_TRUE(requestGetProp(client, 3, 24));
    // Requests without a sequence leave the counter alone.
    ASSERT_TRUE(requestClientLoadFile(client, "x"));
    ASSERT_TRUE(requestClientReadFile3(client, 1, 0, 10));
    ASSERT_TRUE(requestClientFabOper(client, "clear"));
    testing::internal::GetCapturedStdout();

    // Clear sequenced frames start with the little-endian sequence. A missing or short frame
    // yields 0, so the comparison fails instead of reading past the data.
    auto clearSeq = [this] {
        Frame f = frame();
        return f.payload.size() >= 4 ? readLe32(f.payload.data()) : 0u;
    };
    EXPECT_EQ(clearSeq(), 1000u);
    EXPECT_EQ(umpRequest().sequence, 1001u);
    EXPECT_EQ(clearSeq(), 1002u);
    UmpRequest upgrade = umpRequest();
    EXPECT_EQ(upgrade.sequence, 0u);
    ASSERT_GE(upgrade.payload.size(), 21u);
    // Upgrade's header sequence is 0. Its own sequence follows the 16-byte field and the type
    // byte, at payload offset 17.
    EXPECT_EQ(readLe32(&upgrade.payload[17]), 1003u);
    EXPECT_EQ(umpRequest().sequence, 1004u);
    EXPECT_EQ(clearSeq(), 1005u);
    EXPECT_EQ(umpRequest().sequence, 1006u);
    EXPECT_EQ(umpRequest().sequence, 1007u);
    EXPECT_EQ(frame().type, TSP_LOAD_FILE);
    EXPECT_EQ(frame().type, TSP_READ_FILE3);
    EXPECT_EQ(clearSeq(), 1008u);
}

}  // namespace
