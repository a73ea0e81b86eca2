#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/MdnsTool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so chained sums such as header(...) + ptr + a grow one copy
// while the caller's vectors stay untouched.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big-endian (network order): u16(0x8400) gives {0x84, 0x00}.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Raw characters with no length byte; callers add the DNS length prefix themselves.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// QR (response) and AA (authoritative) bits of the DNS header flags; cases override it with 0x0000
// or 0x0400 for queries and 0x8000 for a non-authoritative response.
constexpr uint16_t kAuthoritativeResponse = 0x8400;

// Twelve bytes in all, so the first record or question starts at offset 12, which the compression
// pointers below rely on.
Bytes header(uint16_t id, uint16_t questions, uint16_t answers, uint16_t authorities, uint16_t additionals,
             uint16_t flags = kAuthoritativeResponse) {
    return u16(id) + u16(flags) + u16(questions) + u16(answers) + u16(authorities) + u16(additionals);
}

// Uncompressed labels of a dotted name, ended by the zero byte.
Bytes name(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    // Each pass emits one label: "VR-1.local." gives 4 'VR-1' then 5 'local', and the trailing dot
    // leaves start equal to size, so no empty label is added before the root byte.
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out = out + text(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    // An empty string yields only this root byte.
    out.push_back(0);
    return out;
}

Bytes pointer(std::size_t offset) {
    // Top two bits mark a compression pointer, followed by the 14-bit offset: pointer(12) gives
    // {0xC0, 0x0C} and pointer(0x3FFF) gives {0xFF, 0xFF}.
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// Type, class, TTL, data length and data of a record (the owner name goes before).
Bytes fields(uint16_t type, uint16_t rclass, uint32_t ttl, const Bytes& data) {
    // The TTL is written as two big-endian halves, so 4500 (0x1194) becomes 00 00 11 94; the data
    // length is cut to 16 bits.
    return u16(type) + u16(rclass) + u16(static_cast<uint16_t>(ttl >> 16)) + u16(static_cast<uint16_t>(ttl)) +
           u16(static_cast<uint16_t>(data.size())) + data;
}

Bytes ptrRecord(const std::string& owner, const std::string& target) {
    // Type 12 is PTR and class 1 is IN; the data is the target written without compression.
    return name(owner) + fields(12, 1, 120, name(target));
}

// Class 0x8001 is IN with the mDNS cache-flush bit. The address is taken whole, so cases can pass
// a five-byte one.
Bytes aRecord(const std::string& owner, Bytes address) { return name(owner) + fields(1, 0x8001, 120, address); }

// TXT data: each string as a length byte and its characters.
Bytes txtData(const std::vector<std::string>& strings) {
    Bytes out;
    // txtData({"a=1"}) gives {3, 'a', '=', '1'}.
    for (const std::string& s : strings) out = out + Bytes{static_cast<uint8_t>(s.size())} + text(s);
    return out;
}

// Default searched service; only PTRs owned by this name count as devices.
const std::string kService = "_mesh._udp.local.";
const std::string kInstance = "VR-1._mesh._udp.local.";

sockaddr_in sender() {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(5353);
    inet_pton(AF_INET, "192.168.1.20", &s.sin_addr);
    return s;
}

// Parses a heap copy of exactly the datagram's size, so that the sanitizer
// build catches any read past it.
MdnsFoundDevice parse(const Bytes& datagram, int32_t queryId = 0, const char* service = kService.c_str()) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
    // The copy is skipped for an empty datagram, whose data() may be null.
    if (!datagram.empty()) std::memcpy(copy.get(), datagram.data(), datagram.size());
    MdnsFoundDevice found;
    std::memset(&found, 0x5A, sizeof found);  // parse must clear what an earlier datagram left
    parseMdnsReply(std::span<const uint8_t>(copy.get(), datagram.size()), sender(), queryId, service, &found);
    return found;
}

std::pair<MdnsFoundDevice, std::string> parseCapturing(const Bytes& datagram) {
    // Capture wraps only this parse, so the string holds exactly what this datagram printed.
    testing::internal::CaptureStdout();
    MdnsFoundDevice found = parse(datagram);
    return {found, testing::internal::GetCapturedStdout()};
}

// ---------------------------------------------------------------- query

TEST(MdnsQuery, EncodesOnePtrQuestion) {
    // Expected labels of _mesh._udp.local, the same whether or not the name ends with a dot.
    const Bytes labels = Bytes{5} + text("_mesh") + Bytes{4} + text("_udp") + Bytes{5} + text("local") + Bytes{0};
    // Header with id 0, flags 0 and a question count of one.
    const Bytes head = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        bool unicast;
        Bytes expected;
    };
    // Type 12 (PTR) and class 1 (IN); asking for a unicast reply sets the top bit of the class,
    // giving 0x8001.
    const Case cases[] = {
        {"_mesh._udp.local.", false, head + labels + Bytes{0, 12, 0x00, 0x01}},
        {"_mesh._udp.local", false, head + labels + Bytes{0, 12, 0x00, 0x01}},
        {"_mesh._udp.local.", true, head + labels + Bytes{0, 12, 0x80, 0x01}},
    };
    for (const Case& c : cases) {
        uint8_t out[64];
        // The 0xEE fill lets the check after encoding show that no byte past the returned length
        // was written.
        std::memset(out, 0xEE, sizeof out);
        std::size_t length = buildMdnsQuery(out, c.name, c.unicast);
        ASSERT_EQ(length, c.expected.size()) << c.name;
        EXPECT_EQ(Bytes(out, out + length), c.expected) << c.name;
        EXPECT_EQ(out[length], 0xEE) << c.name;
    }
}

