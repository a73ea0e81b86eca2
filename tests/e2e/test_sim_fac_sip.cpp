// The simulated device's factory test service (FAC SIP requests) and its
// registration, driven in-process with frames laid out as the engine sends
// them, and over loopback by the engine's own session code.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/UmpClient.h"
#include "device/UmpManager.h"
#include "device/UmpRequests.h"
#include "device/tsp_ump.h"
#include "dut/SimDut.h"
#include "dut/SimDutServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Clock origin in milliseconds for every in-process call; delays are checked as offsets from it,
// so ota_ms=500 makes a reply due at kT0 + 500.
constexpr int64_t kT0 = 1'000'000;

// The result is the address in network byte order, as s_addr holds it; addUmpClient and
// lookupUmpClient are given it in that form.
uint32_t ipOf(const char* dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted, &addr);
    return addr.s_addr;
}

// Options are appended to the device address, such as ":ota_ms=500". A parse failure is recorded
// as a test failure, but a device is still built from whatever the config holds. With a log, every
// device log line is kept, so tests can count one line per request.
std::unique_ptr<SimDut> device(const std::string& options = "", std::vector<std::string>* log = nullptr) {
    SimDutConfig config;
    std::string error;
    EXPECT_TRUE(parseDutArgument("127.0.0.2" + options, config, &error)) << error;
    SimDut::LogSink sink;
    if (log) sink = [log](std::string_view line) { log->emplace_back(line); };
    return std::make_unique<SimDut>(config, sink);
}

// Little-endian, low byte first: le16(5180) gives {0x3C, 0x14}.
Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// Joins the parts in order; an empty list gives an empty vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A text, zero-filled to `size` bytes when shorter.
Bytes text(const std::string& t, std::size_t size = 0) {
    // Never truncates: a text longer than `size` keeps all its bytes, so text(std::string(32,
    // 'P')) fills a 32-byte field with no NUL.
    Bytes out(t.begin(), t.end());
    out.resize(std::max(size, out.size()), 0);
    return out;
}
// The layout is 4 leading zero bytes, then a 128-byte url, a 33-byte md5 and a 64-byte version,
// for 229 bytes in all. The malformed-data test sets byte 0 to 1 to break the zero lead.
Bytes otaRecord(const std::string& url, const std::string& md5, const std::string& version) {
    return cat({Bytes(4, 0), text(url, 128), text(md5, 33), text(version, 64)});
}
// 16 bytes of 0x5A with the last one chosen; key(0xCD) ends 5A CD, which the masked read shows as
// "****5acd".
Bytes key(uint8_t last) {
    Bytes k(16, 0x5A);
    k[15] = last;
    return k;
}

// The request as the engine frames it (in the clear).
Bytes sipFrame(uint32_t sequence, uint8_t subType, const Bytes& data) {
    // The payload is a 4-byte LE sequence, a 1-byte sub-type and a 2-byte LE data length, followed
    // by the data. For example, sequence 1000, sub-type 6 and le32(9) give an 11-byte payload.
    Bytes payload = cat({le32(sequence), {subType}, le16(static_cast<uint16_t>(data.size())), data});
    // The buffer is sized for the header plus the payload, then cut to the length build_tsp_body
    // reports; the null last argument gives the clear frame.
    Bytes frame(kTspHeadSize + payload.size());
    frame.resize(build_tsp_body(frame.data(), frame.size(), payload.data(), payload.size(), TSP_FAC_SIP_TEST, nullptr));
    return frame;
}

// Sequence and text of a FAC SIP reply, checked as the engine reads it.
std::optional<std::pair<uint32_t, std::string>> sipAnswer(const Bytes& frame) {
    // A reply payload has no sub-type byte: the sequence is at 0..3, the LE16 text length at 4..5,
    // and the text from 6 with no terminator.
    st_tsp_head head{};
    std::span<const uint8_t> p;
    // Anything that is not a well-formed FAC SIP reply, or is shorter than the 6 fixed bytes, is
    // treated as no answer.
    if (!readTspFrame(frame, &head, &p) || head.type != TSP_FAC_SIP_TEST_REPLY || p.size() < 6) return std::nullopt;
    std::size_t length = readLe16(p.data() + 4);
    // The stated length must match the remaining bytes exactly; a reply with trailing bytes is
    // rejected too.
    if (6 + length != p.size()) return std::nullopt;
    return std::make_pair(readLe32(p.data()), std::string(p.begin() + 6, p.end()));
}

