// The simulated device under test, driven in-process by an engine side built
// from the engine's own codec and crypto, and over UDP on loopback, in-process
// and as the radado-sim-dut program.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/CJsonTool.h"
#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"
#include "dut/SimDut.h"
#include "dut/SimDutServer.h"
#include "e2e/Process.h"
#include "model/RfModel.h"
#include "util/TestResponse.h"
#include "util/UniqueFd.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Datagrams = std::vector<Bytes>;

// Exercises the simulated device as an engine sees it. EngineSide builds each request with the
// engine's own TSP/UMP framing, key exchange and AES-GCM; SimDut::handle answers each datagram
// with zero or more frames; and the tests decode replies with the same engine readers. Handshake
// must come first, then login, then data, because the session key and token from those steps seal
// every later request. The device also records protocol violations, which tests check both for
// injected faults and for their absence in good sessions. Later groups attach an RfModel for
// receive readings, then run the device behind SimDutServer on UDP and as a separate program.
constexpr int64_t kT0 = 1'000'000;

// Returns the address in network byte order, as SimDutConfig::ip and sin_addr hold it.
uint32_t ipOf(const char* dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted, &addr);
    return addr.s_addr;
}

// Text as bytes with no terminator, the form in which property values and replies carry it.
Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// A device frame must be what an engine can read: magic, reserved 0, both CRCs, exact length.
::testing::AssertionResult wellFormed(const Bytes& frame) {
    // Header layout checked below: magic at 0, payload length at 2, type at 4, payload CRC at 6,
    // reserved at 8, header CRC at 10.
    if (frame.size() < kTspHeadSize) return ::testing::AssertionFailure() << "short frame";
    const uint8_t* d = frame.data();
    if (readLe16(d) != kTspMagic) return ::testing::AssertionFailure() << "magic";
    // The length counts only the bytes after the header, so a cut or padded frame fails here.
    if (readLe16(d + 2) != frame.size() - kTspHeadSize) return ::testing::AssertionFailure() << "length";
    if (readLe16(d + 6) != ap_crc16(d + kTspHeadSize, frame.size() - kTspHeadSize))
        return ::testing::AssertionFailure() << "payload CRC";
    if (readLe16(d + 8) != 0) return ::testing::AssertionFailure() << "reserved";
    // The header CRC covers bytes 0 to 9, which include the payload CRC field.
    if (readLe16(d + 10) != ap_crc16(d, 10)) return ::testing::AssertionFailure() << "header CRC";
    return ::testing::AssertionSuccess();
}

// Returns 0 for a frame shorter than a header, so a missing reply never matches an expected type.
uint16_t typeOf(const Bytes& frame) {
    return frame.size() >= kTspHeadSize ? readLe16(frame.data() + 4) : 0;
}
// Empty for a short frame, so size checks on the result fail instead of reading past it.
Bytes payloadOf(const Bytes& frame) {
    return frame.size() >= kTspHeadSize ? Bytes(frame.begin() + kTspHeadSize, frame.end()) : Bytes();
}

// The payload CRC is written first because the header CRC covers it. Tests call this after editing
// a frame, so that only the intended fault remains.
void refreshCrcs(Bytes& frame) {
    writeLe16(frame.data() + 6, ap_crc16(frame.data() + kTspHeadSize, frame.size() - kTspHeadSize));
    writeLe16(frame.data() + 10, ap_crc16(frame.data(), 10));
}

// What the engine does on its side of the session, with its own codec.
class EngineSide {
public:
    // Owns the engine's key material, which the destructor hands to freeSessionKeys.
    EngineSide() : keys_(std::make_unique<UmpSessionKeys>()) {}
    ~EngineSide() { freeSessionKeys(keys_.get()); }

    // Engine handshake: an 8-byte head with the crypt type in byte 5 and, in bytes 6-7, the length
    // of the public key DER that follows. A 91-byte DER gives a 99-byte payload with 91 in the
    // length field; a failing initX509 leaves only the head.
    Bytes handshake(uint8_t cryptType = 1) {
        int derLength = initX509(keys_.get());
        EXPECT_GT(derLength, 0);
        Bytes payload(8 + static_cast<std::size_t>(std::max(derLength, 0)), 0);
        payload[5] = cryptType;
        writeLe16(payload.data() + 6, static_cast<uint16_t>(payload.size() - 8));
        std::copy_n(keys_->publicKeyDer, payload.size() - 8, payload.begin() + 8);
        return frame(TSP_HANDSHAKE, payload);
    }

    // Accepts the device's reply only with crypt type 1 and a key length that fits the payload,
    // then derives the session key from the device key; every encrypted frame after this needs
    // that key.
    bool acceptHandshake(const Bytes& reply) {
        Bytes p = payloadOf(reply);
        if (typeOf(reply) != TSP_HANDSHAKE || p.size() < 8 || p[5] != 1) return false;
        std::size_t n = readLe16(p.data() + 6);
        return 8 + n <= p.size() && deriveSessionKey(keys_.get(), p.data() + 8, n) == 0;
    }

    // The device checks this exact payload; the violation cases send 6 in its first byte.
    Bytes login() { return frame(TSP_LOGIN, {5, 0, 0, 0, 0, 0, 0, 0}); }

    // The login reply's plaintext (status, token); the token is kept.
    std::optional<Bytes> acceptLogin(const Bytes& reply) {
        if (typeOf(reply) != TSP_LOGIN_REPLY) return std::nullopt;
        std::optional<Bytes> plain = decrypt(payloadOf(reply));
        // The plaintext is a status byte and a little-endian token; the token is kept only when
        // all five bytes are present, and ump() stamps it into each request.
        if (plain && plain->size() >= 5) token = readLe32(plain->data() + 1);
        return plain;
    }

    // The output buffer is one byte longer than the blob and is cut to the length aesGcmDecrypt
    // reports; a failed tag check gives nullopt.
    std::optional<Bytes> decrypt(const Bytes& blob) {
        Bytes plain(blob.size() + 1);
        int n = 0;
        if (aesGcmDecrypt(blob.data(), blob.size(), keys_->sessionKey, kSessionKeySize, plain.data(), &n) != 0)
            return std::nullopt;
        plain.resize(static_cast<std::size_t>(n));
        return plain;
    }

    // A UMP request; `mutate` may spoil the plaintext (prefix and packet) before encryption.
    Bytes ump(uint16_t command, const Bytes& payload, std::optional<uint32_t> sequence = std::nullopt,
              const std::function<void(Bytes&)>& mutate = {}) {
        // Plaintext layout: prefix with the token at 0 and the UMP length at 4, then the UMP head,
        // then the payload.
        Bytes plain(kTspUmpPrefixSize + kUmpHeadSize + payload.size(), 0);
        uint8_t* head = plain.data() + kTspUmpPrefixSize;
        std::copy(payload.begin(), payload.end(), head + kUmpHeadSize);
        // The head is filled around the payload already in place, using the given sequence or the
        // running one.
        fille_ump_head(head, command, sequence.value_or(seq), head + kUmpHeadSize,
                       static_cast<uint16_t>(payload.size()));
        // An explicit sequence leaves seq unchanged, which lets the violation cases send repeated
        // or falling numbers.
        if (!sequence) ++seq;
        // The prefix is written after the head, so `mutate` sees the finished plaintext and can
        // spoil any field, head CRCs included.
        writeLe32(plain.data(), token);
        writeLe16(plain.data() + 4, static_cast<uint16_t>(kUmpHeadSize + payload.size()));
        if (mutate) mutate(plain);
        return frame(TSP_UMP_DATA, plain);
    }

    // The UMP packet of a device data frame, after the token check.
    std::optional<Bytes> openUmp(const Bytes& reply) {
        if (typeOf(reply) != TSP_UMP_DATA) return std::nullopt;
        std::optional<Bytes> plain = decrypt(payloadOf(reply));
        if (!plain) return std::nullopt;
        st_tsp_ump_payload prefix{};
        std::span<const uint8_t> packet;
        // A reply whose prefix carries any token other than the issued one is refused.
        if (!readTspUmpPayload(*plain, &prefix, &packet) || prefix.token != token) return std::nullopt;
        return Bytes(packet.begin(), packet.end());
    }

    // Test request: a 4-byte little-endian sequence, the line, then CR LF; each call takes the
    // next seq.
    Bytes testOper(const std::string& text) {
        Bytes p;
        putLe32(p, seq++);
        p.insert(p.end(), text.begin(), text.end());
        p.push_back('\r');
        p.push_back('\n');
        return frame(TSP_TEST_OPER, p);
    }

    // Fab request: sequence, a 16-bit length that counts the trailing NUL, then the text and the
    // NUL; "clear" gives a length of 6.
    Bytes fabOper(const std::string& text) {
        Bytes p;
        putLe32(p, seq++);
        putLe16(p, static_cast<uint16_t>(text.size() + 1));
        p.insert(p.end(), text.begin(), text.end());
        p.push_back(0);
        return frame(TSP_FAB_OPER, p);
    }

    // SIP request: sequence, a sub-type byte, a 16-bit data length, then the data.
    Bytes facSip(uint8_t subType, const Bytes& data) {
        Bytes p;
        putLe32(p, seq++);
        p.push_back(subType);
        putLe16(p, static_cast<uint16_t>(data.size()));
        p.insert(p.end(), data.begin(), data.end());
        return frame(TSP_FAC_SIP_TEST, p);
    }

    // The buffer allows for the header and the GCM overhead, and is cut to the size build_tsp_body
    // reports.
    Bytes frame(uint16_t type, const Bytes& payload) {
        Bytes out(payload.size() + kTspHeadSize + kGcmOverhead);
        std::size_t n = build_tsp_body(out.data(), out.size(), payload.data(), payload.size(), type, keys_.get());
        out.resize(n);
        return out;
    }