TEST(MdnsQuery, RefusesNamesThatAreNotValidOrDoNotFit) {
    // Five 63-byte labels encode to 5 * 64 + 1 = 321 bytes, more than a DNS name may hold. The
    // 512-byte buffer would still fit the query, so this refusal comes from the name length.
    const std::string label63(63, 'x');
    const std::string fiveLongLabels = label63 + "." + label63 + "." + label63 + "." + label63 + "." + label63;
    const std::string label64 = std::string(64, 'x') + ".local";
    const char* invalid[] = {"", ".", "..", ".local", "a..local", "local..", label64.c_str(), fiveLongLabels.c_str()};
    uint8_t out[512];
    for (const char* serviceName : invalid) {
        EXPECT_EQ(buildMdnsQuery(out, serviceName, false), 0u) << serviceName;
    }
    // A null name is refused with 0 as well.
    EXPECT_EQ(buildMdnsQuery(out, nullptr, false), 0u);

    // The longest label is accepted; the buffer must hold the whole query.
    const std::string longest = label63 + ".local";
    // Header 12, label 1 + 63, label 1 + 5 for local, root 1, type and class 4: 87 bytes.
    const std::size_t needed = 12 + 1 + 63 + 1 + 5 + 1 + 4;
    EXPECT_EQ(buildMdnsQuery(std::span<uint8_t>(out, needed), longest.c_str(), false), needed);
    // One byte short must give 0, not a partial encoding.
    EXPECT_EQ(buildMdnsQuery(std::span<uint8_t>(out, needed - 1), longest.c_str(), false), 0u);
}

// ---------------------------------------------------------------- records

TEST(MdnsReply, PtrAnswerWithoutAddressRecordTakesTheSender) {
    // With the PTR alone, ip falls back to the sender and no TXT pairs are recorded.
    MdnsFoundDevice found = parse(header(0, 0, 1, 0, 0) + ptrRecord(kService, kInstance));
    EXPECT_EQ(found.ptr.view(), kInstance);
    EXPECT_EQ(found.ip.view(), "192.168.1.20");
    EXPECT_EQ(found.txtCount, 0);
}