// Asks one sub-type: the answer, or nullopt when none comes at once.
class Asker {
public:
    explicit Asker(SimDut& dut) : dut_(dut) {}
    // Every call takes a fresh sequence, whether or not it is answered. No reply means the device
    // delayed or withheld it. More than one reply is a failure, and a malformed reply returns a
    // marker text so the caller's comparison fails visibly.
    std::optional<std::string> operator()(uint8_t subType, const Bytes& data, int64_t now = kT0) {
        uint32_t sequence = next++;
        std::vector<Frame> replies = dut_.handle(sipFrame(sequence, subType, data), now);
        if (replies.empty()) return std::nullopt;
        EXPECT_EQ(replies.size(), 1u);
        auto answer = sipAnswer(replies[0]);
        if (!answer) return "<malformed reply>";
        EXPECT_EQ(answer->first, sequence);
        return answer->second;
    }
    // Public, so a test can note the sequence of a delayed request before asking it and later
    // match the late answer.
    uint32_t next = 1000;

private:
    SimDut& dut_;
};

// Joins the violations one per line, for failure messages.
std::string violationsOf(const SimDut& dut) {
    std::string all;
    for (const std::string& v : dut.violations()) all += v + "\n";
    return all;
}

struct Step {
    uint8_t subType;
    Bytes data;
    const char* answer;
};

struct StepCase {
    const char* name;
    std::vector<Step> steps;  // on one device, in order
    // Runs on the device after all steps, to check state that no answer shows.
    std::function<void(const SimDut&)> check = {};
};

// Sub-type 6 asks for one value by its cmd.
Step readCmd(uint32_t cmd, const char* answer) {
    // For example, readCmd(9, "OK VR-DEV-4242") reads the serial back once sub-type 5 has written
    // it. A value never written answers a bare "OK".
    return {6, le32(cmd), answer};
}