    // Little-endian appenders, public so that tests can hand-build malformed requests.
    static void putLe16(Bytes& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void putLe32(Bytes& out, uint32_t v) {
        putLe16(out, static_cast<uint16_t>(v));
        putLe16(out, static_cast<uint16_t>(v >> 16));
    }

    // One counter serves UMP and text requests alike; 1000 is the first number the sequence
    // violation messages expect. The token stays 0 until a login reply is accepted.
    uint32_t seq = 1000;
    uint32_t token = 0;

private:
    std::unique_ptr<UmpSessionKeys> keys_;
};

SimDutConfig dutConfig(const std::string& registered = "") {
    SimDutConfig config;
    config.ip = ipOf("127.0.0.2");
    config.identity.deviceSn = registered;
    return config;
}

// The one reply to a datagram.
Bytes only(const std::vector<Frame>& replies) {
    // With no reply, this returns an empty frame so that the following checks fail instead of
    // indexing past the end.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Bytes() : replies.front();
}

// Handshake and login; false when either step fails.
bool connect(SimDut& dut, EngineSide& engine, int64_t now = kT0) {
    std::vector<Frame> hello = dut.handle(engine.handshake(), now);
    if (hello.size() != 1 || !engine.acceptHandshake(hello[0])) return false;
    std::vector<Frame> login = dut.handle(engine.login(), now);
    return login.size() == 1 && engine.acceptLogin(login[0]).has_value();
}

// Every violation, one per line, for failure messages.
std::string violationsOf(const SimDut& dut) {
    std::string all;
    for (const std::string& v : dut.violations()) all += v + "\n";
    return all;
}

// Matches on a fragment, so cases need only name the distinctive part of a violation.
bool hasViolation(const SimDut& dut, const std::string& part) {
    return std::any_of(dut.violations().begin(), dut.violations().end(),
                       [&](const std::string& v) { return v.find(part) != std::string::npos; });
}

struct Entry {
    uint8_t tag;
    Bytes value;
};

// Page and TLV entries of a UMP_PROP_REPLY, read with the engine's reader.
std::optional<std::pair<uint8_t, std::vector<Entry>>> readPropReply(const Bytes& ump) {
    st_ump_head head{};
    // A property reply needs at least 25 bytes: the page is byte 24 and TLV entries start at 25.
    if (!readUmpHead(ump, &head) || head.command != UMP_PROP_REPLY || ump.size() < 25) return std::nullopt;
    std::vector<Entry> entries;
    std::size_t pos = 0;
    uint8_t tagAndLength[2];
    char value[kTlvValueBufferSize];
    // popTlvValue advances pos and yields the tag and length; the loop stops at the first entry it
    // cannot read.
    while (popTlvValue(ump.data() + 25, ump.size() - 25, &pos, tagAndLength, value) > 0)
        entries.push_back({tagAndLength[0], Bytes(value, value + tagAndLength[1])});
    return std::make_pair(ump[24], entries);
}

// --- session -----------------------------------------------------------

TEST(SimDutSession, HandshakeReplyOffersAKeyTheEngineAgreesOn) {
    SimDut dut(dutConfig());
    EngineSide engine;
    Bytes reply = only(dut.handle(engine.handshake(), kT0));
    ASSERT_TRUE(wellFormed(reply));
    Bytes p = payloadOf(reply);
    ASSERT_GE(p.size(), 8u);
    // Reply head: five zero bytes, crypt type 1, then the length of the device key filling the
    // rest.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), Bytes(5, 0));
    EXPECT_EQ(p[5], 1);
    EXPECT_EQ(readLe16(p.data() + 6) + 8u, p.size());
    ASSERT_TRUE(engine.acceptHandshake(reply));
    // Only an agreed key lets the engine read the encrypted login reply.
    std::optional<Bytes> plain = engine.acceptLogin(only(dut.handle(engine.login(), kT0)));
    ASSERT_TRUE(plain.has_value());
    // A correct exchange leaves no violation.
    EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
}

TEST(SimDutSession, LoginReplyCarriesStatusZeroAndTheIssuedToken) {
    SimDut dut(dutConfig());
    EngineSide engine;
    ASSERT_TRUE(engine.acceptHandshake(only(dut.handle(engine.handshake(), kT0))));
    Bytes reply = only(dut.handle(engine.login(), kT0));
    ASSERT_TRUE(wellFormed(reply));
    EXPECT_EQ(typeOf(reply), TSP_LOGIN_REPLY);
    // A status byte and a 32-bit token, 5 bytes, plus the GCM overhead.
    EXPECT_EQ(payloadOf(reply).size(), 5 + kGcmOverhead);
    std::optional<Bytes> plain = engine.acceptLogin(reply);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)[0], 0);
    // The token is nonzero, and the device reports the same one it issued.
    EXPECT_NE(engine.token, 0u);
    EXPECT_EQ(dut.token(), engine.token);
}

TEST(SimDutSession, EachHandshakeMakesAFreshDeviceKey) {
    SimDut dut(dutConfig());
    EngineSide engine;
    Bytes first = only(dut.handle(engine.handshake(), kT0));
    Bytes second = only(dut.handle(engine.handshake(), kT0));
    // Differing payloads show that each handshake answers with a new device key.
    EXPECT_NE(payloadOf(first), payloadOf(second));
}

struct ScriptCase {
    const char* name;
    std::function<void(SimDutBehaviour&)> script;
    uint8_t cryptType;
};

TEST(SimDutScript, HandshakeReplyCarriesTheScriptedCryptType) {
    const ScriptCase cases[] = {
        {"default", [](SimDutBehaviour&) {}, 1},
        {"crypt type 2", [](SimDutBehaviour& b) { b.handshakeCryptType = 2; }, 2},
    };
    // The engine accepts only crypt type 1, so a scripted 2 leaves it without a session.
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig());
        c.script(dut.behaviour());
        EngineSide engine;
        Bytes reply = only(dut.handle(engine.handshake(), kT0));
        ASSERT_TRUE(wellFormed(reply));
        ASSERT_GE(payloadOf(reply).size(), 8u);
        EXPECT_EQ(payloadOf(reply)[5], c.cryptType);
        EXPECT_EQ(engine.acceptHandshake(reply), c.cryptType == 1);
    }
}

TEST(SimDutScript, RefusedLoginAnswersAuthFailAndDropsTheSession) {
    SimDut dut(dutConfig());
    dut.behaviour().refuseLogin = true;
    dut.behaviour().authFailCode = 7;
    dut.behaviour().authFailText = "bad user";
    EngineSide engine;
    ASSERT_TRUE(engine.acceptHandshake(only(dut.handle(engine.handshake(), kT0))));
    Bytes reply = only(dut.handle(engine.login(), kT0));
    ASSERT_TRUE(wellFormed(reply));
    EXPECT_EQ(typeOf(reply), TSP_AUTH_FAIL);
    // The auth-fail payload is sent in clear: the code byte, the text and a NUL.
    Bytes expect{7};
    for (char c : std::string("bad user")) expect.push_back(static_cast<uint8_t>(c));
    expect.push_back(0);
    EXPECT_EQ(payloadOf(reply), expect);
    // The refused login drops the key, so the next UMP request gets no reply and is reported.
    EXPECT_FALSE(dut.hasSessionKey());

    EXPECT_TRUE(dut.handle(engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}), kT0).empty());
    EXPECT_TRUE(hasViolation(dut, "without a session key")) << violationsOf(dut);
}

// --- properties --------------------------------------------------------

struct PropCase {
    const char* name;
    std::string registered;
    Bytes request;  // UMP_GET_PROP payload
    uint8_t page;
    std::optional<Bytes> value;  // the one entry for the asked tag, or none
};

TEST(SimDutProperties, ReadsAnswerTheAskedEntryForBlankAndRegisteredDevices) {
    SimDutIdentity id;
    Bytes cpuId(id.cpuId.begin(), id.cpuId.end());
    // A request names a page and a tag, optionally followed by three zero bytes. A blank device
    // answers its serial with an empty value, and an unknown property answers with its page and no
    // entries.
    const PropCase cases[] = {
        {"blank device serial", "", {1, 1, 0, 0, 0}, 1, Bytes()},
        {"registered device serial", "VR-DEV-0001", {1, 1, 0, 0, 0}, 1, bytesOf("VR-DEV-0001")},
        {"board serial", "", {1, 5, 0, 0, 0}, 1, bytesOf(id.boardSn)},
        {"board version", "", {3, 24, 0, 0, 0}, 3, bytesOf(id.boardVersion)},
        {"module sn version", "VR-DEV-0001", {3, 25, 0, 0, 0}, 3, bytesOf(id.moduleSnVersion)},
        {"module model version", "", {3, 26, 0, 0, 0}, 3, bytesOf(id.moduleModelVersion)},
        {"cpu id", "", {3, 28, 0, 0, 0}, 3, cpuId},
        {"two-byte form", "VR-DEV-0001", {1, 1}, 1, bytesOf("VR-DEV-0001")},
        {"two-byte form page 3", "", {3, 28}, 3, cpuId},
        {"unknown property", "", {7, 9}, 7, std::nullopt},
    };
    for (const PropCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig(c.registered));
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        // The sequence is read before ump() takes it, since the reply must echo it.
        uint32_t sequence = engine.seq;
        Bytes reply = only(dut.handle(engine.ump(UMP_GET_PROP, c.request), kT0));
        ASSERT_TRUE(wellFormed(reply));
        std::optional<Bytes> ump = engine.openUmp(reply);
        ASSERT_TRUE(ump.has_value());
        st_ump_head head{};
        ASSERT_TRUE(readUmpHead(*ump, &head));
        EXPECT_EQ(head.sequence, sequence);
        auto parsed = readPropReply(*ump);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->first, c.page);
        // A known property gives exactly one entry, tagged as asked.
        if (c.value) {
            ASSERT_EQ(parsed->second.size(), 1u);
            EXPECT_EQ(parsed->second[0].tag, c.request[1]);
            EXPECT_EQ(parsed->second[0].value, *c.value);
        } else {
            EXPECT_TRUE(parsed->second.empty());
        }
        EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
    }
}

struct SetCase {
    const char* name;
    std::function<std::size_t(uint8_t*)> append;  // writes the entry for tag 0x21
    Bytes stored;
};

