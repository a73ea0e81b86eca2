// DNS messages as mDNS uses them: the PTR query the search sends, and the
// replies, read into one found-device record per datagram.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "discovery/MdnsTool.h"

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordFixedSize = 10;  // type, class, TTL, data length
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxEncodedName = 255;
constexpr int kMaxPointersInRow = 16;
constexpr int kMaxLabels = 64;
constexpr std::size_t kMaxTxtEntries = 128;
constexpr int kMaxKeptTxtPairs = 8;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kUnicastResponseBit = 0x8000;
constexpr uint16_t kResponseFlag = 0x8000;  // QR in the header's flags

using Message = std::span<const uint8_t>;

// One datagram's parse: the datagram, and the texts read from it into
// buffers of the parse's own, on the stack of its caller.
struct ReplyParse {
    Message msg;
    std::string_view service;
    MdnsFoundDevice* found;
    FixedText<64> sender;     // "a.b.c.d:port"
    FixedText<256> owner;     // the current record's name
    FixedText<256> dataName;  // a name in the current record's data
};

uint16_t read16(Message msg, std::size_t at) { return static_cast<uint16_t>(msg[at] << 8 | msg[at + 1]); }

uint32_t read32(Message msg, std::size_t at) {
    return static_cast<uint32_t>(msg[at]) << 24 | static_cast<uint32_t>(msg[at + 1]) << 16 |
           static_cast<uint32_t>(msg[at + 2]) << 8 | msg[at + 3];
}

void put16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

std::string_view textAt(Message msg, std::size_t at, std::size_t length) {
    return {reinterpret_cast<const char*>(msg.data() + at), length};
}

// Reads the name at `offset`, following compression pointers. On success,
// `*end` is the offset just past the name where it starts (past its first
// pointer, if any) and `text`, when given, holds the labels each ended by a
// dot, cut at its capacity.
[[nodiscard]] bool readName(Message msg, std::size_t offset, std::size_t* end, FixedText<256>* text) {
    if (text != nullptr) text->clear();
    std::size_t pos = offset;
    bool jumped = false;
    int pointersInRow = 0;
    int labels = 0;
    for (;;) {
        if (pos >= msg.size()) return false;
        uint8_t length = msg[pos];
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= msg.size() || ++pointersInRow > kMaxPointersInRow) return false;
            std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | msg[pos + 1];
            if (!jumped) {
                *end = pos + 2;
                jumped = true;
            }
            pos = target;
            continue;
        }
        if ((length & 0xC0) != 0) return false;  // the extended label types are not used by DNS
        if (length == 0) {
            if (!jumped) *end = pos + 1;
            return true;
        }
        if (++labels > kMaxLabels || pos + 1 + length > msg.size()) return false;
        pointersInRow = 0;
        if (text != nullptr) {
            text->append(textAt(msg, pos + 1, length));
            text->append(".");
        }
        pos += 1 + length;
    }
}

struct Record {
    const char* section;
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    std::size_t dataOffset;
    std::size_t dataLength;
};

bool isPrintableKey(Message msg, std::size_t at, std::size_t length) {
    if (length == 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t c = msg[at + i];
        if (c < 32 || c == 127) return false;
    }
    return true;
}

// Keeps the first pairs that carry a value; a key without one ("key" or
// "key=") is only shown.
void handleTxt(ReplyParse& parse, const Record& record) {
    Message msg = parse.msg;
    MdnsFoundDevice* found = parse.found;
    std::size_t entries = 0;
    std::size_t pos = record.dataOffset;
    std::size_t end = record.dataOffset + record.dataLength;
    while (pos < end && entries < kMaxTxtEntries) {
        std::size_t length = msg[pos++];
        if (pos + length > end) break;
        std::size_t keyLength = 0;
        while (keyLength < length && msg[pos + keyLength] != '=') ++keyLength;
        if (isPrintableKey(msg, pos, keyLength)) {
            ++entries;
            std::string_view key = textAt(msg, pos, keyLength);
            std::size_t valueOffset = pos + keyLength + (keyLength < length ? 1 : 0);
            std::string_view value = textAt(msg, valueOffset, pos + length - valueOffset);
            if (!value.empty()) {
                if (found->txtCount < kMaxKeptTxtPairs) {
                    found->txtKey[found->txtCount].assign(key);
                    found->txtValue[found->txtCount].assign(value);
                    ++found->txtCount;
                }
            } else {
                std::printf("%.*s : %s %.*s TXT %.*s\n", static_cast<int>(parse.sender.size()), parse.sender.c_str(),
                            record.section, static_cast<int>(parse.owner.size()), parse.owner.c_str(),
                            static_cast<int>(key.size()), key.data());
            }
        }
        pos += length;
    }
}

