/*
 * Answers mDNS queries for the mesh service on behalf of one simulated device. readDnsName and
 * parseDnsMessage decode a datagram into its questions and records, keeping record data only as
 * offsets into that datagram. judgeMdnsQuery then decides whether a query deserves an answer, and
 * buildMdnsResponse encodes the reply with Writer, using compression pointers back to names
 * already written. MdnsResponder::open binds a socket to the mDNS port and joins the group on the
 * interface that holds the device's address. receive reads one datagram, keeps it only if it
 * arrived on that interface, passes it through respond (which also limits the rate) and multicasts
 * the result, capturing a copy first.
 */
#include "MdnsResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SimDutConfig.h"

namespace {

// The id, flags and four section counts, two bytes each.
constexpr std::size_t kHeaderSize = 12;
// Each pointer must also point strictly backwards, so this cap only bounds the work a name may
// cost.
constexpr int kMaxPointerHops = 16;
// Counts each label's length byte plus the final zero byte.
constexpr std::size_t kMaxNameWireLength = 255;
constexpr int64_t kMinMulticastIntervalMs = 1000;

// Big-endian, with no bounds check: every caller has already checked that the bytes are there.
uint16_t read16(std::span<const uint8_t> m, std::size_t at) {
    return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

uint32_t read32(std::span<const uint8_t> m, std::size_t at) {
    return static_cast<uint32_t>(read16(m, at)) << 16 | read16(m, at + 2);
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Any failure rejects the whole message in parseDnsMessage, so an offset left past the name does
// not matter.
bool readQuestion(std::span<const uint8_t> m, std::size_t& offset, DnsQuestion& out) {
    std::optional<std::string> name = readDnsName(m, offset);
    if (!name || m.size() - offset < 4) return false;
    out = DnsQuestion{std::move(*name), read16(m, offset), read16(m, offset + 2)};
    offset += 4;
    return true;
}

// The data is not copied; only its offset and length are kept, so the data must later be read from
// the same datagram.
bool readRecord(std::span<const uint8_t> m, std::size_t& offset, DnsRecord& out) {
    std::optional<std::string> name = readDnsName(m, offset);
    if (!name || m.size() - offset < 10) return false;
    out.name = std::move(*name);
    out.type = read16(m, offset);
    out.rclass = read16(m, offset + 2);
    out.ttl = read32(m, offset + 4);
    out.dataLength = read16(m, offset + 8);
    out.dataOffset = offset + 10;
    // For example, 20 bytes left after the fixed part and a data length of 30 fail here.
    if (m.size() - out.dataOffset < out.dataLength) return false;
    offset = out.dataOffset + out.dataLength;
    return true;
}

// Stops at the first bad record; records already read stay in `out`.
bool readRecords(std::span<const uint8_t> m, std::size_t& offset, uint16_t count, std::vector<DnsRecord>& out) {
    for (uint16_t i = 0; i < count; ++i) {
        DnsRecord record;
        if (!readRecord(m, offset, record)) return false;
        out.push_back(std::move(record));
    }
    return true;
}

// The name that is a record's whole data (PTR), read within the data.
std::optional<std::string> dataName(std::span<const uint8_t> m, const DnsRecord& record) {
    std::size_t offset = record.dataOffset;
    // The span is cut at the end of the record, so the name cannot run past its data. Pointers can
    // still reach earlier bytes, because they only point backwards.
    std::optional<std::string> name = readDnsName(m.first(record.dataOffset + record.dataLength), offset);
    // Bytes left in the data after the name make the record unreadable.
    if (!name || offset != record.dataOffset + record.dataLength) return std::nullopt;
    return name;
}

// Builds a big-endian DNS message in a growing vector. The offsets returned by size() serve as
// targets for compression pointers.
class Writer {
public:
    std::size_t size() const { return bytes_.size(); }
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void label(std::string_view text) {
        u8(static_cast<uint8_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    // Only the low 14 bits of `to` fit beside the two pointer marker bits.
    void pointer(std::size_t to) { u16(static_cast<uint16_t>(0xC000 | to)); }
    // Type, class, TTL and a data length to be filled by endData.
    std::size_t beginRecord(uint16_t type, uint16_t rclass, uint32_t ttl) {
        u16(type);
        u16(rclass);
        u32(ttl);
        u16(0);
        // The returned offset is where the data starts. endData measures from it and overwrites
        // the two zero length bytes just before it.
        return size();
    }
    void endData(std::size_t start) {
        // For example, a start of 40 and a size of 46 write the length 6 into bytes 38 and 39.
        std::size_t length = size() - start;
        bytes_[start - 2] = static_cast<uint8_t>(length >> 8);
        bytes_[start - 1] = static_cast<uint8_t>(length);
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

std::string instanceFqdn(std::string_view instance) {
    return std::string(instance) + "." + std::string(kMeshServiceName);
}

// Lets an error path return in one statement; with a null `error` the text is dropped.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

// Returns the name as dotted text with a trailing dot, putting a backslash before any '.' or '\\'
// inside a label. On success, `offset` moves to just past the name as written, which after a
// pointer means past that first pointer, not past its target. On failure, `offset` is left
// unchanged.
std::optional<std::string> readDnsName(std::span<const uint8_t> m, std::size_t& offset) {
    std::string text;
    std::size_t at = offset;
    std::optional<std::size_t> end;  // where the name ends as written at `offset`
    std::size_t wireLength = 0;
    int hops = 0;
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        const uint8_t length = m[at];
        if ((length & 0xC0) == 0xC0) {
            if (m.size() - at < 2) return std::nullopt;
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | m[at + 1];
            // Because every hop must go strictly backwards, a chain of pointers can never loop.
            if (target >= at || ++hops > kMaxPointerHops) return std::nullopt;
            if (!end) end = at + 2;
            at = target;
            continue;
        }
        // Labels whose top two bits are 01 or 10 are rejected.
        if ((length & 0xC0) != 0) return std::nullopt;
        // For example, "_mesh", "_udp", "local" and the root give 6 + 5 + 6 + 1 = 18.
        wireLength += 1u + length;
        if (wireLength > kMaxNameWireLength) return std::nullopt;
        if (length == 0) {
            if (!end) end = at + 1;
            break;
        }
        // The whole label must lie inside `m`. Written as a subtraction so that nothing can
        // overflow, since `at` is known to be below m.size().
        if (m.size() - at - 1 < length) return std::nullopt;
        for (std::size_t i = at + 1; i <= at + length; ++i) {
            const char c = static_cast<char>(m[i]);
            if (c == '.' || c == '\\') text += '\\';
            text += c;
        }
        text += '.';
        at += 1u + length;
    }
    offset = *end;
    // A name made only of the root label reads as ".".
    return text.empty() ? "." : text;
}

// Any short or bad question or record rejects the whole message. Bytes after the last section are
// ignored.
std::optional<DnsMessage> parseDnsMessage(std::span<const uint8_t> m) {
    if (m.size() < kHeaderSize) return std::nullopt;
    DnsMessage message;
    message.id = read16(m, 0);
    message.flags = read16(m, 2);
    const uint16_t questions = read16(m, 4);
    std::size_t offset = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i) {
        DnsQuestion question;
        if (!readQuestion(m, offset, question)) return std::nullopt;
        message.questions.push_back(std::move(question));
    }
    // The order matters: each section starts where the one before it left `offset`.
    if (!readRecords(m, offset, read16(m, 6), message.answers) ||
        !readRecords(m, offset, read16(m, 8), message.authorities) ||
        !readRecords(m, offset, read16(m, 10), message.additionals))
        return std::nullopt;
    return message;
}

// Compares byte for byte, folding only ASCII letters, with escapes compared as written.
bool sameDnsName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Between 1 and 63 characters, so it fits in one DNS label and never needs the escapes that
// readDnsName adds.
bool isValidMdnsInstanceName(std::string_view name) {
    return !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

MdnsQueryVerdict judgeMdnsQuery(std::span<const uint8_t> datagram, std::string_view instance) {
    std::optional<DnsMessage> message = parseDnsMessage(datagram);
    if (!message) return MdnsQueryVerdict::kMalformed;
    // Bits 11 to 14 of the flags hold the opcode; only 0, a standard query, is answered.
    const unsigned opcode = (message->flags >> 11) & 0xF;
    if ((message->flags & kDnsFlagResponse) != 0 || opcode != 0) return MdnsQueryVerdict::kNotAQuery;
    const bool asked = std::any_of(message->questions.begin(), message->questions.end(), [](const DnsQuestion& q) {
        // The top bit of a question's class is cleared before the class is compared.
        const uint16_t qclass = q.qclass & ~kMdnsClassTopBit;
        return sameDnsName(q.name, kMeshServiceName) && (q.type == kDnsTypePtr || q.type == kDnsTypeAny) &&
               (qclass == kDnsClassIn || qclass == kDnsTypeAny);
    });
    if (!asked) return MdnsQueryVerdict::kNotAsked;
    // A querier lists the answers it already holds; one with at least half
    // its lifetime left must not be sent again.
    const std::string own = instanceFqdn(instance);
    // Only PTR records for the service, in class IN, with at least half of kMdnsPtrTtl left count.
    // A TTL of exactly half still suppresses the answer.
    for (const DnsRecord& known : message->answers) {
        if (known.type != kDnsTypePtr || !sameDnsName(known.name, kMeshServiceName) ||
            (known.rclass & ~kMdnsClassTopBit) != kDnsClassIn || known.ttl < kMdnsPtrTtl / 2)
            continue;
        // A target that cannot be read is skipped; it does not spoil the query.
        std::optional<std::string> target = dataName(datagram, known);
        if (target && sameDnsName(*target, own)) return MdnsQueryVerdict::kKnownAnswer;
    }
    return MdnsQueryVerdict::kAnswer;
}

const char* verdictText(MdnsQueryVerdict verdict) {
    switch (verdict) {
        case MdnsQueryVerdict::kAnswer: return "answer";
        case MdnsQueryVerdict::kMalformed: return "malformed";
        case MdnsQueryVerdict::kNotAQuery: return "not a query";
        case MdnsQueryVerdict::kNotAsked: return "not asked";
        case MdnsQueryVerdict::kKnownAnswer: return "known answer";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

// Builds a message with id 0, the response and authoritative flags, no question, the PTR record as
// its one answer and three additional records: SRV, TXT and A. The instance name is written once
// inside the PTR data, and the later owner names point back to it.
std::vector<uint8_t> buildMdnsResponse(const MdnsIdentity& identity) {
    constexpr uint16_t kCacheFlushIn = kMdnsClassTopBit | kDnsClassIn;
    Writer w;
    w.u16(0);
    w.u16(kDnsFlagResponse | kDnsFlagAuthoritative);
    w.u16(0);  // mDNS responses carry no question
    w.u16(1);
    w.u16(0);
    w.u16(3);

    // The PTR record is shared by every device of the service, so it keeps
    // class IN without the cache-flush bit; the device's own records set it.
    const std::size_t service = w.size();
    w.label("_mesh");
    w.label("_udp");
    const std::size_t local = w.size();
    w.label("local");
    w.u8(0);
    std::size_t data = w.beginRecord(kDnsTypePtr, kDnsClassIn, kMdnsPtrTtl);
    // The instance name is this label followed by a pointer to the service name. SRV and TXT reuse
    // it as their owner name.
    const std::size_t instance = w.size();
    w.label(identity.instance);
    w.pointer(service);
    w.endData(data);

    w.pointer(instance);
    data = w.beginRecord(kDnsTypeSrv, kCacheFlushIn, kMdnsHostTtl);
    w.u16(0);  // priority
    w.u16(0);  // weight
    w.u16(identity.port);
    // The host name is the instance label followed by a pointer to "local.", so instance "dev1"
    // gives "dev1.local.".
    const std::size_t host = w.size();
    w.label(identity.instance);
    w.pointer(local);
    w.endData(data);

    w.pointer(instance);
    data = w.beginRecord(kDnsTypeTxt, kCacheFlushIn, kMdnsPtrTtl);
    w.u8(0);  // one empty string: no keys
    w.endData(data);

    w.pointer(host);
    data = w.beginRecord(kDnsTypeA, kCacheFlushIn, kMdnsHostTtl);
    // identity.ip is in network order. Converting it with ntohl and writing it big-endian sends
    // the bytes in the order they were stored.
    const uint32_t ip = ntohl(identity.ip);
    w.u32(ip);
    w.endData(data);
    return w.take();
}

MdnsResponder::MdnsResponder(MdnsIdentity identity, LogSink log)
    : identity_(std::move(identity)), log_(std::move(log)), where_(dottedIp(identity_.ip)) {}

bool MdnsResponder::open(std::string* error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(error, "cannot list the interfaces: " + std::string(std::strerror(errno)));
    // The loop stops at the first IPv4 address equal to identity_.ip; both sides are compared in
    // network order.
    for (const ifaddrs* ifa = list; ifa && interfaceIndex_ == 0; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == identity_.ip)
            interfaceIndex_ = if_nametoindex(ifa->ifa_name);
    }
    freeifaddrs(list);
    if (interfaceIndex_ == 0)
        return fail(error, "mdns: no interface holds " + where_ + " (mDNS needs the address on a LAN interface)");

    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A descriptor at or above FD_SETSIZE cannot be put in an fd_set.
    if (!sock.valid() || sock.get() >= FD_SETSIZE)
        return fail(error, "mdns: cannot make a socket for " + where_ + ": " + std::strerror(errno));
    const int on = 1;
    // 255 as RFC 6762 asks, so that receivers checking for on-link senders
    // accept it; 224.0.0.251 is link-local and never routed whatever the TTL.
    const int ttl = 255;
    in_addr ifAddress{};
    ifAddress.s_addr = identity_.ip;
    ip_mreq group{};
    inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
    group.imr_interface = ifAddress;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to every address, so that datagrams sent to the group reach the socket.
    any.sin_port = htons(kMdnsPort);
    std::string failure;
    // Each step runs only after the one before it succeeded, so errno is its own.
    auto check = [&](const char* what, int result) {
        if (result != 0) failure = "mdns on " + where_ + ": " + what + ": " + std::strerror(errno);
        return result == 0;
    };
    // The socket also gets datagrams for the group that arrive on interfaces
    // other sockets joined it on; receive() drops them by their arrival
    // interface. IP_MULTICAST_ALL off cannot do that here: with SO_REUSEPORT
    // the kernel then hands each datagram to one socket of the port, not
    // necessarily the one that joined on its interface.
    const bool ready =
        check("SO_REUSEADDR", setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)) &&
        check("SO_REUSEPORT", setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on)) &&
        check("IP_PKTINFO", setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)) &&
        check("IP_MULTICAST_TTL", setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl)) &&
        check("IP_MULTICAST_IF", setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddress, sizeof ifAddress)) &&
        check("bind 0.0.0.0:5353", ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any)) &&
        check("joining 224.0.0.251", setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group));
    if (!ready) return fail(error, failure);
    // socket_ is replaced only after every step has succeeded, so a failed open leaves it as it
    // was.
    socket_ = std::move(sock);
    return true;
}