TEST(SimDutProperties, WritesAreStoredAsSentAndReadBack) {
    // Stored bytes are the TLV value as each helper encodes it: 0x0102 as 02 01, and 0x01020304 as
    // 01 02 03 04.
    const SetCase cases[] = {
        {"8-bit", [](uint8_t* b) { return appendInt8Tlv(b, 1, 0x21, 0xAB); }, {0xAB}},
        {"16-bit little-endian", [](uint8_t* b) { return appendInt16Tlv(b, 1, 0x21, 0x0102); }, {0x02, 0x01}},
        {"32-bit big-endian", [](uint8_t* b) { return appendInt32Tlv(b, 1, 0x21, 0x01020304); }, {1, 2, 3, 4}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig());
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        // Byte 0 selects page 2; the helper writes the entry from offset 1 and returns its end,
        // which trims the buffer to the page byte plus one entry.
        Bytes payload(8, 0);
        payload[0] = 2;
        payload.resize(c.append(payload.data()));
        // A write is answered with a property reply that echoes the stored entry.
        std::optional<Bytes> ack = engine.openUmp(only(dut.handle(engine.ump(UMP_SET_PROP, payload), kT0)));
        ASSERT_TRUE(ack.has_value());
        auto echoed = readPropReply(*ack);
        ASSERT_TRUE(echoed.has_value());
        ASSERT_EQ(echoed->second.size(), 1u);
        EXPECT_EQ(echoed->second[0].value, c.stored);
        EXPECT_EQ(dut.property(2, 0x21), c.stored);

        // The two-byte read form returns the value exactly as stored.
        std::optional<Bytes> read = engine.openUmp(only(dut.handle(engine.ump(UMP_GET_PROP, {2, 0x21}), kT0)));
        ASSERT_TRUE(read.has_value());
        auto parsed = readPropReply(*read);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->second.size(), 1u);
        EXPECT_EQ(parsed->second[0].value, c.stored);
        EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
    }
}

// --- requests ----------------------------------------------------------

struct TextCase {
    const char* name;
    std::function<void(SimDutBehaviour&)> script;
    std::function<Bytes(EngineSide&)> request;
    uint16_t replyType;
    std::function<Bytes(uint32_t seq)> reply;
};

// Expected reply payload: the sequence, an optional 16-bit length and the text with no terminator;
// fab and SIP replies carry the length, test replies do not.
Bytes seqText(uint32_t seq, const std::string& text, bool withLength) {
    Bytes out;
    EngineSide::putLe32(out, seq);
    if (withLength) EngineSide::putLe16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(SimDutRequests, TextRequestsGetTheirScriptedAnswers) {
    auto none = [](SimDutBehaviour&) {};
    // Test requests default to OK, fab "clear" to a JSON result and SIP sub-type 9 to OK with the
    // firmware version. A reply keyed by a request's first word changes only that word, while a
    // general reply covers every word.
    const TextCase cases[] = {
        {"test oper default", none, [](EngineSide& e) { return e.testOper("test_stop"); }, TSP_TEST_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "OK", false); }},
        {"test oper by word", [](SimDutBehaviour& b) { b.testOperReplies["test_get_rssi"] = "VALUE:-40"; },
         [](EngineSide& e) { return e.testOper("test_get_rssi path=0"); }, TSP_TEST_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "VALUE:-40", false); }},
        {"test oper other word keeps the default",
         [](SimDutBehaviour& b) { b.testOperReplies["test_get_rssi"] = "VALUE:-40"; },
         [](EngineSide& e) { return e.testOper("test_run_tx path=0"); }, TSP_TEST_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "OK", false); }},
        {"test oper scripted error", [](SimDutBehaviour& b) { b.testOperReply = "ERROR:busy"; },
         [](EngineSide& e) { return e.testOper("test_stop"); }, TSP_TEST_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "ERROR:busy", false); }},
        {"fab oper", none, [](EngineSide& e) { return e.fabOper("clear"); }, TSP_FAB_OPER_REPLY,
         [](uint32_t s) { return seqText(s, R"({"type":"clear","result":0})", true); }},
        {"fab oper scripted for all", [](SimDutBehaviour& b) { b.fabOperReply = "OK"; },
         [](EngineSide& e) { return e.fabOper("mcurate"); }, TSP_FAB_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "OK", true); }},
        {"fab oper by word", [](SimDutBehaviour& b) { b.fabOperReplies["mcurate"] = "VALUE:115200"; },
         [](EngineSide& e) { return e.fabOper("mcurate"); }, TSP_FAB_OPER_REPLY,
         [](uint32_t s) { return seqText(s, "VALUE:115200", true); }},
        {"fac sip firmware version", none, [](EngineSide& e) { return e.facSip(9, {}); }, TSP_FAC_SIP_TEST_REPLY,
         [](uint32_t s) { return seqText(s, "OK " + SimDutIdentity().mcuVersion, true); }},
        {"fac sip scripted", [](SimDutBehaviour& b) { b.facSipReply = "FAIL"; },
         [](EngineSide& e) {
             return e.facSip(3, {0, 0, 0, 1});
         },
         TSP_FAC_SIP_TEST_REPLY, [](uint32_t s) { return seqText(s, "FAIL", true); }},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig());
        c.script(dut.behaviour());
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        // Each reply carries the request's sequence, read before the request takes it.
        uint32_t seq = engine.seq;
        Bytes reply = only(dut.handle(c.request(engine), kT0));
        ASSERT_TRUE(wellFormed(reply));
        EXPECT_EQ(typeOf(reply), c.replyType);
        EXPECT_EQ(payloadOf(reply), c.reply(seq));
        EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
    }
}

// A 132-byte record with the board serial at 49, the model at 81, and 16 bytes from 114 filled
// with 0xA0 to 0xAF.
Bytes registrationRecord(const std::string& boardSn, const std::string& model) {
    Bytes record(132, 0);
    std::copy(boardSn.begin(), boardSn.end(), record.begin() + 49);
    std::copy(model.begin(), model.end(), record.begin() + 81);
    for (int i = 0; i < 16; ++i) record[114 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
    return record;
}

TEST(SimDutRequests, RegistrationAnswersAndStoresTheBoardSerial) {
    struct Case {
        const char* name;
        bool refuse;
        Bytes reply;
        std::string boardAfter;
    } cases[] = {
        {"accepted", false, {0, 'o', 'k', 0}, "VR-BRD-9999"},
        {"refused", true, {3, 'n', 'o', 0}, SimDutIdentity().boardSn},
    };
    // Accepted, the device answers status 0 and "ok" and takes the record's board serial as page 1
    // tag 5. Refused, it answers the scripted code and text and keeps its own serial.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig());
        dut.behaviour().refuseRegistration = c.refuse;
        dut.behaviour().registrationFailCode = 3;
        dut.behaviour().registrationFailText = "no";
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        Bytes reply = only(dut.handle(engine.frame(TSP_FACREG, registrationRecord("VR-BRD-9999", "VR-M1")), kT0));
        ASSERT_TRUE(wellFormed(reply));
        EXPECT_EQ(typeOf(reply), TSP_FACREG_REPLY);
        EXPECT_EQ(payloadOf(reply), c.reply);
        EXPECT_EQ(dut.property(1, 5), bytesOf(c.boardAfter));
        EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
    }
}

TEST(SimDutRequests, FileRequestsAreAnsweredWithTheirOwnType) {
    // Load request: 32 bytes with the file name at offset 8.
    Bytes load(32, 0);
    std::string name = "rssi.cal";
    std::copy(name.begin(), name.end(), load.begin() + 8);
    // A 10-byte read request; only the reply's type is checked.
    Bytes read{2, 0, 0x10, 0, 0x00, 0x02, 0, 0, 0, 0};
    Bytes chunk = bytesOf("calibration chunk");
    // Write request: a 10-byte head with the chunk length at 4 and its CRC at 6, then the chunk.
    Bytes write{2, 0, 0, 0, static_cast<uint8_t>(chunk.size()), 0, 0, 0, 0x00, 0x01};
    // The chunk CRC starts from 0xFFFF; a wrong one is reported, as the chunk CRC violation case
    // shows.
    writeLe16(write.data() + 6, calc_crc16_loop(0xFFFF, chunk.data(), chunk.size(), true));
    write.insert(write.end(), chunk.begin(), chunk.end());
    struct Case {
        uint16_t type;
        Bytes payload;
    } cases[] = {{TSP_LOAD_FILE, load}, {TSP_READ_FILE3, read}, {TSP_WRITE_FILE3, write}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SimDut dut(dutConfig());
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        Bytes reply = only(dut.handle(engine.frame(c.type, c.payload), kT0));
        ASSERT_TRUE(wellFormed(reply));
        EXPECT_EQ(typeOf(reply), c.type);
        EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
    }
}

TEST(SimDutRequests, RebootGoesSilentThenWantsANewSession) {
    SimDut dut(dutConfig());
    dut.behaviour().rebootSilenceMs = 2000;
    EngineSide engine;
    ASSERT_TRUE(connect(dut, engine));
    // The reboot request has no reply and starts 2000 ms of silence.
    EXPECT_TRUE(dut.handle(engine.ump(UMP_REBOOT, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kT0).empty());
    // Even a handshake at 1999 ms is ignored, and the silence itself raises no violation.
    EXPECT_TRUE(dut.handle(engine.handshake(), kT0 + 1999).empty());
    EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);

    // The old session is gone: the engine must shake hands again.
    EXPECT_TRUE(dut.handle(engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}), kT0 + 2000).empty());
    EXPECT_TRUE(hasViolation(dut, "without a session key")) << violationsOf(dut);
    ASSERT_TRUE(connect(dut, engine, kT0 + 2000));
    EXPECT_EQ(dut.handle(engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}), kT0 + 2000).size(), 1u);
}

TEST(SimDutRequests, UpgradeIsAcceptedAndRecorded) {
    SimDut dut(dutConfig());
    EngineSide engine;
    ASSERT_TRUE(connect(dut, engine));
    // Upgrade payload in 181 bytes: requester name at 0, type at 16, sequence at 17, MD5 text at
    // 21 and URL at 53.
    Bytes payload(181, 0);
    std::string requester = "RadAdodev", md5(32, 'c'), url = "http://127.0.0.1/app.bin";
    std::copy(requester.begin(), requester.end(), payload.begin());
    payload[16] = 3;
    writeLe32(payload.data() + 17, engine.seq);
    std::copy(md5.begin(), md5.end(), payload.begin() + 21);
    std::copy(url.begin(), url.end(), payload.begin() + 53);
    // The payload carries this sequence while the UMP head carries 0, which raises no violation;
    // the upgrade gets no immediate reply, only the record checked below.
    uint32_t seq = engine.seq++;
    EXPECT_TRUE(dut.handle(engine.ump(UMP_UPGRADE, payload, 0u), kT0).empty());
    ASSERT_TRUE(dut.lastUpgrade().has_value());
    EXPECT_EQ(dut.lastUpgrade()->type, 3);
    EXPECT_EQ(dut.lastUpgrade()->sequence, seq);
    EXPECT_EQ(dut.lastUpgrade()->md5, md5);
    EXPECT_EQ(dut.lastUpgrade()->url, url);
    EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
}