// A four-byte A record overrides the sender before or after the PTR and in the additional section;
// a five-byte one is ignored and the sender stays.
TEST(MdnsReply, AddressRecordReplacesTheSender) {
    const Bytes ptr = ptrRecord(kService, kInstance);
    const Bytes a = aRecord("VR-1.local.", {10, 0, 0, 5});
    struct Case {
        const char* name;
        Bytes datagram;
        const char* ip;
    };
    const Case cases[] = {
        {"A after PTR", header(0, 0, 2, 0, 0) + ptr + a, "10.0.0.5"},
        {"A before PTR", header(0, 0, 2, 0, 0) + a + ptr, "10.0.0.5"},
        {"A in the additional section", header(0, 0, 1, 0, 1) + ptr + a, "10.0.0.5"},
        {"A of the wrong length", header(0, 0, 2, 0, 0) + ptr + aRecord("VR-1.local.", {10, 0, 0, 5, 0}),
         "192.168.1.20"},
    };
    for (const Case& c : cases) {
        MdnsFoundDevice found = parse(c.datagram);
        EXPECT_EQ(found.ip.view(), c.ip) << c.name;
        EXPECT_EQ(found.ptr.view(), kInstance) << c.name;
    }
}

TEST(MdnsReply, LaterPtrAnswerReplacesEarlierOne) {
    // Each matching PTR overwrites the last, so the second target wins.
    MdnsFoundDevice found =
        parse(header(0, 0, 2, 0, 0) + ptrRecord(kService, "QM-7._mesh._udp.local.") + ptrRecord(kService, kInstance));
    EXPECT_EQ(found.ptr.view(), kInstance);
}

TEST(MdnsReply, PtrNameIsCutAt63Characters) {
    // The target is 102 characters long, and found.ptr keeps only the first 63 of its dotted text.
    const std::string longName = "VR-" + std::string(40, 'n') + "." + std::string(40, 'm') + "._mesh._udp.local.";
    MdnsFoundDevice found = parse(header(0, 0, 1, 0, 0) + ptrRecord(kService, longName));
    EXPECT_EQ(found.ptr.view(), longName.substr(0, 63));
}

TEST(MdnsReply, OtherRecordTypesPrintTheirLineOrAreIgnored) {
    // HINFO (type 13) is not stored but printed as one line: sender, section, owner, type, class,
    // TTL and data length. Each case puts its section name in place of %s.
    const std::string line = "192.168.1.20:5353 : %s VR-1.local. type 13 rclass 0x8001 ttl 4500 length 3\n";
    auto expectedLine = [&](const char* section) {
        std::string out = line;
        out.replace(out.find("%s"), 2, section);
        return out;
    };
    // Three data bytes, matching "length 3" in the expected line.
    const Bytes hinfo = name("VR-1.local.") + fields(13, 0x8001, 4500, {1, 'x', 0});
    // SRV and AAAA are skipped silently: no output and no change to ptr or ip.
    const Bytes srv = name(kInstance) + fields(33, 1, 120, u16(0) + u16(0) + u16(6062) + name("VR-1.local."));
    const Bytes aaaa = name("VR-1.local.") + fields(28, 1, 120, Bytes(16, 0xFE));
    struct Case {
        const char* name;
        Bytes datagram;
        std::string output;
    };
    const Case cases[] = {
        {"answer", header(0, 0, 1, 0, 0) + hinfo, expectedLine("answer")},
        {"authority", header(0, 0, 0, 1, 0) + hinfo, expectedLine("authority")},
        {"additional", header(0, 0, 0, 0, 1) + hinfo, expectedLine("additional")},
        {"SRV", header(0, 0, 1, 0, 0) + srv, ""},
        {"AAAA", header(0, 0, 1, 0, 0) + aaaa, ""},
    };
    for (const Case& c : cases) {
        auto [found, output] = parseCapturing(c.datagram);
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_EQ(found.ip.view(), "192.168.1.20") << c.name;
        EXPECT_TRUE(found.ptr.empty()) << c.name;
    }
}