std::optional<std::vector<uint8_t>> MdnsResponder::respond(std::span<const uint8_t> datagram, std::string_view from,
                                                           int64_t nowMs) {
    const MdnsQueryVerdict verdict = judgeMdnsQuery(datagram, identity_.instance);
    switch (verdict) {
        case MdnsQueryVerdict::kAnswer: break;
        // Only these two verdicts are logged; ordinary traffic that is not a query, or does not
        // ask for the service, is dropped without a log line.
        case MdnsQueryVerdict::kMalformed:
        case MdnsQueryVerdict::kKnownAnswer:
            log("mdns: " + std::string(verdictText(verdict)) + " from " + std::string(from) + ", not answered");
            return std::nullopt;
        case MdnsQueryVerdict::kNotAQuery:
        case MdnsQueryVerdict::kNotAsked: return std::nullopt;
    }
    // The first answer always passes. For example, after an answer at 5000 ms, a query at 5800 is
    // refused and one at 6000 is answered. A refused query does not move lastAnswerMs_.
    if (lastAnswerMs_ && nowMs - *lastAnswerMs_ < kMinMulticastIntervalMs) {
        log("mdns: query from " + std::string(from) + " within 1 s of the last answer, not answered");
        return std::nullopt;
    }
    lastAnswerMs_ = nowMs;
    log("mdns: query from " + std::string(from) + " answered as " + instanceFqdn(identity_.instance));
    return buildMdnsResponse(identity_);
}