TEST(SimDutRequests, IdentityRecordCarriesTheDeviceSerial) {
    struct Case {
        std::string registered;
    } cases[] = {{""}, {"VR-DEV-0001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered);
        SimDut dut(dutConfig(c.registered));
        // The identity frame is sent in clear: serial at 0, device model at 32, network id at 113
        // and hardware model at 152, with the strings NUL-terminated.
        Bytes frame = dut.apInfoFrame();
        ASSERT_TRUE(wellFormed(frame));
        EXPECT_EQ(typeOf(frame), TSP_AP_INFO);
        Bytes p = payloadOf(frame);
        ASSERT_GE(p.size(), 153u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data())), c.registered);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 32)), SimDutIdentity().deviceModel);
        EXPECT_EQ(readLe32(p.data() + 113), SimDutIdentity().networkId);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 152)), SimDutIdentity().hardwareModel);
    }
}

// --- violations --------------------------------------------------------

struct ViolationCase {
    const char* name;
    std::function<Datagrams(EngineSide&)> send;  // after handshake and login
    const char* expect;
};

// Flips the low bit of one byte and leaves the CRCs stale.
Bytes flipped(Bytes frame, std::size_t at) {
    frame[at] ^= 0x01;
    return frame;
}

// Applies `change`, then recomputes both CRCs, so the frame fails only the check aimed at.
Bytes withCrcs(Bytes frame, const std::function<void(Bytes&)>& change) {
    change(frame);
    refreshCrcs(frame);
    return frame;
}

// The UMP head's CRC sits in head bytes 22-23, over the 22 bytes before it; resealing it lets a
// mutation reach the checks beyond the head.
void fixUmpHeadCrc(Bytes& plain) {
    uint8_t* head = plain.data() + kTspUmpPrefixSize;
    writeLe16(head + 22, ap_crc16(head, 22));
}

TEST(SimDutViolations, FaultsInWhatTheEngineSendsAreReported) {
    const Bytes poll{1, 1, 0, 0, 0};
    // Each case breaks one thing after a good login: bytes 10 and 6 are the header and payload CRC
    // fields, byte 0 holds the magic and byte 8 is reserved.
    const ViolationCase cases[] = {
        {"header CRC", [&](EngineSide& e) { return Datagrams{flipped(e.ump(UMP_GET_PROP, poll), 10)}; },
         "TSP header CRC"},
        {"payload CRC", [&](EngineSide& e) { return Datagrams{flipped(e.ump(UMP_GET_PROP, poll), 6)}; },
         "TSP payload CRC"},
        {"magic",
         [&](EngineSide& e) { return Datagrams{withCrcs(e.testOper("test_stop"), [](Bytes& f) { f[0] = 0xAF; })}; },
         "TSP magic"},
        {"reserved",
         [&](EngineSide& e) { return Datagrams{withCrcs(e.testOper("test_stop"), [](Bytes& f) { f[8] = 1; })}; },
         "reserved bytes"},
        {"length past the datagram",
         [&](EngineSide& e) {
             Bytes f = e.testOper("test_stop");
             // One byte short, so the length field runs past the datagram.
             f.pop_back();
             return Datagrams{f};
         },
         "runs past"},
        {"tag mismatch",
         [&](EngineSide& e) {
             // A ciphertext byte changed with both CRCs resealed: only the GCM tag check can catch
             // it.
             return Datagrams{withCrcs(e.ump(UMP_GET_PROP, poll), [](Bytes& f) { f[kTspHeadSize + 20] ^= 0x40; })};
         },
         "does not decrypt"},
        {"repeated nonce",
         [&](EngineSide& e) {
             // The same frame twice repeats its GCM nonce.
             Bytes f = e.ump(UMP_GET_PROP, poll);
             return Datagrams{f, f};
         },
         "GCM nonce"},
        {"replayed frame is also out of sequence",
         [&](EngineSide& e) {
             // Sent twice, the frame is also reported for its UMP sequence, 1000 both times.
             Bytes f = e.ump(UMP_GET_PROP, poll);
             return Datagrams{f, f};
         },
         "UMP_GET_PROP sequence 1000 is not above the previous 1000"},
        {"decreasing UMP sequence",
         [&](EngineSide& e) {
             // Explicit numbers falling from 1005 to 1004.
             return Datagrams{e.ump(UMP_GET_PROP, poll, 1005u), e.ump(UMP_GET_PROP, poll, 1004u)};
         },
         "sequence 1004 is not above the previous 1005"},
        {"text request behind a UMP request",
         [&](EngineSide& e) {
             // The UMP request takes 1010 without moving seq, so the text request still carries
             // 1000 and fails the sequence check that both kinds share.
             Bytes u = e.ump(UMP_GET_PROP, poll, 1010u);
             return Datagrams{u, e.testOper("test_stop")};
         },
         "TSP_TEST_OPER sequence 1000"},
        {"wrong token",
         [&](EngineSide& e) {
             // The token no longer matches the one login issued.
             ++e.token;
             return Datagrams{e.ump(UMP_GET_PROP, poll)};
         },
         "token"},
        {"UMP header CRC",
         [&](EngineSide& e) {
             // Byte 22 of the head is its CRC.
             return Datagrams{
                 e.ump(UMP_GET_PROP, poll, std::nullopt, [](Bytes& p) { p[kTspUmpPrefixSize + 22] ^= 1; })};
         },
         "UMP header CRC"},
        {"UMP payload CRC",
         [&](EngineSide& e) {
             return Datagrams{e.ump(UMP_GET_PROP, poll, std::nullopt, [](Bytes& p) {
                 // Changes head byte 16 and reseals the head CRC, so only the payload CRC check
                 // can catch it.
                 p[kTspUmpPrefixSize + 16] ^= 1;
                 fixUmpHeadCrc(p);
             })};
         },
         "UMP payload CRC"},
        {"UMP magic",
         [&](EngineSide& e) {
             return Datagrams{e.ump(UMP_GET_PROP, poll, std::nullopt, [](Bytes& p) {
                 // The first head byte is part of the UMP magic.
                 p[kTspUmpPrefixSize] = 'T';
                 fixUmpHeadCrc(p);
             })};
         },
         "UMP magic"},
        {"UMP nibble byte",
         [&](EngineSide& e) {
             return Datagrams{e.ump(UMP_GET_PROP, poll, std::nullopt, [](Bytes& p) {
                 p[kTspUmpPrefixSize + 11] = 0x15;
                 fixUmpHeadCrc(p);
             })};
         },
         "byte 11"},
        {"UMP reserved",
         [&](EngineSide& e) {
             return Datagrams{e.ump(UMP_GET_PROP, poll, std::nullopt, [](Bytes& p) {
                 p[kTspUmpPrefixSize + 4] = 9;
                 fixUmpHeadCrc(p);
             })};
         },
         "UMP reserved"},
        {"polling read of the wrong page",
         [&](EngineSide& e) {
             // The five-byte polling form may ask only page 1; the two-byte form reads page 3
             // without complaint.
             return Datagrams{e.ump(UMP_GET_PROP, {3, 1, 0, 0, 0})};
         },
         "expected page 1"},
        {"test oper without CR LF",
         [&](EngineSide& e) {
             // The line has no CR LF after it.
             Bytes p;
             EngineSide::putLe32(p, e.seq++);
             for (char c : std::string("test_stop")) p.push_back(static_cast<uint8_t>(c));
             return Datagrams{e.frame(TSP_TEST_OPER, p)};
         },
         "CR LF"},
        {"fab oper without its NUL",
         [&](EngineSide& e) {
             // The length 5 matches the text, but the NUL is missing.
             Bytes p;
             EngineSide::putLe32(p, e.seq++);
             EngineSide::putLe16(p, 5);
             for (char c : std::string("clear")) p.push_back(static_cast<uint8_t>(c));
             return Datagrams{e.frame(TSP_FAB_OPER, p)};
         },
         "NUL"},
        {"fac sip data size", [&](EngineSide& e) { return Datagrams{e.facSip(5, Bytes(10, 'x'))}; },
         "sub-type 5 carries 10 data bytes, expected 32"},
        {"upgrade header sequence",
         [&](EngineSide& e) {
             // The payload's sequence is e.seq, but the UMP head carries the next number.
             Bytes p(181, 0);
             std::string r = "RadAdodev";
             std::copy(r.begin(), r.end(), p.begin());
             p[16] = 1;
             writeLe32(p.data() + 17, e.seq);
             return Datagrams{e.ump(UMP_UPGRADE, p, e.seq + 1)};
         },
         "UMP_UPGRADE header sequence"},
        {"write chunk CRC",
         [&](EngineSide& e) {
             // The chunk CRC 0x1234 does not match "abc".
             Bytes p{1, 0, 0, 0, 3, 0, 0x12, 0x34, 3, 0, 'a', 'b', 'c'};
             return Datagrams{e.frame(TSP_WRITE_FILE3, p)};
         },
         "chunk CRC"},
        {"device-only type", [&](EngineSide& e) { return Datagrams{e.frame(TSP_AP_INFO, Bytes(10, 0))}; },
         "sent by devices"},
        {"login payload",
         [&](EngineSide& e) {
             // The same login frame, but with 6 in the first byte.
             return Datagrams{e.frame(TSP_LOGIN, {6, 0, 0, 0, 0, 0, 0, 0})};
         },
         "login payload"},
    };
    for (const ViolationCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        // The device also writes each violation to this log callback.
        SimDut dut(dutConfig(), [&](std::string_view line) { lines.emplace_back(line); });
        EngineSide engine;
        ASSERT_TRUE(connect(dut, engine));
        ASSERT_TRUE(dut.violations().empty()) << violationsOf(dut);
        // Replies are ignored; only the reports matter here.
        for (const Bytes& datagram : c.send(engine)) dut.handle(datagram, kT0);
        EXPECT_TRUE(hasViolation(dut, c.expect)) << violationsOf(dut);
        // Each log line reads "VIOLATION: <device ip>: <text>".
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("VIOLATION: 127.0.0.2: ") && l.find(c.expect) != std::string::npos;
        }));
    }
}