TEST(SimFacSip, EachRequestIsAnsweredAndReadsBackWhatWasWritten) {
    // Refusals such as "ERROR: bad data" in these cases are ordinary answers, not violations; each
    // case ends by requiring an empty violation list.
    const StepCase cases[] = {
        {"device serial",
         {readCmd(9, "OK"), {5, text("VR-DEV-4242", 32), "OK"}, readCmd(9, "OK VR-DEV-4242")},
         [](const SimDut& d) { EXPECT_EQ(d.property(1, 1), text("VR-DEV-4242")); }},
        {"empty serials are refused",
         {{5, Bytes(32, 0), "ERROR: empty sn"}, {8, Bytes(32, 0), "ERROR: empty sn"}, readCmd(9, "OK")},
         [](const SimDut& d) {
             // A refused write leaves the serial property empty rather than registering zeros.
             EXPECT_EQ(d.property(1, 1), Bytes());
             EXPECT_EQ(d.factoryData().productSn, "");
         }},
        {"product serial, a full field without a NUL",
         {{8, text(std::string(32, 'P')), "OK"}},
         [](const SimDut& d) { EXPECT_EQ(d.factoryData().productSn, std::string(32, 'P')); }},
        {"firmware version and module serial", {{9, {}, "OK mcu-1.0.0"}, readCmd(10, "OK VR-MSN-3")}},
        {"node id, in two or four bytes",
         {readCmd(12, "OK 1"),
          {10, le16(77), "OK"},
          readCmd(12, "OK 77"),
          {10, le32(65535), "OK"},
          readCmd(12, "OK 65535"),
          {10, le32(65536), "ERROR: bad data"},
          {10, {7}, "ERROR: bad data"},
          readCmd(12, "OK 65535")},
         [](const SimDut& d) {
             // The node id also appears in the AP info frame, as LE16 at payload bytes 117..118;
             // 65535 is the last value written, since 65536 and the 1-byte form were refused.
             Bytes info = d.apInfoFrame();
             ASSERT_GE(info.size(), kTspHeadSize + 119);
             EXPECT_EQ(readLe16(info.data() + kTspHeadSize + 117), 65535);
         }},
        {"secret key, read back masked",
         {readCmd(14, "OK"),
          {11, key(0xCD), "OK"},
          readCmd(14, "OK ****5acd"),
          {11, Bytes(15, 1), "ERROR: bad data"},
          readCmd(14, "OK ****5acd")}},
        {"BR frequency list",
         {readCmd(15, "OK"),
          {12, cat({le16(5180), le16(5200), le16(5745)}), "OK"},
          readCmd(15, "OK 5180,5200,5745"),
          {12, {}, "OK"},  // registered as it is
          {12, {1, 2, 3}, "ERROR: bad data"},
          {12, cat({le16(5180), le16(0)}), "ERROR: bad data"},
          {12, Bytes(66, 1), "ERROR: bad data"},
          readCmd(15, "OK 5180,5200,5745")}},
        {"framework: the MC configuration",
         {readCmd(21, "OK VR-MC-1"),
          {13, text("mesh 8 slots", 20), "OK"},
          readCmd(21, "OK mesh 8 slots"),
          {13, {}, "OK"},
          {13, {0, 'x'}, "ERROR: empty framework"},
          readCmd(21, "OK mesh 8 slots")}},
        {"CS, DL and UL frames",
         {readCmd(2, "OK 0 0 0 0"),
          {21, {20, 23, 7, 0x3C}, "OK"},
          {22, {40, 18, 5, 0x64}, "OK"},
          {23, {80, 10, 3, 0xA0}, "OK"},
          readCmd(2, "OK 20 23 7 60"),
          readCmd(3, "OK 40 18 5 100"),
          readCmd(4, "OK 80 10 3 160")}},
        {"frequency adaptive, plain and extended",
         {readCmd(5, "OK 0 0 0"),
          {14, {1}, "OK"},
          readCmd(5, "OK 1 0 0"),
          {25, cat({{0}, le16(300), le16(40)}), "OK"},
          readCmd(5, "OK 0 300 40"),
          {14, {1}, "OK"},
          readCmd(5, "OK 1 300 40"),
          {14, {1, 2}, "ERROR: bad data"}}},
        {"power and rate adaptive, plain and extended",
         {{15, {1}, "OK"},
          readCmd(6, "OK 1 0"),
          {26, {0, 5}, "OK"},
          readCmd(6, "OK 0 5"),
          {16, {1, 9}, "OK"},
          {27, {1, 4}, "OK"},
          readCmd(7, "OK 1 4"),
          {16, {}, "OK"},
          {15, {1, 2, 3}, "ERROR: bad data"},
          readCmd(6, "OK 0 5")}},
        {"common parameters, plain and extended",
         {readCmd(8, "OK 0 0 0 0"),
          {18, {1}, "OK"},
          readCmd(8, "OK 1 0 0 0"),
          {24, {0, 3, 1, 0xFE}, "OK"},
          readCmd(8, "OK 0 3 1 -2"),
          {18, {2}, "ERROR: bad role"},
          {24, {5, 0, 0, 0}, "ERROR: bad role"},
          {18, {}, "ERROR: bad data"},
          readCmd(8, "OK 0 3 1 -2")}},
        {"firmware id",
         {readCmd(16, "OK"),
          {19, text("FW-0x77"), "OK"},
          readCmd(16, "OK FW-0x77"),
          {19, {}, "OK"},  // the engine's register form: id 32
          readCmd(16, "OK 32")}},
        {"unknown read and sub-types",
         {readCmd(11, "ERROR: unknown cmd 11"),
          readCmd(70000, "ERROR: unknown cmd 70000"),
          {0, {}, "ERROR: unknown type 0"},
          {28, {1}, "ERROR: unknown type 28"}}},
        {"IO test and clean flash", {{2, {1}, "OK"}, {7, {}, "OK"}}},
        {"log baud",
         {{17, le32(9600), "OK"}, {17, le32(0), "ERROR: bad baud"}},
         [](const SimDut& d) { EXPECT_EQ(d.factoryData().logBaud, 9600u); }},
        {"RF switch: 0, 1 or 3 each",
         {{3, {1, 0, 3, 1}, "OK"}, {3, {0, 2, 0, 0}, "ERROR: bad switch"}},
         [](const SimDut& d) {
             EXPECT_EQ(d.factoryData().rfSwitch, (std::array<uint8_t, 4>{1, 0, 3, 1}));
         }},
        {"OTA downloads",
         {{1, otaRecord("", "", ""), "ERROR: empty url"},
          {4, otaRecord("http://127.0.0.1/rom.bin", std::string(32, 'e'), "2.0.1"), "OK"}},
         [](const SimDut& d) {
             ASSERT_TRUE(d.lastOta().has_value());
             EXPECT_EQ(d.lastOta()->subType, 4);
             EXPECT_EQ(d.lastOta()->url, "http://127.0.0.1/rom.bin");
             EXPECT_EQ(d.lastOta()->md5, std::string(32, 'e'));
             EXPECT_EQ(d.lastOta()->version, "2.0.1");
         }},
    };
    // Each case gets a fresh device, so no values carry over between cases.
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        std::unique_ptr<SimDut> dut = device("", &log);
        Asker ask(*dut);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "sub-type " << int(step.subType));
            EXPECT_EQ(ask(step.subType, step.data), step.answer);
        }
        if (c.check) c.check(*dut);
        // One log line per request, answered or refused.
        EXPECT_EQ(log.size(), c.steps.size());
        EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
    }
}