void MdnsResponder::receive(int64_t nowMs) {
    sockaddr_in from{};
    iovec data{buffer_.data(), buffer_.size()};
    // Aligned for cmsghdr and sized for exactly one in_pktinfo.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
    // Truncated datagrams or truncated control data are dropped, so respond only ever sees whole
    // datagrams.
    if (n < 0 || message.msg_namelen != sizeof from || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return;
    unsigned arrivedOn = 0;
    // If several IP_PKTINFO entries are present, the last one wins. With none, arrivedOn stays 0
    // and cannot equal the nonzero index that open found.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    // Drops copies of group traffic that arrived on interfaces this socket did not join the group
    // on, as explained in open.
    if (arrivedOn != interfaceIndex_) return;
    const std::string sender = dottedIp(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
    std::optional<std::vector<uint8_t>> answer =
        respond(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), sender, nowMs);
    if (!answer) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    // The copy is written before sending, so it is kept even when sendto fails.
    capture_.write("mdns-" + identity_.instance + "-reply", *answer);
    if (::sendto(socket_.get(), answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0)
        log("mdns: sending the answer failed: " + std::string(std::strerror(errno)));
}

// Every line is prefixed with the device address; with no sink set, nothing is logged.
void MdnsResponder::log(const std::string& text) const {
    if (log_) log_(where_ + ": " + text);
}