// Faults in session order, each sent to a new device, and none may get a reply.
TEST(SimDutViolations, SessionOrderFaultsAreReported) {
    struct Case {
        const char* name;
        std::function<Bytes(SimDut&, EngineSide&)> send;
        const char* expect;
    } cases[] = {
        {"login before handshake", [](SimDut&, EngineSide& e) { return e.login(); }, "login before a handshake"},
        {"data before login",
         [](SimDut& d, EngineSide& e) {
             // A handshake only, so the data request finds a session key but no login.
             e.acceptHandshake(only(d.handle(e.handshake(), kT0)));
             return e.ump(UMP_GET_PROP, {1, 1, 0, 0, 0});
         },
         "before any login"},
        {"handshake crypt type", [](SimDut&, EngineSide& e) { return e.handshake(3); }, "crypt type 3"},
        {"undecodable engine key",
         [](SimDut&, EngineSide& e) {
             Bytes f = e.handshake();
             // The engine key bytes after the 8-byte head are overwritten and the CRCs resealed,
             // so the device cannot use the key.
             return withCrcs(f, [](Bytes& b) { std::fill(b.begin() + kTspHeadSize + 8, b.end(), 0x5A); });
         },
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDut dut(dutConfig());
        EngineSide engine;
        EXPECT_TRUE(dut.handle(c.send(dut, engine), kT0).empty());
        EXPECT_TRUE(hasViolation(dut, c.expect)) << violationsOf(dut);
    }
}

// A full session of varied well-formed requests, then a second handshake, must report nothing.
TEST(SimDutViolations, AWellBehavedSessionHasNone) {
    SimDut dut(dutConfig("VR-DEV-0001"));
    EngineSide engine;
    ASSERT_TRUE(connect(dut, engine));
    // Five-byte polls of page 1, a test and a fab request, a SIP request and a two-byte page-3
    // read, all well formed.
    dut.handle(engine.ump(UMP_GET_PROP, {1, 5, 0, 0, 0}), kT0);
    dut.handle(engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}), kT0);
    dut.handle(engine.testOper("test_dev_init"), kT0);
    dut.handle(engine.fabOper("build 1001 0 1 1,2"), kT0);
    dut.handle(engine.facSip(17, {0x00, 0xC2, 0x01, 0x00}), kT0);
    dut.handle(engine.ump(UMP_GET_PROP, {3, 28}), kT0);
    // A second handshake starts a new session: sequence numbers may start over.
    engine.seq = 1000;
    ASSERT_TRUE(connect(dut, engine));
    dut.handle(engine.ump(UMP_GET_PROP, {1, 5, 0, 0, 0}), kT0);
    EXPECT_TRUE(dut.violations().empty()) << violationsOf(dut);
}

// --- robustness --------------------------------------------------------

TEST(SimDutRobustness, GarbageNeverBreaksTheDevice) {
    // Truncations, random frames and random UMP packets may raise violations, but the device must
    // still serve a new session afterwards.
    SimDut dut(dutConfig());
    EngineSide engine;
    ASSERT_TRUE(connect(dut, engine));
    std::vector<Bytes> valid = {engine.handshake(),
                                engine.login(),
                                engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}),
                                engine.ump(UMP_SET_PROP, {2, 1, 4, 1, 2, 3, 4}),
                                engine.testOper("test_stop"),
                                engine.fabOper("clear"),
                                engine.facSip(1, Bytes(229, 0)),
                                engine.frame(TSP_FACREG, Bytes(132, 0)),
                                engine.frame(TSP_READ_FILE3, Bytes(10, 0))};
    // Every truncation of a valid frame is reported, whatever its type.
    for (const Bytes& frame : valid) {
        // Every prefix, from empty to one byte short, must add at least one violation.
        for (std::size_t n = 0; n < frame.size(); ++n) {
            uint64_t before = dut.violationCount();
            // The span views the first n bytes without a copy.
            dut.handle(std::span<const uint8_t>(frame.data(), n), kT0);
            EXPECT_GT(dut.violationCount(), before) << "type " << typeOf(frame) << " cut at " << n;
        }
    }
    // A fixed seed makes any failure repeat.
    std::mt19937 random(20261213);
    // The real request types plus 0 and 0xFFFF as unknown ones.
    const uint16_t types[] = {
        TSP_HANDSHAKE, TSP_LOGIN,      TSP_UMP_DATA,    TSP_FACREG, TSP_TEST_OPER, TSP_FAB_OPER, TSP_FAC_SIP_TEST,
        TSP_LOAD_FILE, TSP_READ_FILE3, TSP_WRITE_FILE3, 0,          0xFFFF};
    for (int round = 0; round < 3000; ++round) {
        Bytes payload(random() % 300);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
        // Well-framed random payloads reach every request decoder.
        Bytes frame = engine.frame(types[random() % std::size(types)], payload);
        // Every third frame has one byte XORed with a nonzero value, so it is always changed.
        if (round % 3 == 0 && !frame.empty())
            frame[random() % frame.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        dut.handle(frame, kT0);
        // The bare payload also goes in as an unframed datagram.
        dut.handle(payload, kT0);
    }
    // Random UMP packets inside a live session reach the property and upgrade decoders.
    ASSERT_TRUE(connect(dut, engine));
    const uint16_t commands[] = {UMP_GET_PROP, UMP_SET_PROP, UMP_PROP_REPLY, UMP_UPGRADE, UMP_UPGRADE_STATUS, 0x7777};
    for (int round = 0; round < 3000; ++round) {
        // Odd rounds send payloads under 8 bytes, even rounds under 200.
        Bytes payload(random() % (round % 2 ? 8 : 200));
        for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
        // About one round in four XORs a random plaintext byte with a nonzero value; the rest XOR
        // with 0 and leave the packet as built.
        std::size_t at = random(), flip = random() % 4 == 0 ? 1 + random() % 255 : 0;
        dut.handle(engine.ump(commands[random() % std::size(commands)], payload, std::nullopt,
                              [&](Bytes& plain) { plain[at % plain.size()] ^= static_cast<uint8_t>(flip); }),
                   kT0);
    }
    // Still a working device, even if a mutation happened to ask for a reboot.
    const int64_t later = kT0 + 3'600'000;
    EngineSide fresh;
    // A new engine, an hour after kT0, must still connect and read a property.
    ASSERT_TRUE(connect(dut, fresh, later));
    std::optional<Bytes> ump = fresh.openUmp(only(dut.handle(fresh.ump(UMP_GET_PROP, {1, 5, 0, 0, 0}), later)));
    ASSERT_TRUE(ump.has_value());
    auto parsed = readPropReply(*ump);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->second.size(), 1u);
}

// --- receive model -----------------------------------------------------

// A device whose port A is cabled to the generator through a receive cable
// with the loss table below.
class RxStation {
public:
    explicit RxStation(const std::string& options = "") {
        SimDutConfig config;
        std::string error;
        EXPECT_TRUE(parseDutArgument("127.0.0.2" + options, config, &error)) << error;
        config.rf = &rf;
        config.rxLossDb = {{2412, 18}, {5180, 22}};
        dut = std::make_unique<SimDut>(config);
        EXPECT_TRUE(connect(*dut, engine));
    }

    void generator(double dbm, double mhz) {
        rf.publishGeneratorFrequency(mhz);
        rf.publishGeneratorLevel(dbm);
    }

    // The device's answer; nullopt when it stays silent.
    std::optional<std::string> ask(const std::string& line, int64_t now = kT0) {
        std::vector<Frame> replies = dut->handle(engine.testOper(line), now);
        if (replies.empty()) return std::nullopt;
        EXPECT_EQ(replies.size(), 1u);
        EXPECT_TRUE(wellFormed(replies[0]));
        EXPECT_EQ(typeOf(replies[0]), TSP_TEST_OPER_REPLY);
        Bytes p = payloadOf(replies[0]);
        // The first 4 bytes are the echoed sequence.
        if (p.size() < 4) return std::nullopt;
        return std::string(p.begin() + 4, p.end());
    }

    RfModel rf;
    EngineSide engine;
    std::unique_ptr<SimDut> dut;
};

struct Reading {
    int fch = -1, snr = -1, rssiA = 0, rssiB = 0, wrong = -1, total = -1;
};

// A reading as the engine takes it: its own answer parser, then the JSON,
// which must hold every key as an integer.
std::optional<Reading> readingOf(const std::optional<std::string>& answer) {
    TestResponse response{};
    // Accepted only when the engine's parser returns 1, marks the answer OK and finds JSON in it.
    if (!answer || parseTestResponse(answer->c_str(), &response) != 1 || !response.ok || response.json.empty())
        return std::nullopt;
    CJsonTree json(cJSON_Parse(response.json.c_str()));
    Reading r;
    std::pair<const char*, int*> fields[] = {{"fch", &r.fch},       {"snr", &r.snr},     {"rssi_a", &r.rssiA},
                                             {"rssi_b", &r.rssiB}, {"wrong", &r.wrong}, {"total", &r.total}};
    for (auto [key, value] : fields) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), key);
        // Any missing or non-numeric key rejects the whole reading; values are read as ints.
        if (!cJSON_IsNumber(item)) return std::nullopt;
        *value = item->valueint;
    }
    return r;
}

// The first reading once the device is ready.
std::optional<Reading> firstReading(RxStation& station, int mhz) {
    // Only an exact OK to the start counts.
    if (station.ask("test_run_rssi freq=" + std::to_string(mhz)) != "OK") return std::nullopt;
    return readingOf(station.ask("test_get_rssi"));
}