TEST(MdnsReply, QueryIdFiltersOnlyWhenAboveZero) {
    struct Case {
        int32_t queryId;
        uint16_t replyId;
        bool read;
    };
    // Filtering applies only for a positive queryId. Ids 0 and -1 accept any reply id, while 7
    // accepts reply 7 and rejects 8. A rejected reply leaves even ip empty.
    const Case cases[] = {{0, 0, true}, {0, 7, true}, {-1, 7, true}, {7, 7, true}, {7, 8, false}};
    for (const Case& c : cases) {
        MdnsFoundDevice found = parse(header(c.replyId, 0, 1, 0, 0) + ptrRecord(kService, kInstance), c.queryId);
        EXPECT_EQ(found.ptr.empty(), !c.read) << c.queryId << " " << c.replyId;
        EXPECT_EQ(found.ip.empty(), !c.read) << c.queryId << " " << c.replyId;
    }
}

// Another station browsing for devices sends a query listing the devices it
// knows; a host announcing other services answers with their PTRs. Neither
// names a device of the search.
TEST(MdnsReply, OnlyResponsesAndOnlyTheServicesOwnPtrsNameADevice) {
    const Bytes question = name(kService) + u16(12) + u16(1);
    const Bytes ptr = ptrRecord(kService, kInstance);
    const Bytes otherService = ptrRecord("_http._tcp.local.", "VR-9._http._tcp.local.");
    const Bytes a = aRecord("VR-1.local.", {10, 0, 0, 5});
    struct Case {
        const char* name;
        Bytes datagram;
        const char* service;
        std::string ptr;
        const char* ip;
    };
    // Flags 0x0000, or AA alone, mark a query, which yields neither ptr nor ip; QR alone suffices
    // for a response. Owners match case-insensitively and with or without the searched name's
    // final dot, but not a name under it such as _sub. A PTR of another service leaves ptr unset
    // while ip still takes the sender.
    const Case cases[] = {
        {"query with a known answer", header(0, 1, 1, 0, 0, 0x0000) + question + ptr, "_mesh._udp.local.", "", ""},
        {"query with known answer and address", header(0, 1, 1, 0, 1, 0x0000) + question + ptr + a,
         "_mesh._udp.local.", "", ""},
        {"query marked authoritative", header(0, 0, 1, 0, 0, 0x0400) + ptr, "_mesh._udp.local.", "", ""},
        {"response not authoritative", header(0, 0, 1, 0, 0, 0x8000) + ptr, "_mesh._udp.local.", kInstance,
         "192.168.1.20"},
        {"PTR of another service", header(0, 0, 1, 0, 0) + otherService, "_mesh._udp.local.", "", "192.168.1.20"},
        {"another service's PTR after the device's", header(0, 0, 2, 0, 0) + ptr + otherService,
         "_mesh._udp.local.", kInstance, "192.168.1.20"},
        {"another service's PTR before the device's", header(0, 0, 2, 0, 0) + otherService + ptr,
         "_mesh._udp.local.", kInstance, "192.168.1.20"},
        {"PTR owned by a name inside the service", header(0, 0, 1, 0, 0) + ptrRecord("_sub." + kService, kInstance),
         "_mesh._udp.local.", "", "192.168.1.20"},
        {"PTR owned by the service in capitals", header(0, 0, 1, 0, 0) + ptrRecord("_MESH._UDP.Local.", kInstance),
         "_mesh._udp.local.", kInstance, "192.168.1.20"},
        {"service searched without its final dot", header(0, 0, 1, 0, 0) + ptr, "_mesh._udp.local", kInstance,
         "192.168.1.20"},
        {"another service searched", header(0, 0, 1, 0, 0) + ptr, "_other._udp.local.", "", "192.168.1.20"},
    };
    for (const Case& c : cases) {
        MdnsFoundDevice found = parse(c.datagram, 0, c.service);
        EXPECT_EQ(found.ptr.view(), c.ptr) << c.name;
        EXPECT_EQ(found.ip.view(), c.ip) << c.name;
    }
}

// ---------------------------------------------------------------- names

TEST(MdnsReply, CompressedNamesPointingIntoTheQuestionDecode) {
    const Bytes question = name(kService) + u16(12) + u16(1);
    // The question at offset 12 holds _mesh._udp.local. The answer's owner is pointer(12) and its
    // data is the label VR-1 plus pointer(12), which decodes to VR-1._mesh._udp.local.
    const Bytes answer = pointer(12) + fields(12, 1, 120, Bytes{4} + text("VR-1") + pointer(12));
    MdnsFoundDevice found = parse(header(0, 1, 1, 0, 0) + question + answer);
    EXPECT_EQ(found.ptr.view(), kInstance);
    EXPECT_EQ(found.ip.view(), "192.168.1.20");
}