// Data of the wrong size for a fixed-size sub-type, or an OTA record without its zero lead, is
// answered "ERROR: bad data" but, unlike the refusals above, it also records exactly one
// violation.
TEST(SimFacSip, MalformedDataIsAViolationAndChangesNothing) {
    struct Case {
        uint8_t subType;
        Bytes data;
        const char* violation;
    };
    // A well-formed record except for a nonzero first byte.
    Bytes notZeroLed = otaRecord("http://127.0.0.1/rom.bin", "", "");
    notZeroLed[0] = 1;
    const Case cases[] = {
        {5, text("VR-DEV-42"), "sub-type 5 carries 9 data bytes, expected 32"},
        {21, {1, 2, 3}, "sub-type 21 carries 3 data bytes, expected 4"},
        {4, notZeroLed, "not zero-led"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.subType));
        std::unique_ptr<SimDut> dut = device();
        // A temporary Asker is enough, since each case asks only once.
        EXPECT_EQ(Asker(*dut)(c.subType, c.data), "ERROR: bad data");
        ASSERT_EQ(dut->violations().size(), 1u);
        EXPECT_NE(dut->violations()[0].find(c.violation), std::string::npos) << violationsOf(*dut);
        // None of the three writes may leave a trace: the serial, the OTA record and the first
        // frame stay at their defaults.
        EXPECT_EQ(dut->property(1, 1), Bytes());
        EXPECT_FALSE(dut->lastOta().has_value());
        EXPECT_EQ(dut->factoryData().frames[0].bandwidth, 0);
    }
}