TEST(SimDutReceive, RssiFollowsTheGeneratorThroughCableLossAndDeviceOffset) {
    struct Case {
        const char* name;
        std::string options;
        std::optional<double> level;  // none: the generator never had a level
        double generatorMhz;
        int testMhz;
        int rssiA, rssiB, snr;
    } cases[] = {
        // input -60 - (22 + 0.4) = -82.4; A reads it +3; B 30 dB lower, above the floor
        {"station rssi start", "", -60, 5180, 5180, -79, -100, 13},
        {"stronger", "", -40, 5180, 5180, -59, -89, 33},
        {"other cable error and offset", ":loss_error=1.6:rssi_offset=0", -40, 5180, 5180, -64, -94, 31},
        {"swapped cables", ":rx_port=B", -40, 5180, 5180, -89, -59, 33},
        {"less isolation", ":isolation=10", -40, 5180, 5180, -59, -69, 33},
        {"other table entry", "", -40, 2412, 2412, -55, -85, 37},
        {"frequency not in the table", "", -70, 5500, 5500, -67, -97, 25},
        {"generator 9.5 MHz off", "", -40, 5189.5, 5180, -59, -89, 33},
        {"generator 15 MHz off", "", -40, 5195, 5180, -100, -100, 0},
        {"no level set", "", std::nullopt, 5180, 5180, -100, -100, 0},
        {"saturated", "", 30, 5180, 5180, 0, -19, 45},
    };
    // Input is the level less the table loss and the default 0.4 dB loss error; A adds the 3 dB
    // offset and rounds, and B reads 30 dB lower. At -40: -40 - 22.4 + 3 = -59.4 reads -59, B -89.
    // With loss error 1.6 and no offset it is -63.6, read -64. At 2412 MHz, -40 - 18.4 + 3 = -55.4
    // reads -55. 5500 MHz is not in the table: -70 - 0.4 + 3 reads -67. At 30 dBm A is held at 0,
    // while B still reads -19.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // rssi_not_ready=0 makes the first reading a real one.
        RxStation station(":rssi_not_ready=0" + c.options);
        station.rf.publishGeneratorFrequency(c.generatorMhz);
        if (c.level) station.rf.publishGeneratorLevel(*c.level);
        std::optional<Reading> r = firstReading(station, c.testMhz);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->fch, 1);
        EXPECT_EQ(r->rssiA, c.rssiA);
        EXPECT_EQ(r->rssiB, c.rssiB);
        EXPECT_EQ(r->snr, c.snr);
        EXPECT_EQ(r->total, 1000);
        EXPECT_TRUE(station.dut->violations().empty()) << violationsOf(*station.dut);
    }
}

TEST(SimDutReceive, PacketsAreLostOnlyBelowTheSensitivity) {
    // At 5180 MHz the cable takes 22.4 dB: the input sits `margin` dB above
    // the default sensitivity of -106 dBm.
    struct Case {
        double margin;
        int wrongLow, wrongHigh;
    } cases[] = {
        {20, 0, 2},   {3.5, 0, 2},    {0.5, 0, 2},      {-0.5, 28, 28},
        {-1, 40, 40}, {-3, 160, 160}, {-5.5, 905, 905}, {-6, 1000, 1000},
    };
    // The level puts the input `margin` dB from -106. Down to 0.5 dB above it, at most 2 packets
    // in 1000 are lost; below it, the losses are exactly 28, 40, 160 and 905, then all 1000 at 6
    // dB under.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margin);
        RxStation station(":rssi_not_ready=0");
        station.generator(-106 + 22.4 + c.margin, 5180);
        std::optional<Reading> r = firstReading(station, 5180);
        ASSERT_TRUE(r.has_value());
        EXPECT_GE(r->wrong, c.wrongLow);
        EXPECT_LE(r->wrong, c.wrongHigh);
        EXPECT_EQ(r->total, 1000);
    }
    // The station's sensitivity start, -80 dBm at 5180 MHz, is well received.
    RxStation station(":rssi_not_ready=0");
    // -80 - 22.4 = -102.4 dBm, 3.6 dB above the sensitivity.
    station.generator(-80, 5180);
    std::optional<Reading> r = firstReading(station, 5180);
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(r->wrong, 2);

    // Stepping down lets no fewer packets through at each step.
    int before = 0;
    // Steps of 0.25 dB from -80 to -90 dBm, each read without restarting the test.
    for (double level = -80; level >= -90; level -= 0.25) {
        station.generator(level, 5180);
        r = readingOf(station.ask("test_get_rssi"));
        ASSERT_TRUE(r.has_value());
        // Only under the sensitivity, from levels below -83.6 dBm, must the losses never fall.
        if (level - 22.4 < -106) {
            EXPECT_GE(r->wrong, before) << level;
        }
        before = r->wrong;
    }
    // At -90 the input is 6.4 dB under, and every packet is lost.
    EXPECT_EQ(before, 1000);
}

TEST(SimDutReceive, TestOperationsFollowTheDevicesState) {
    // Each step: a request and the answer, whole or (ending in '*') its start.
    const std::pair<const char*, const char*> steps[] = {
        {"test_get_rssi", "ERROR: rx test not running"},
        {"test_run_rssi", "ERROR: bad freq"},
        {"test_run_rssi freq=fast", "ERROR: bad freq"},
        {"test_run_rssi freq=0", "ERROR: bad freq"},
        {"test_run_rssi freq=", "ERROR: bad freq"},
        {"test_get_rssi", "ERROR: rx test not running"},
        {"test_run_rssi freq=5180", "OK"},
        {"test_get_rssi", R"(VALUE:{"fch":0,"snr":0,"rssi_a":-100,"rssi_b":-100,"wrong":0,"total":0})"},
        {"test_get_rssi", R"(VALUE:{"fch":0,"snr":0,"rssi_a":-100,"rssi_b":-100,"wrong":0,"total":0})"},
        {"test_get_rssi", R"(VALUE:{"fch":1,"snr":13,"rssi_a":-79,"rssi_b":-100,"wrong":*)"},
        {"test_get_rssi", R"(VALUE:{"fch":1,"snr":13,"rssi_a":-79,"rssi_b":-100,"wrong":*)"},
        {"test_run_rssi  path=1 freq=5180", "OK"},
        {"test_get_rssi", R"(VALUE:{"fch":0,*)"},
        {"test_stop", "OK"},
        {"test_get_rssi", "ERROR: rx test not running"},
        {"test_dev_init", R"(VALUE:{"status":"busy"})"},
        {"test_dev_init", R"(VALUE:{"status":"busy"})"},
        {"test_dev_init", R"(VALUE:{"status":"done"})"},
        {"test_dev_init", R"(VALUE:{"status":"done"})"},
        {"test_run_tx path=0", "OK"},
    };
    // Two not-ready readings after each start, and two busy answers to test_dev_init before done.
    RxStation station(":rssi_not_ready=2:init_busy=2");
    station.generator(-60, 5180);
    // The restart with path=1 brings the not-ready readings back, test_stop ends the receive test,
    // and test_run_tx answers OK.
    for (auto [request, expect] : steps) {
        SCOPED_TRACE(request);
        std::optional<std::string> answer = station.ask(request);
        ASSERT_TRUE(answer.has_value());
        std::string_view e(expect);
        if (e.ends_with('*'))
            EXPECT_TRUE(answer->starts_with(e.substr(0, e.size() - 1))) << *answer;
        else
            EXPECT_EQ(*answer, e);
        TestResponse response{};
        // Every answer must also parse with the engine's own parser.
        EXPECT_EQ(parseTestResponse(answer->c_str(), &response), 1) << *answer;
    }
    EXPECT_TRUE(station.dut->violations().empty()) << violationsOf(*station.dut);
}

TEST(SimDutReceive, RebootForgetsTheReceiveAndTransmitTestsAndTheInit) {
    // Reboot silence of 1000 ms, and a stuck transmitter.
    RxStation station(":rssi_not_ready=0:reboot_ms=1000:tx_stuck=1");
    station.generator(-60, 5180);
    ASSERT_EQ(station.ask("test_dev_init"), R"(VALUE:{"status":"busy"})");
    ASSERT_EQ(station.ask("test_dev_init"), R"(VALUE:{"status":"done"})");
    ASSERT_EQ(station.ask("test_run_rssi freq=5180"), "OK");
    ASSERT_TRUE(readingOf(station.ask("test_get_rssi")).has_value());
    // Starting a TSSI test publishes a TSSI transmission to the RF model.
    ASSERT_EQ(station.ask("test_run_tssi ctrl=open&freq=5180&max_rf=20"), "OK");
    ASSERT_EQ(station.rf.transmission().kind, TxKind::kTssi);
    EXPECT_TRUE(station.dut->handle(station.engine.ump(UMP_REBOOT, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kT0).empty());
    // The reboot ends the transmission at once, before any reconnect.
    EXPECT_EQ(station.rf.transmission().kind, TxKind::kNone);
    const int64_t later = kT0 + 1000;
    // Reconnects exactly at the end of the 1000 ms silence.
    ASSERT_TRUE(connect(*station.dut, station.engine, later));
    EXPECT_EQ(station.ask("test_get_rssi", later), "ERROR: rx test not running");
    EXPECT_EQ(station.ask("test_get_tssi", later), "ERROR: tx test not running");
    // The init starts over as busy.
    EXPECT_EQ(station.ask("test_dev_init", later), R"(VALUE:{"status":"busy"})");
    // A stuck transmitter takes the power of its first request since the restart.
    ASSERT_EQ(station.ask("test_run_tssi ctrl=open&freq=5180&max_rf=14", later), "OK");
    EXPECT_EQ(station.ask("test_get_tssi", later), R"(VALUE:{"sar10":576,"sar_avg":576,"bb_ag":3,"rf_ag":14})");
}

TEST(SimDutReceive, ScriptedAndSilentWordsTakePrecedenceOverTheModel) {
    struct Case {
        std::string options;
        const char* request;
        std::optional<std::string> answer;  // none: no answer at all
    } cases[] = {
        {":test_silent=test_get_rssi", "test_get_rssi", std::nullopt},
        {":test_silent=test_get_rssi", "test_run_rssi freq=5180", "OK"},
        {":test_silent=test_stop,test_dev_init", "test_dev_init", std::nullopt},
        {":test_silent=test_stop:test_silent=test_get_rssi", "test_get_rssi", std::nullopt},
        {":test_silent=test_dev_init:test_reply.test_dev_init=OK", "test_dev_init", std::nullopt},
        {":test_reply.test_get_rssi=VALUE\\:-40", "test_get_rssi", "VALUE:-40"},
        {":test_reply.test_get_rssi=VALUE\\:-40", "test_dev_init", R"(VALUE:{"status":"busy"})"},
        {":test_reply=ERROR\\:scripted", "test_dev_init", "ERROR:scripted"},
        {":test_reply=ERROR\\:scripted:test_reply.test_stop=OK", "test_stop", "OK"},
        {":test_silent=test_get_tssi", "test_get_tssi", std::nullopt},
        {":test_reply.test_run_tssi=ERROR\\:busy", "test_run_tssi ctrl=open&freq=5180&max_rf=20", "ERROR:busy"},
        {":test_reply=OK", "test_get_tssi", "OK"},
    };
    // A silent word gets no answer even when a reply is scripted for it. Lists and repeated
    // options add up, and test_reply.<word> beats the general test_reply. "\\:" puts a colon
    // inside a value, and words with nothing scripted keep the model's answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.request);
        RxStation station(c.options);
        station.generator(-60, 5180);
        EXPECT_EQ(station.ask(c.request), c.answer);
        EXPECT_TRUE(station.dut->violations().empty()) << violationsOf(*station.dut);
    }
}