// The PTR data is a name built by each case at `at`, the data's offset.
struct DataNameCase {
    const char* name;
    // Called with the data's own offset, so pointers can refer to bytes inside the data.
    Bytes (*data)(std::size_t at);
    std::string ptr;  // empty: the name is invalid
};

Bytes pointerChain(std::size_t at, int pointers) {
    Bytes out;
    // Pointer i refers to at + 2 * i, the next pointer, and the last one reaches the uncompressed
    // dev. placed right after the run; with 16 pointers that is at + 32.
    for (int i = 1; i <= pointers; ++i) out = out + pointer(at + 2 * static_cast<std::size_t>(i));
    return out + name("dev.");
}

// One-byte labels "a" ended by the root: 64 labels take 129 bytes, 65 take 131.
Bytes repeatedLabel(int labels) {
    Bytes out;
    for (int i = 0; i < labels; ++i) out = out + Bytes{1, 'a'};
    return out + Bytes{0};
}

// Dotted text of that name, 128 characters for 64 labels, cut to 63 in the expectation.
std::string repeatedLabelText(int labels) {
    std::string out;
    for (int i = 0; i < labels; ++i) out += "a.";
    return out;
}

TEST(MdnsReply, FaultyDataNamesLeaveThePtrUnset) {
    // Limits traced: 16 pointers are followed and 17 refused, 64 labels accepted and 65 refused.
    // Loops, out-of-range or cut pointers, short labels, a missing root and the reserved 0x40
    // label type all leave ptr empty while ip still takes the sender.
    const DataNameCase cases[] = {
        {"pointer to itself", [](std::size_t at) { return pointer(at); }, ""},
        {"two pointers to each other", [](std::size_t at) { return pointer(at + 2) + pointer(at); }, ""},
        {"pointer past the datagram", [](std::size_t) { return pointer(0x3FFF); }, ""},
        {"pointer cut by the end", [](std::size_t) { return Bytes{0xC0}; }, ""},
        {"label past the end", [](std::size_t) { return Bytes{10, 'a', 'b'}; }, ""},
        {"no terminating zero", [](std::size_t) { return Bytes{1, 'a'}; }, ""},
        {"reserved label type", [](std::size_t) { return Bytes{0x41, 'a', 0}; }, ""},
        {"17 pointers in a row", [](std::size_t at) { return pointerChain(at, 17); }, ""},
        {"16 pointers in a row", [](std::size_t at) { return pointerChain(at, 16); }, "dev."},
        {"65 labels", [](std::size_t) { return repeatedLabel(65); }, ""},
        {"64 labels", [](std::size_t) { return repeatedLabel(64); }, repeatedLabelText(64).substr(0, 63)},
    };
    const Bytes before = header(0, 0, 1, 0, 0) + name(kService);
    // Data offset: header and owner name plus type, class, TTL and data length, 2 + 2 + 4 + 2 = 10
    // bytes.
    const std::size_t at = before.size() + 10;
    for (const DataNameCase& c : cases) {
        MdnsFoundDevice found = parse(before + fields(12, 1, 120, c.data(at)));
        EXPECT_EQ(found.ptr.view(), c.ptr) << c.name;
        EXPECT_EQ(found.ip.view(), "192.168.1.20") << c.name;
    }
}

TEST(MdnsReply, RecordWithFaultyOwnerNameIsNotUsed) {
    // Were the looping owner name skipped instead of followed, this would read as an A record.
    const Bytes looping = pointer(12) + fields(1, 1, 120, {10, 0, 0, 5});
    // Whether the PTR follows in the answers or in the additional section, a faulty owner name
    // ends the parse: neither the PTR nor even the sender address is recorded.
    const Bytes cases[] = {
        header(0, 0, 2, 0, 0) + looping + ptrRecord(kService, kInstance),
        header(0, 0, 1, 0, 1) + looping + ptrRecord(kService, kInstance),
    };
    for (const Bytes& datagram : cases) {
        MdnsFoundDevice found = parse(datagram);
        EXPECT_TRUE(found.ip.empty());
        EXPECT_TRUE(found.ptr.empty());
    }
}