// sip_reply=T answers every sub-type with T, and sip_reply.N overrides it for sub-type N. A
// scripted answer also stops the device from acting, so no serial is written and sub-type 20 does
// not reboot. sip_silent=list gets no reply at all and wins over a scripted reply for the same
// sub-type. An empty sip_reply.N answers with empty text.
TEST(SimFacSip, ScriptedAnswersWinOverTheDeviceAndSilentTypesGetNone) {
    const std::string serial = "VR-DEV-4242";
    struct Ask {
        uint8_t subType;
        std::optional<std::string> answer;
    };
    struct Case {
        const char* options;
        // The "\\:" in the options below is a backslash before a colon, so the colon stays part of
        // the answer text instead of separating options.
        std::vector<Ask> asks;  // sub-type 5 writes the serial, 9 asks the version, 20 reboots
        bool serialWritten;
    } cases[] = {
        {"", {{5, "OK"}, {9, "OK mcu-1.0.0"}}, true},
        {":sip_reply=ERROR\\: flash",
         {{5, "ERROR: flash"}, {9, "ERROR: flash"}, {20, "ERROR: flash"}, {9, "ERROR: flash"}},
         false},
        {":sip_reply=ERROR\\: flash:sip_reply.9=OK fw-x", {{5, "ERROR: flash"}, {9, "OK fw-x"}}, false},
        {":sip_reply.9=OK fw-x", {{5, "OK"}, {9, "OK fw-x"}}, true},
        {":sip_reply.5=", {{5, ""}, {9, "OK mcu-1.0.0"}}, false},
        {":sip_silent=5,20", {{5, std::nullopt}, {20, std::nullopt}, {9, "OK mcu-1.0.0"}}, false},
        {":sip_silent=5:sip_reply.5=OK", {{5, std::nullopt}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> log;
        std::unique_ptr<SimDut> dut = device(c.options, &log);
        Asker ask(*dut);
        for (const Ask& a : c.asks) {
            SCOPED_TRACE(int(a.subType));
            // Only sub-type 5 carries data, the 32-byte serial; the other sub-types carry none.
            EXPECT_EQ(ask(a.subType, a.subType == 5 ? text(serial, 32) : Bytes()), a.answer);
        }
        EXPECT_EQ(dut->property(1, 1), c.serialWritten ? text(serial) : Bytes());
        // Silent requests are logged too: one line per ask.
        EXPECT_EQ(log.size(), c.asks.size());
        EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
    }
}

// With ota_ms=500 a download's answer is held and nextReplyMs reports when it falls due. Other
// sub-types are still answered at once, while a second download is refused "ota busy" as long as
// one is pending.
TEST(SimFacSip, AnOtaDownloadIsAnsweredOtaMsLater) {
    std::unique_ptr<SimDut> dut = device(":ota_ms=500:reboot_ms=2000");
    Asker ask(*dut);
    const Bytes record = otaRecord("http://127.0.0.1/rom.bin", std::string(32, 'e'), "2.0.1");
    // Read before asking, because the ask advances it.
    uint32_t otaSequence = ask.next;
    EXPECT_EQ(ask(4, record), std::nullopt);
    EXPECT_EQ(dut->nextReplyMs(), kT0 + 500);
    // Meanwhile the device answers other requests, and refuses a second download.
    EXPECT_EQ(ask(9, {}, kT0 + 100), "OK mcu-1.0.0");
    EXPECT_EQ(ask(1, record, kT0 + 100), "ERROR: ota busy");
    // The due time is inclusive: nothing at kT0 + 499, the answer at exactly kT0 + 500.
    EXPECT_TRUE(dut->dueReplies(kT0 + 499).empty());
    std::vector<Frame> due = dut->dueReplies(kT0 + 500);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(sipAnswer(due[0]), std::make_pair(otaSequence, std::string("OK")));
    // Once taken, a due reply is gone; later calls return nothing.
    EXPECT_EQ(dut->nextReplyMs(), std::nullopt);
    EXPECT_TRUE(dut->dueReplies(kT0 + 10'000).empty());

    // A reboot ends a download still running: its answer never comes.
    EXPECT_EQ(ask(1, record, kT0 + 1000), std::nullopt);
    // The reboot is answered at once and drops the pending download, so neither nextReplyMs nor a
    // later dueReplies shows it. lastOta still records the cancelled sub-type 1 request.
    EXPECT_EQ(ask(20, {}, kT0 + 1100), "OK");
    EXPECT_EQ(dut->nextReplyMs(), std::nullopt);
    EXPECT_TRUE(dut->dueReplies(kT0 + 10'000).empty());
    ASSERT_TRUE(dut->lastOta().has_value());
    EXPECT_EQ(dut->lastOta()->subType, 1);
    EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
}

// sip_late.6 delays every sub-type 6 answer by 15000 ms. The second round, starting at kT0 +
// 20000, shows that the delay applies again rather than only once.
TEST(SimFacSip, ALateSubTypeIsAnsweredSipLateMsLaterEveryTime) {
    std::unique_ptr<SimDut> dut = device(":sip_late.6=15000");
    Asker ask(*dut);
    for (int64_t start : {kT0, kT0 + 20'000}) {
        uint32_t lateSequence = ask.next;
        // cmd 14 is the secret key, never written here, so the late answer is a bare "OK".
        EXPECT_EQ(ask(6, le32(14), start), std::nullopt);
        EXPECT_EQ(dut->nextReplyMs(), start + 15'000);
        // Other sub-types are answered at once meanwhile.
        EXPECT_EQ(ask(9, {}, start + 100), "OK mcu-1.0.0");
        EXPECT_TRUE(dut->dueReplies(start + 14'999).empty());
        std::vector<Frame> due = dut->dueReplies(start + 15'000);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(sipAnswer(due[0]), std::make_pair(lateSequence, std::string("OK")));
    }
    EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
}

// A handshake as the engine makes it, with keys of its own.
bool shakeHands(SimDut& dut, UmpSessionKeys& keys, int64_t now) {
    int derLength = initX509(&keys);
    // initX509 reports the DER length; zero or less means no key to send.
    if (derLength <= 0) return false;
    Bytes payload(8 + static_cast<std::size_t>(derLength), 0);
    payload[5] = 1;
    writeLe16(payload.data() + 6, static_cast<uint16_t>(derLength));
    std::memcpy(payload.data() + 8, keys.publicKeyDer, static_cast<std::size_t>(derLength));
    Bytes frame(kTspHeadSize + payload.size());
    frame.resize(build_tsp_body(frame.data(), frame.size(), payload.data(), payload.size(), TSP_HANDSHAKE, nullptr));
    return dut.handle(frame, now).size() == 1 && dut.hasSessionKey();
}

// Sub-type 20 is answered "OK" at once and drops the session key. With reboot_ms=2000 a request at
// kT0 + 1999 gets no answer, while one at kT0 + 2000 does. Node id 42, written before the reboot,
// reads back afterwards.
TEST(SimFacSip, McuRebootAnswersThenRestartsKeepingWhatWasWritten) {
    std::unique_ptr<SimDut> dut = device(":reboot_ms=2000");
    Asker ask(*dut);
    UmpSessionKeys keys{};
    ASSERT_TRUE(shakeHands(*dut, keys, kT0));
    EXPECT_EQ(ask(10, le16(42)), "OK");
    EXPECT_EQ(ask(20, {}), "OK");
    EXPECT_FALSE(dut->hasSessionKey());
    EXPECT_EQ(ask(9, {}, kT0 + 1999), std::nullopt);
    EXPECT_EQ(ask(6, le32(12), kT0 + 2000), "OK 42");
    EXPECT_TRUE(shakeHands(*dut, keys, kT0 + 2000));
    EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
    freeSessionKeys(&keys);
}

Bytes registrationRecord(const std::string& boardSn, uint8_t keyFirst) {
    Bytes record(132, 0);
    std::copy(boardSn.begin(), boardSn.end(), record.begin() + 49);
    std::string model = "VR-M1";
    std::copy(model.begin(), model.end(), record.begin() + 81);
    for (std::size_t i = 0; i < 16; ++i) record[114 + i] = static_cast<uint8_t>(keyFirst + i);
    return record;
}

// Without reg_key any key is accepted; with it the key must match. An empty board serial is always
// refused. facreg=fail forces a refusal with facreg_code, and it is decided before the key, since
// the bad key 0xA1 still answers the plain "register fail".
TEST(SimFacReg, TheKeyAndTheBoardSerialDecideARegistration) {
    const char* key = ":reg_key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    struct Case {
        const char* name;
        std::string options;
        std::string boardSn;
        uint8_t keyFirst;
        uint8_t code;
        std::string text;
    } cases[] = {
        {"any key without reg_key", "", "VR-BRD-9999", 0x10, 0, "ok"},
        {"the expected key", key, "VR-BRD-9999", 0xA0, 0, "ok"},
        {"another key", key, "VR-BRD-9999", 0xA1, 1, "register fail: bad key"},
        {"no board serial", "", "", 0xA0, 1, "register fail: empty board sn"},
        {"facreg=fail first", std::string(key) + ":facreg=fail:facreg_code=3", "VR-BRD-9999", 0xA1, 3, "register fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SimDut> dut = device(c.options);
        Bytes record = registrationRecord(c.boardSn, c.keyFirst);
        Bytes frame(kTspHeadSize + record.size());
        frame.resize(build_tsp_body(frame.data(), frame.size(), record.data(), record.size(), TSP_FACREG, nullptr));
        std::vector<Frame> replies = dut->handle(frame, kT0);
        ASSERT_EQ(replies.size(), 1u);
        st_tsp_head head{};
        std::span<const uint8_t> p;
        ASSERT_TRUE(readTspFrame(replies[0], &head, &p));
        EXPECT_EQ(head.type, TSP_FACREG_REPLY);
        // The reply payload is the result code, the text, then a terminating zero byte.
        EXPECT_EQ(Bytes(p.begin(), p.end()), cat({{c.code}, text(c.text), {0}}));
        bool accepted = c.code == 0;
        // Only an accepted registration replaces the board serial property; a refused one leaves
        // the default identity's serial.
        EXPECT_EQ(dut->property(1, 5), text(accepted ? c.boardSn : SimDutIdentity().boardSn));
        EXPECT_EQ(dut->lastRegistration().has_value(), accepted);
        EXPECT_TRUE(dut->violations().empty()) << violationsOf(*dut);
    }
}

// --- the engine's own session code against the device over loopback ---

class SimFacSipEngine : public ::testing::Test {
protected:
    // Frees the session keys of each client in the engine's table. It also runs when start failed
    // before creating the manager, hence the null check.
    void TearDown() override {
        if (manager)
            for (UmpClient& c : manager->clients) freeSessionKeys(&c.keys);
    }

    // Serves the device at 127.0.0.2 and opens the engine's session table on it.
    bool start(const std::string& options, std::string* error) {
        SimDutConfig config;
        // The device is served by the in-process server. The engine's table gets this fixture as
        // owner, so onSipAnswer can reach it, plus a single client at the device address in the
        // initial state.
        if (!parseDutArgument("127.0.0.2" + options, config, error) || !server.add(config, error)) return false;
        manager = std::make_unique<UmpManager>();
        initUmpManager(manager.get(), "user", this, nullptr, nullptr, nullptr, onSipAnswer, nullptr);
        addUmpClient(manager.get(), ipOf("127.0.0.2"), UCS_INIT);
        client = lookupUmpClient(manager.get(), ipOf("127.0.0.2"));
        return client != nullptr;
    }

    // Static, as the engine takes a plain function pointer; `owner` is the fixture given to
    // initUmpManager. Answers are kept in arrival order together with their own sequence numbers.
    static int onSipAnswer(void* owner, uint32_t sequence, const char* text) {
        static_cast<SimFacSipEngine*>(owner)->answers.emplace_back(sequence, text);
        return 0;
    }

    // Runs both sides until `done` holds; false when it never does.
    bool exchangeUntil(const std::function<bool()>& done) {
        // Each round lets the engine send what is due, serves the device once, then drains every
        // engine packet that becomes readable within 5 ms. The limit of 1000 rounds bounds a test
        // that never converges.
        for (int round = 0; round < 1000 && !done(); ++round) {
            pollUmpClients(manager.get());
            server.serveOnce(5);
            pollfd readable{manager->sock.get(), POLLIN, 0};
            while (::poll(&readable, 1, 5) == 1) processUmpPacket(manager.get());
        }
        return done();
    }

    // The engine's request and the device's answer to it.
    std::optional<std::string> ask(uint8_t subType, const Bytes& data) {
        // Read before the request, as sending it moves client->seq on: back-to-back requests take
        // seq and seq + 1, as the OTA ordering test shows.
        uint32_t sequence = client->seq;
        std::size_t before = answers.size();
        if (!requestClientFacSipTest(client, subType, data.empty() ? nullptr : data.data(), data.size()))
            return std::nullopt;
        // Only a new entry beyond `before` counts, so an earlier answer cannot satisfy this
        // request.
        if (!exchangeUntil([&] { return answers.size() > before; })) return std::nullopt;
        EXPECT_EQ(answers.back().first, sequence);
        return answers.back().second;
    }

    SimDutServer server;
    std::unique_ptr<UmpManager> manager;
    UmpClient* client = nullptr;
    std::vector<std::pair<uint32_t, std::string>> answers;
};

// At the first login the device has no serial and is classed as new. After the factory service
// writes one and the engine reconnects, the engine reads it back, classes the device as old and
// keeps the serial in g_devicesn.
TEST_F(SimFacSipEngine, ASerialWrittenByTheFactoryServiceMakesTheDeviceOld) {
    std::string error;
    if (!start("", &error)) GTEST_SKIP() << error << " (port 5656 in use outside a private namespace?)";
    ASSERT_TRUE(exchangeUntil([&] { return isClientReady(client); }));
    EXPECT_EQ(client->status, UCS_AS_NEW_DEV);

    struct Case {
        uint8_t subType;
        Bytes data;  // as the engine's caller gives it
        const char* answer;
    } cases[] = {
        {5, text("VR-DEV-4242", 32), "OK"},
        {6, le32(9), "OK VR-DEV-4242"},
        {17, {}, "OK"},                          // the engine's default baud
        {1, Bytes(100, 0), "ERROR: empty url"},  // zero-filled to a record
        {9, {}, "OK mcu-1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.subType));
        EXPECT_EQ(ask(c.subType, c.data), c.answer);
    }
    // Sub-type 17 was sent with no data, and the device registered 115200, the engine's default
    // baud.
    EXPECT_EQ(server.dut(0).factoryData().logBaud, 115200u);

    // At the next login the engine reads page 1 tag 1 and finds a serial.
    reconnectClient(client);
    ASSERT_TRUE(exchangeUntil([&] { return isClientReady(client); }));
    EXPECT_EQ(client->status, UCS_AS_OLD_DEV);
    EXPECT_STREQ(g_devicesn, "VR-DEV-4242");
    EXPECT_EQ(server.dut(0).violationCount(), 0u);
}

// With ota_ms=1000 the download's answer is held while the later sub-type 9 request is answered at
// once. The callback therefore sees sequence first + 1 before sequence first, each still carrying
// its own sequence.
TEST_F(SimFacSipEngine, AnOtaAnswerComesAfterTheAnswersToLaterRequests) {
    std::string error;
    if (!start(":ota_ms=1000", &error)) GTEST_SKIP() << error << " (port 5656 in use outside a private namespace?)";
    uint32_t first = client->seq;
    Bytes record = otaRecord("http://127.0.0.1/ram.bin", std::string(32, 'a'), "");
    ASSERT_TRUE(requestClientFacSipTest(client, 1, record.data(), record.size()));
    ASSERT_TRUE(requestClientFacSipTest(client, 9, nullptr, 0));
    ASSERT_TRUE(exchangeUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[0], std::make_pair(first + 1, std::string("OK mcu-1.0.0")));
    EXPECT_EQ(answers[1], std::make_pair(first, std::string("OK")));
    EXPECT_EQ(server.dut(0).violationCount(), 0u);
}

}  // namespace