TEST(SimDutReceive, NoiseJittersEachReadingWithinItsBoundRepeatably) {
    // Builds a new station on each call, so the two calls compare whole runs.
    auto readings = [] {
        RxStation station(":rssi_not_ready=0:rssi_noise=3");
        station.generator(-40, 5180);  // -59 on A, -89 on B without noise
        std::vector<std::pair<int, int>> out;
        if (station.ask("test_run_rssi freq=5180") != "OK") return out;
        for (int i = 0; i < 300; ++i) {
            std::optional<Reading> r = readingOf(station.ask("test_get_rssi"));
            if (!r) return out;
            out.emplace_back(r->rssiA, r->rssiB);
        }
        return out;
    };
    std::vector<std::pair<int, int>> first = readings();
    ASSERT_EQ(first.size(), 300u);
    // minmax_element orders the pairs by A first, so these are the extremes of A.
    auto [minA, maxA] = std::minmax_element(first.begin(), first.end());
    // With noise 3, the 300 readings reach both ends of -59 ± 3.
    EXPECT_EQ(minA->first, -62);
    EXPECT_EQ(maxA->first, -56);
    // B stays within 3 dB of its -89.
    for (auto [a, b] : first) EXPECT_LE(std::abs(b + 89), 3);
    // A second station gives the same sequence, so the noise repeats from run to run.
    EXPECT_EQ(readings(), first);
}

// --- command-line options ----------------------------------------------

TEST(SimDutConfigText, OptionsSetIdentityAndBehaviour) {
    struct Case {
        const char* dutArgument;
        std::function<bool(const SimDutConfig&)> holds;
    } cases[] = {
        {"127.0.0.2", [](const SimDutConfig& c) { return c.ip == ipOf("127.0.0.2") && c.identity.deviceSn.empty(); }},
        {"127.0.0.3:registered=VR-DEV-0001",
         [](const SimDutConfig& c) { return c.ip == ipOf("127.0.0.3") && c.identity.deviceSn == "VR-DEV-0001"; }},
        {"127.0.0.4:crypt=2:login=fail:auth_code=9",
         [](const SimDutConfig& c) {
             return c.behaviour.handshakeCryptType == 2 && c.behaviour.refuseLogin && c.behaviour.authFailCode == 9;
         }},
        {"127.0.0.5:test_reply.test_get_rssi=VALUE\\:-40:reboot_ms=500",
         [](const SimDutConfig& c) {
             // The escaped colon comes through as ':' in the reply.
             auto it = c.behaviour.testOperReplies.find("test_get_rssi");
             return it != c.behaviour.testOperReplies.end() && it->second == "VALUE:-40" &&
                    c.behaviour.rebootSilenceMs == 500;
         }},
        {"127.0.0.6:cpuid=000102030405060708090a0b:facreg=fail:apinfo=login",
         [](const SimDutConfig& c) {
             // 24 hex digits give the 12 cpu id bytes, the last one 0x0b.
             return c.identity.cpuId[11] == 0x0b && c.behaviour.refuseRegistration && c.behaviour.apInfoAfterLogin;
         }},
        {"127.0.0.7",
         [](const SimDutConfig& c) {
             // An address alone leaves every default, checked here field by field.
             const SimDutRadio& r = c.radio;
             const SimDutTransmitter& t = c.transmitter;
             const SimDutBehaviour& b = c.behaviour;
             if (b.facSipReply || !b.facSipReplies.empty() || !b.silentSipTypes.empty() || b.otaAnswerMs != 0 ||
                 b.registrationKey)
                 return false;
             return !c.behaviour.testOperReply && c.behaviour.silentTestWords.empty() && r.lossErrorDb == 0.4 &&
                    r.rssiOffsetDb == 3 && r.rxPort == 'A' && r.isolationDb == 30 && r.rssiNoiseDb == 0 &&
                    r.sensitivityDbm == -106 && r.rssiNotReady == 1 && r.initBusy == 1 && t.maxDbm == 30 &&
                    t.port == 'A' && t.bOffsetDb == -1.2 && t.noiseDb == 0 && !t.stuck && t.lossErrorDb == 0.3;
         }},
        {"127.0.0.9:sip_reply=ERROR\\: flash:sip_reply.4=OK later:sip_reply.0=:sip_silent=1,20:sip_silent=255"
         ":ota_ms=1500:reg_key=00112233445566778899aabbccddeeFF",
         [](const SimDutConfig& c) {
             // sip_reply sets one reply for all sub-types and sip_reply.<n> one sub-type, even to
             // empty text; sip_silent lists add up across options; reg_key takes 32 hex digits in
             // either case.
             const SimDutBehaviour& b = c.behaviour;
             const std::array<uint8_t, 16> key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
             return b.facSipReply == "ERROR: flash" &&
                    b.facSipReplies == std::map<uint8_t, std::string>{{0, ""}, {4, "OK later"}} &&
                    b.silentSipTypes == std::set<uint8_t>{1, 20, 255} && b.otaAnswerMs == 1500 &&
                    b.registrationKey == key;
         }},
        {"127.0.0.8:tx_max=24.5:tx_port=B:tx_b_offset=0.5:tx_noise=0.25:tx_stuck=1:tx_loss_error=-0.2",
         [](const SimDutConfig& c) {
             const SimDutTransmitter& t = c.transmitter;
             return t.maxDbm == 24.5 && t.port == 'B' && t.bOffsetDb == 0.5 && t.noiseDb == 0.25 && t.stuck &&
                    t.lossErrorDb == -0.2;
         }},
        {"127.0.0.7:loss_error=-1.5:rssi_offset=-2:rx_port=B:isolation=25.5:rssi_noise=2:sensitivity=-98.5"
         ":rssi_not_ready=0:init_busy=3:test_silent=test_get_rssi,test_stop:test_silent=test_dev_init:test_reply=",
         [](const SimDutConfig& c) {
             const SimDutRadio& r = c.radio;
             // test_reply= with nothing after it sets an empty reply, not none.
             return r.lossErrorDb == -1.5 && r.rssiOffsetDb == -2 && r.rxPort == 'B' && r.isolationDb == 25.5 &&
                    r.rssiNoiseDb == 2 && r.sensitivityDbm == -98.5 && r.rssiNotReady == 0 && r.initBusy == 3 &&
                    c.behaviour.silentTestWords ==
                        std::set<std::string, std::less<>>{"test_dev_init", "test_get_rssi", "test_stop"} &&
                    c.behaviour.testOperReply == "";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dutArgument);
        SimDutConfig config;
        std::string error;
        ASSERT_TRUE(parseDutArgument(c.dutArgument, config, &error)) << error;
        EXPECT_TRUE(c.holds(config));
    }
}

TEST(SimDutConfigText, BadOptionsAreRefusedWithAReason) {
    struct Case {
        const char* dutArgument;
        const char* reason;
    } cases[] = {
        {"127.0.0.300", "bad address"},
        {"127.0.0.2:colour=red", "unknown option 'colour'"},
        {"127.0.0.2:crypt=256", "bad value '256' for crypt"},
        {"127.0.0.2:cpuid=0102", "bad value"},
        {"127.0.0.2:login=maybe", "bad value"},
        {"127.0.0.2:registered", "expected key=value"},
        {"127.0.0.2:reboot_ms=-1", "bad value"},
        {"127.0.0.2:rx_port=C", "bad value 'C' for rx_port"},
        {"127.0.0.2:rx_port=a", "bad value"},
        {"127.0.0.2:loss_error=0.4dB", "bad value"},
        {"127.0.0.2:rssi_offset=61", "bad value"},
        {"127.0.0.2:isolation=nan", "bad value"},
        {"127.0.0.2:isolation=-1", "bad value"},
        {"127.0.0.2:rssi_noise=1.5", "bad value"},
        {"127.0.0.2:rssi_noise=41", "bad value"},
        {"127.0.0.2:sensitivity=", "bad value"},
        {"127.0.0.2:sensitivity=5", "bad value"},
        {"127.0.0.2:rssi_not_ready=-1", "bad value"},
        {"127.0.0.2:init_busy=many", "bad value"},
        {"127.0.0.2:test_silent=", "bad value"},
        {"127.0.0.2:test_silent=test_stop,,test_dev_init", "bad value"},
        {"127.0.0.2:test_silent=test stop", "bad value"},
        {"127.0.0.2:tx_max=51", "bad value '51' for tx_max"},
        {"127.0.0.2:tx_max=30dBm", "bad value"},
        {"127.0.0.2:tx_port=AB", "bad value"},
        {"127.0.0.2:tx_b_offset=-21", "bad value"},
        {"127.0.0.2:tx_noise=-0.1", "bad value"},
        {"127.0.0.2:tx_noise=inf", "bad value"},
        {"127.0.0.2:tx_stuck=yes", "bad value"},
        {"127.0.0.2:tx_stuck=", "bad value"},
        {"127.0.0.2:tx_loss_error=nan", "bad value"},
        {"127.0.0.2:sip_reply.x=OK", "bad sub-type in 'sip_reply.x'"},
        {"127.0.0.2:sip_reply.256=OK", "bad sub-type"},
        {"127.0.0.2:sip_reply.=OK", "bad sub-type"},
        {"127.0.0.2:sip_silent=", "bad value '' for sip_silent"},
        {"127.0.0.2:sip_silent=1,,2", "bad value"},
        {"127.0.0.2:sip_silent=256", "bad value"},
        {"127.0.0.2:sip_silent=-1", "bad value"},
        {"127.0.0.2:sip_silent=ota", "bad value"},
        {"127.0.0.2:ota_ms=-1", "bad value '-1' for ota_ms"},
        {"127.0.0.2:ota_ms=3600001", "bad value"},
        {"127.0.0.2:reg_key=00112233", "bad value '00112233' for reg_key"},
        {"127.0.0.2:reg_key=zz112233445566778899aabbccddeeff", "bad value"},
        {"127.0.0.2:reg_key=00112233445566778899aabbccddeeff00", "bad value"},
        {"127.0.0.2:fab_silent=", "bad value '' for fab_silent"},
        {"127.0.0.2:mcurate_rx=-1", "bad value"},
        {"127.0.0.2:mcurate_status=1", "bad value '1' for mcurate_status"},
        {"127.0.0.2:mcurate_status=1,256", "bad value"},
        {"127.0.0.2:mesh=v2", "bad value 'v2' for mesh"},
        {"127.0.0.2:mesh_ms=3600001", "bad value"},
        {"127.0.0.2:file_corrupt=yes", "bad value"},
        {"127.0.0.2:upgrade=later", "bad value 'later' for upgrade"},
        {"127.0.0.2:upgrade_ms=-1", "bad value"},
        {"127.0.0.2:reset_if=", "bad value '' for reset_if"},
        {"127.0.0.2:reset_if=eth/0", "bad value"},
        {"127.0.0.2:reset_if=abcdefghijklmnop", "bad value"},
        {"127.0.0.2:file.x=/dev/null", "bad file type in 'file.x'"},
        {"127.0.0.2:file.0=/nonexistent-radado/rssi.bin", "file.0=/nonexistent-radado/rssi.bin: No such file"},
        {"127.0.0.2:file.0=/dev/null", "not a regular file"},
    };
    // Each refusal returns false and leaves a reason in `error`: unknown keys, a missing '=',
    // numbers out of range, unit suffixes, nan and inf, bad lists, hex of the wrong length, and
    // files that are missing or not regular.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dutArgument);
        SimDutConfig config;
        std::string error;
        EXPECT_FALSE(parseDutArgument(c.dutArgument, config, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// --- over UDP ----------------------------------------------------------

class EngineSocket {
public:
    // Bound to loopback with port 0, so the system picks a free port for replies to come back to.
    EngineSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    void sendTo(const char* ip, const Bytes& frame) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ipOf(ip);
        // Every simulated device listens on port 5656 at its own address.
        to.sin_port = htons(5656);
        ::sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // A datagram and its sender's address, served by the server meanwhile.
    std::optional<std::pair<Bytes, std::string>> receive(SimDutServer& server) {
        // Up to 50 rounds of serving for 10 ms and polling for 10 ms, about a second in all, since
        // the server is driven only from this call.
        for (int i = 0; i < 50; ++i) {
            server.serveOnce(10);
            if (auto datagram = receive(10)) return datagram;
        }
        return std::nullopt;
    }

    // A datagram from a device served elsewhere.
    std::optional<std::pair<Bytes, std::string>> receive(int waitMs) {
        pollfd readable{fd_.get(), POLLIN, 0};
        if (::poll(&readable, 1, waitMs) != 1) return std::nullopt;
        // 64 KiB holds any UDP datagram.
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        // The sender's dotted address tells which device answered.
        return std::make_pair(buffer, dottedIp(from.sin_addr.s_addr));
    }

private:
    UniqueFd fd_;
};

// Two devices on one server, each answering from its own address with its own serial.
TEST(SimDutServer, HostsSeveralDevicesEachOnItsOwnAddress) {
    SimDutServer server;
    for (const char* dutArgument : {"127.0.0.2", "127.0.0.3:registered=VR-DEV-0001"}) {
        SimDutConfig config;
        std::string error;
        ASSERT_TRUE(parseDutArgument(dutArgument, config, &error)) << error;
        // If the server cannot bind port 5656, the test is skipped rather than failed.
        if (!server.add(config, &error)) GTEST_SKIP() << error << " (port 5656 in use outside a private namespace?)";
    }
    EngineSocket socket;
    struct Case {
        const char* ip;
        Bytes serial;
    } cases[] = {{"127.0.0.2", {}}, {"127.0.0.3", bytesOf("VR-DEV-0001")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EngineSide engine;
        socket.sendTo(c.ip, engine.handshake());
        auto hello = socket.receive(server);
        ASSERT_TRUE(hello.has_value());
        // The reply comes from the address the request was sent to.
        EXPECT_EQ(hello->second, c.ip);
        ASSERT_TRUE(engine.acceptHandshake(hello->first));
        socket.sendTo(c.ip, engine.login());
        auto login = socket.receive(server);
        ASSERT_TRUE(login.has_value());
        ASSERT_TRUE(engine.acceptLogin(login->first).has_value());
        socket.sendTo(c.ip, engine.ump(UMP_GET_PROP, {1, 1, 0, 0, 0}));
        auto reply = socket.receive(server);
        ASSERT_TRUE(reply.has_value());
        std::optional<Bytes> ump = engine.openUmp(reply->first);
        ASSERT_TRUE(ump.has_value());
        auto parsed = readPropReply(*ump);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->second.size(), 1u);
        EXPECT_EQ(parsed->second[0].value, c.serial);
    }
    // Index 1 is the second device added, the registered one.
    ASSERT_TRUE(server.sendApInfo(1));
    auto info = socket.receive(server);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->second, "127.0.0.3");
    EXPECT_EQ(typeOf(info->first), TSP_AP_INFO);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payloadOf(info->first).data())), "VR-DEV-0001");
    EXPECT_EQ(server.dut(0).violationCount() + server.dut(1).violationCount(), 0u);
}