// ---------------------------------------------------------------- TXT

TEST(MdnsReply, NineTxtPairsKeepTheFirstEightCut) {
    const std::string longKey(20, 'k');
    const std::string longValue(40, 'v');
    // The first pair has a 20-character key and a 40-character value, kept as 15 and 31
    // characters. Pairs 2 to 9 follow, only eight are stored, so k9=v9 is dropped without being
    // printed.
    std::vector<std::string> strings = {longKey + "=" + longValue};
    for (int i = 2; i <= 9; ++i) strings.push_back(std::string("k").append(std::to_string(i)).append("=v").append(std::to_string(i)));
    const Bytes txt = name(kInstance) + fields(16, 0x8001, 4500, txtData(strings));
    auto [found, output] = parseCapturing(header(0, 0, 1, 0, 0) + txt);
    ASSERT_EQ(found.txtCount, 8);
    EXPECT_EQ(found.txtKey[0].view(), longKey.substr(0, 15));
    EXPECT_EQ(found.txtValue[0].view(), longValue.substr(0, 31));
    EXPECT_EQ(found.txtKey[7].view(), "k8");
    EXPECT_EQ(found.txtValue[7].view(), "v8");
    EXPECT_EQ(output, "");
}

TEST(MdnsReply, TxtStringsSplitIntoPairsAndKeyLines) {
    // A string with no '=' or with an empty value is printed as a key line instead of being
    // stored.
    const std::string keyLine = "192.168.1.20:5353 : answer VR-1._mesh._udp.local. TXT ";
    struct Case {
        const char* name;
        Bytes data;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string output;
    };
    // Values are kept verbatim, even with '=' or control bytes. Keys that are empty or hold bytes
    // below 0x20 or 0x7f are skipped. A length byte running past the record data ends the split,
    // and the A record after it is still read.
    const Case cases[] = {
        {"key alone", txtData({"flag"}), {}, keyLine + "flag\n"},
        {"empty value", txtData({"flag="}), {}, keyLine + "flag\n"},
        {"pair and keys in order", txtData({"a", "id=VR-1", "b"}), {{"id", "VR-1"}}, keyLine + "a\n" + keyLine + "b\n"},
        {"value holding an equals sign", txtData({"a=b=c"}), {{"a", "b=c"}}, ""},
        {"value with control characters", txtData({"a=\x01\x7f"}), {{"a", "\x01\x7f"}}, ""},
        {"empty or unprintable keys skipped", txtData({"", "=v", "k\x1f=v", "k\x7f", "\x7f=v", "ok=1"}),
         {{"ok", "1"}}, ""},
        {"string running past the record", txtData({"a=1"}) + Bytes{40, 'b', '=', '2'}, {{"a", "1"}}, ""},
    };
    // An A record follows the TXT record: the split must stay within the TXT data.
    const Bytes after = aRecord("VR-1.local.", {10, 0, 0, 5});
    for (const Case& c : cases) {
        const Bytes txt = name(kInstance) + fields(16, 0x8001, 4500, c.data);
        auto [found, output] = parseCapturing(header(0, 0, 2, 0, 0) + txt + after);
        EXPECT_EQ(output, c.output) << c.name;
        ASSERT_EQ(found.txtCount, static_cast<int32_t>(c.pairs.size())) << c.name;
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(found.txtKey[i].view(), c.pairs[i].first) << c.name;
            EXPECT_EQ(found.txtValue[i].view(), c.pairs[i].second) << c.name;
        }
        EXPECT_EQ(found.ip.view(), "10.0.0.5") << c.name;
    }
}

// ---------------------------------------------------------------- framing