std::string_view withoutFinalDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// DNS names compare without regard to ASCII case.
bool isSameName(std::string_view a, std::string_view b) {
    a = withoutFinalDot(a);
    b = withoutFinalDot(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void handleRecord(ReplyParse& parse, const Record& record) {
    Message msg = parse.msg;
    MdnsFoundDevice* found = parse.found;
    if (found->ip.empty()) {
        std::string_view sender = parse.sender.view();
        found->ip.assign(sender.substr(0, sender.find(':')));
    }
    switch (record.type) {
        case kTypePtr: {
            // Only the searched service's instances are devices; a PTR of
            // any other service (one host may announce several) is not.
            if (!isSameName(parse.owner.view(), parse.service)) break;
            std::size_t end = 0;
            if (readName(msg, record.dataOffset, &end, &parse.dataName)) found->ptr.assign(parse.dataName.view());
            break;
        }
        case kTypeA:
            if (record.dataLength == 4) {
                const uint8_t* a = msg.data() + record.dataOffset;
                found->ip.format("%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            }
            break;
        case kTypeSrv:   // priority, weight, port and target: not kept
        case kTypeAaaa:  // the engine reaches devices over IPv4 only
            break;
        case kTypeTxt:
            handleTxt(parse, record);
            break;
        default:
            std::printf("%.*s : %s %.*s type %u rclass 0x%x ttl %u length %d\n", static_cast<int>(parse.sender.size()),
                        parse.sender.c_str(), record.section, static_cast<int>(parse.owner.size()), parse.owner.c_str(),
                        static_cast<unsigned>(record.type), static_cast<unsigned>(record.rclass),
                        static_cast<unsigned>(record.ttl), static_cast<int>(record.dataLength));
            break;
    }
}

// Returns whether all `count` records were read; the next section is read
// only after a complete one, since a fault leaves no known place to go on from.
[[nodiscard]] bool parseSection(ReplyParse& parse, const char* section, uint16_t count, std::size_t* pos) {
    Message msg = parse.msg;
    for (uint16_t i = 0; i < count; ++i) {
        std::size_t at = *pos;
        if (!readName(msg, at, &at, &parse.owner) || at + kRecordFixedSize > msg.size()) return false;
        Record record{section, read16(msg, at), read16(msg, at + 2), read32(msg, at + 4), at + kRecordFixedSize,
                      read16(msg, at + 8)};
        // Data running past the datagram: the record is skipped, and nothing can follow it.
        if (record.dataOffset + record.dataLength > msg.size()) return false;
        handleRecord(parse, record);
        *pos = record.dataOffset + record.dataLength;
    }
    return true;
}

}  // namespace

std::size_t buildMdnsQuery(std::span<uint8_t> out, const char* serviceName, bool unicastResponse) {
    if (serviceName == nullptr || serviceName[0] == '\0') return 0;
    std::string_view name = serviceName;
    if (name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.back() == '.') return 0;

    // Header, labels, the terminating zero, type and class.
    std::size_t nameSize = name.size() + 2;
    std::size_t total = kHeaderSize + nameSize + 4;
    if (nameSize > kMaxEncodedName || total > out.size()) return 0;

    std::memset(out.data(), 0, kHeaderSize);
    put16(&out[4], 1);
    std::size_t pos = kHeaderSize;
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelLength) return 0;
        out[pos++] = static_cast<uint8_t>(label.size());
        std::memcpy(&out[pos], label.data(), label.size());
        pos += label.size();
        name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    }
    out[pos++] = 0;
    put16(&out[pos], kTypePtr);
    put16(&out[pos + 2], static_cast<uint16_t>(kClassIn | (unicastResponse ? kUnicastResponseBit : 0)));
    return pos + 4;
}

void parseMdnsReply(std::span<const uint8_t> datagram, const sockaddr_in& sender, int32_t queryId,
                    const char* serviceName, MdnsFoundDevice* found) {
    *found = MdnsFoundDevice{};
    Message msg = datagram;
    if (msg.size() < kHeaderSize) return;
    if (queryId > 0 && read16(msg, 0) != queryId) return;
    // Another host browsing for the same service sends a query whose
    // known-answer section lists the devices it has seen: those answers are
    // its, not a device's.
    if ((read16(msg, 2) & kResponseFlag) == 0) return;
    ReplyParse parse{msg, serviceName != nullptr ? serviceName : "", found, {}, {}, {}};
    uint16_t questions = read16(msg, 4);
    uint16_t answers = read16(msg, 6);
    uint16_t authorities = read16(msg, 8);
    uint16_t additionals = read16(msg, 10);

    const auto* a = reinterpret_cast<const uint8_t*>(&sender.sin_addr.s_addr);
    parse.sender.format("%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(ntohs(sender.sin_port)));

    std::size_t pos = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i) {
        if (!readName(msg, pos, &pos, nullptr) || pos + 4 > msg.size()) return;
        pos += 4;
    }
    if (parseSection(parse, "answer", answers, &pos) && parseSection(parse, "authority", authorities, &pos)) {
        (void)parseSection(parse, "additional", additionals, &pos);
    }
}