// --- the program -------------------------------------------------------

using namespace std::chrono_literals;

// Runs the program against a shared model file and the fab cable table, and reads RSSI from it
// over UDP.
TEST(SimDutProgram, ReadsTheCarrierFromTheModelFileThroughTheFabCableLoss) {
    namespace fs = std::filesystem;
    // A per-process path; any leftover file is removed before mapping.
    fs::path modelPath = fs::temp_directory_path() / ("sim-dut-model-" + std::to_string(::getpid()));
    fs::remove(modelPath);
    std::string error;
    // Both the test and the program map this file, so levels published here reach the running
    // device.
    std::unique_ptr<RfModel> generator = RfModel::mapFile(modelPath.string(), &error);
    ASSERT_TRUE(generator) << error;
    generator->publishGeneratorFrequency(5180);
    generator->publishGeneratorLevel(-60);
    Process sim({RADADO_SIM_DUT_BIN, "--model", modelPath.string(), "--fab", RADADO_SOURCE_DIR "/cfg/fab.cfg",
                 "--dut", "127.0.0.2:rssi_not_ready=0"});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits up to 5 s for the ready line, and gives up early if the program exits.
    while (sim.running() && sim.output().find("serving on port") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_NE(sim.output().find("serving on port"), std::string::npos) << sim.output() << sim.errors();

    EngineSocket socket;
    EngineSide engine;
    // Each request waits up to 2 s for the program's reply; with none, an empty frame comes back.
    auto exchange = [&](const Bytes& frame) {
        socket.sendTo("127.0.0.2", frame);
        auto reply = socket.receive(2000);
        return reply ? reply->first : Bytes();
    };
    ASSERT_TRUE(engine.acceptHandshake(exchange(engine.handshake())));
    ASSERT_TRUE(engine.acceptLogin(exchange(engine.login())).has_value());
    auto ask = [&](const std::string& line) {
        Bytes p = payloadOf(exchange(engine.testOper(line)));
        return p.size() < 4 ? std::string() : std::string(p.begin() + 4, p.end());
    };
    ASSERT_EQ(ask("test_run_rssi freq=5180"), "OK");
    // cfg/fab.cfg: 22 dB at 5180 MHz; with the defaults the device reads 22.4 dB less, plus 3.
    for (auto [level, rssi] : {std::pair{-60.0, -79}, std::pair{-40.0, -59}}) {
        // Published while the program runs; the next reading sees the new level.
        generator->publishGeneratorLevel(level);
        std::optional<Reading> r = readingOf(ask("test_get_rssi"));
        ASSERT_TRUE(r.has_value()) << level;
        EXPECT_EQ(r->rssiA, rssi);
    }
    // SIGTERM ends it with status 0, and its output reports the last generator state it saw.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(5s), 0) << sim.output();
    EXPECT_NE(sim.output().find("127.0.0.2: rx: generator -40.00 dBm at 5180.000 MHz"), std::string::npos)
        << sim.output();
    fs::remove(modelPath);
}

TEST(SimDutProgram, UnusableModelOrFabFileEndsWithStatus2) {
    std::string directory = std::filesystem::temp_directory_path().string();
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--model", directory}, "Is a directory"},
        {{"--model", "/dev/null"}, "not a regular file"},
        {{"--model", "/nonexistent-radado/model"}, "No such file"},
        {{"--fab", "/nonexistent-radado/fab.cfg"}, "not a valid fab.cfg"},
        {{"--fab", RADADO_SOURCE_DIR "/README.md"}, "not a valid fab.cfg"},
    };
    // Each unusable file must end the program with status 2 and name the reason on stderr.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> argv = {RADADO_SIM_DUT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--dut", "127.0.0.2"});
        Process sim(argv);
        EXPECT_EQ(sim.wait(5s), 2);
        EXPECT_NE(sim.errors().find(c.reason), std::string::npos) << sim.errors();
    }
}

}  // namespace
