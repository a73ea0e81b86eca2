#pragma once
// A device's mDNS responder: it answers questions for the PTR records of the
// mesh service ("_mesh._udp.local.") that arrive on the interface the device's
// address is on, by multicast, the way a device on the factory LAN announces
// itself to a station searching for it. Also the bounded DNS message reader
// it needs, which tests use to read answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/MessageCapture.h"
#include "util/UniqueFd.h"

inline constexpr std::string_view kMeshServiceName = "_mesh._udp.local.";
inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr char kMdnsGroup[] = "224.0.0.251";

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsTypeAny = 255;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagAuthoritative = 0x0400;
// In a question: unicast response wanted; in a record: cache flush.
inline constexpr uint16_t kMdnsClassTopBit = 0x8000;

inline constexpr uint32_t kMdnsPtrTtl = 4500;
inline constexpr uint32_t kMdnsHostTtl = 120;

struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t qclass = 0;
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    std::size_t dataOffset = 0;  // within the message
    uint16_t dataLength = 0;
};

struct DnsMessage {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;
};

// The name at `offset`, following compression pointers, as labels each ended
// by a dot ("." for the root; a dot or backslash inside a label is escaped
// with a backslash). Nothing when a label or pointer runs past the message,
// a pointer does not point backwards, more than 16 pointers are followed, a
// label type is reserved or the name exceeds 255 bytes. On success `offset`
// is past the name as written at that place.
std::optional<std::string> readDnsName(std::span<const uint8_t> message, std::size_t& offset);

// Every section of the message; nothing when any part is malformed or runs
// past its end.
std::optional<DnsMessage> parseDnsMessage(std::span<const uint8_t> message);

// DNS names compare case-insensitively (ASCII only).
bool sameDnsName(std::string_view a, std::string_view b);

// An instance name the responder serves: 1 to 63 letters, digits, '-' or '_'
// (it is also the label of the device's host name "<name>.local.").
bool isValidMdnsInstanceName(std::string_view name);

struct MdnsIdentity {
    std::string instance;  // "VR-1A2B": announced as "VR-1A2B._mesh._udp.local."
    uint32_t ip = 0;       // network byte order
    uint16_t port = 5656;  // in the SRV record
};

enum class MdnsQueryVerdict {
    kAnswer,       // asks for the mesh service's PTR records
    kMalformed,    // not a DNS message that can be read to its end
    kNotAQuery,    // a response, or an opcode other than a standard query
    kNotAsked,     // no question for the mesh service's PTR records
    kKnownAnswer,  // the querier already holds this device's PTR record
};

MdnsQueryVerdict judgeMdnsQuery(std::span<const uint8_t> datagram, std::string_view instance);
const char* verdictText(MdnsQueryVerdict verdict);

// Id 0, QR and AA set, no question; answer: PTR "_mesh._udp.local." ->
// "<instance>._mesh._udp.local."; additional: its SRV (port, host
// "<instance>.local."), an empty TXT and the host's A record. Names are
// compressed.
std::vector<uint8_t> buildMdnsResponse(const MdnsIdentity& identity);

class MdnsResponder {
public:
    using LogSink = std::function<void(std::string_view line)>;

    MdnsResponder(MdnsIdentity identity, LogSink log = {});

    // Joins the mDNS group on the interface that holds the identity's address
    // and binds 0.0.0.0:5353 (shared with other responders and searchers);
    // false with a reason when that fails.
    bool open(std::string* error);
    int fd() const { return socket_.get(); }

    // Reads one datagram from the socket and answers it when it asks.
    void receive(int64_t nowMs);

    // The response to send for a datagram from `from` (for the log), or
    // nothing. The same record is multicast at most once a second on a link.
    std::optional<std::vector<uint8_t>> respond(std::span<const uint8_t> datagram, std::string_view from,
                                                int64_t nowMs);

    const MdnsIdentity& identity() const { return identity_; }
    // Keeps a copy of each response sent as a file in the directory.
    void captureTo(std::string directory) { capture_ = MessageCapture(std::move(directory)); }

private:
    void log(const std::string& text) const;

    MdnsIdentity identity_;
    LogSink log_;
    std::string where_;
    UniqueFd socket_;
    unsigned interfaceIndex_ = 0;
    std::optional<int64_t> lastAnswerMs_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(9000);
    MessageCapture capture_;
};