TEST(MdnsReply, HugeCountsInAShortDatagramStopAtItsEnd) {
    // Counts of 65535 with only a header: parsing stops at the end and, with no record read, ip
    // stays empty.
    const Bytes full = header(0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    EXPECT_TRUE(parse(full).ip.empty());

    // The one PTR present is still taken although the counts promise far more.
    const Bytes answers = header(0, 0, 0xFFFF, 0xFFFF, 0xFFFF) + ptrRecord(kService, kInstance);
    MdnsFoundDevice found = parse(answers);
    EXPECT_EQ(found.ptr.view(), kInstance);
    EXPECT_EQ(found.ip.view(), "192.168.1.20");
}

TEST(MdnsReply, EveryCutOfAReplyKeepsOnlyTheCompleteRecords) {
    const Bytes question = name(kService) + u16(12) + u16(1);
    const Bytes ptr = pointer(12) + fields(12, 1, 120, Bytes{4} + text("VR-1") + pointer(12));
    const Bytes a = aRecord("VR-1.local.", {10, 0, 0, 5});
    const Bytes full = header(0, 1, 1, 0, 1) + question + ptr + a;
    // Any cut at or past the PTR's end keeps the PTR and the sender address. The A record counts
    // only when the datagram is whole, and shorter cuts give nothing.
    const std::size_t ptrEnd = 12 + question.size() + ptr.size();
    // Every prefix from 0 bytes to the full size is parsed, each in its own exact-size buffer.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        MdnsFoundDevice found = parse(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
        const char* ip = size == full.size() ? "10.0.0.5" : size >= ptrEnd ? "192.168.1.20" : "";
        EXPECT_EQ(found.ptr.view(), size >= ptrEnd ? kInstance : "") << size;
        EXPECT_EQ(found.ip.view(), ip) << size;
        EXPECT_EQ(found.txtCount, 0) << size;
    }
}

TEST(MdnsReply, LaterSectionsAreReadOnlyAfterACompleteOne) {
    // TXT data claiming more bytes than the datagram holds, with an A record
    // inside it: a parser going on from the record header would find it.
    const Bytes overlong = name(kInstance) + u16(16) + u16(1) + u16(0) + u16(120) + u16(200) + aRecord("x.", {10, 0, 0, 5});
    const Bytes ptr = ptrRecord(kService, kInstance);
    const Bytes a = aRecord("VR-1.local.", {10, 0, 0, 5});
    struct Case {
        const char* name;
        Bytes datagram;
        const char* ptr;
        const char* ip;
    };
    // A complete section lets the next be read. Once a record's data runs past the end, nothing
    // after it is used, but records already read remain. An overlong answer yields nothing, while
    // an overlong authority or additional record keeps the earlier PTR and the sender.
    const Case cases[] = {
        {"authority after complete answers", header(0, 0, 1, 1, 0) + ptr + a, kInstance.c_str(), "10.0.0.5"},
        {"additional after complete answers and authority", header(0, 0, 1, 1, 1) + ptr + ptr + a, kInstance.c_str(),
         "10.0.0.5"},
        {"answer data past the end", header(0, 0, 1, 1, 1) + overlong, "", ""},
        {"authority data past the end", header(0, 0, 1, 1, 1) + ptr + overlong, kInstance.c_str(), "192.168.1.20"},
        {"additional data past the end", header(0, 0, 1, 0, 1) + ptr + overlong, kInstance.c_str(), "192.168.1.20"},
    };
    for (const Case& c : cases) {
        MdnsFoundDevice found = parse(c.datagram);
        EXPECT_EQ(found.ptr.view(), c.ptr) << c.name;
        EXPECT_EQ(found.ip.view(), c.ip) << c.name;
    }
}

TEST(MdnsReply, DatagramShorterThanAHeaderYieldsNothing) {
    // All three sizes are below the 12-byte header, so nothing is read and the 0x5A fill is still
    // cleared.
    for (std::size_t size : {0u, 1u, 11u}) {
        MdnsFoundDevice found = parse(Bytes(size, 0));
        EXPECT_TRUE(found.ptr.empty()) << size;
        EXPECT_TRUE(found.ip.empty()) << size;
        EXPECT_EQ(found.txtCount, 0) << size;
    }
}

}  // namespace
