// The simulated device's mDNS responder: its DNS reading and its answers
// in-process, then on veth LANs between network namespaces, searched the way
// the engine searches, and against an independent mDNS implementation
// (python3-zeroconf) in both directions.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dut/MdnsResponder.h"
#include "dut/SimDutConfig.h"
#include "e2e/DnsWire.h"
#include "e2e/Netns.h"
#include "e2e/Zeroconf.h"
#include "e2e/Process.h"
#include "util/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;


uint32_t ipOf(const std::string& dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted.c_str(), &addr);
    return addr.s_addr;
}

using dns_wire::put16;
using dns_wire::putName;

// Always 12 bytes, the fixed DNS header: id, flags, question count, answer count, then zero
// authority and additional counts, each written as 16 bits by put16. The tests rely on the first
// name starting at offset 12.
Bytes header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers = 0) {
    Bytes out;
    for (uint16_t v : {id, flags, questions, answers, uint16_t{0}, uint16_t{0}}) put16(out, v);
    return out;
}

// The query the engine sends: id 0, flags 0, one PTR question in class IN
// without the unicast-response bit, names written out without compression.
Bytes engineQuery(const std::string& name = std::string(kMeshServiceName), uint16_t type = kDnsTypePtr,
                  uint16_t qclass = kDnsClassIn) {
    // The defaults give the engine's own query; the tests change the name, type or class to reach
    // the other verdicts of judgeMdnsQuery.
    Bytes out = header(0, 0, 1);
    putName(out, name);
    put16(out, type);
    put16(out, qclass);
    return out;
}

// The engine's query listing a PTR answer it already holds.
Bytes queryWithKnownAnswer(const std::string& target, uint32_t ttl) {
    // One question and one answer counted in the header, so the known answer sits in the answer
    // section right after the question.
    Bytes out = header(0, 0, 1, 1);
    putName(out, std::string(kMeshServiceName));
    put16(out, kDnsTypePtr);
    put16(out, kDnsClassIn);
    put16(out, 0xC000 | 12);  // owner: the question's name
    put16(out, kDnsTypePtr);
    put16(out, kDnsClassIn);
    // The 32-bit TTL goes out as two 16-bit halves, high half first, so a TTL of 70000 becomes
    // 0x0001 then 0x1170.
    put16(out, static_cast<uint16_t>(ttl >> 16));
    put16(out, static_cast<uint16_t>(ttl));
    // The record data is built apart so its length can be written before it; an uncompressed
    // "VR-1A2B._mesh._udp.local." is 8 + 6 + 5 + 6 + 1 = 26 bytes.
    Bytes data;
    putName(data, target);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// What the engine takes from one reply: the last PTR record's name, and the
// last A record's address, else the sender's.
struct Found {
    // Empty when the reply held no readable PTR record; Searcher::found drops such replies.
    std::string ptr;
    std::string ip;
    // Ordering by ptr and then ip lets Found values be kept in std::set and compared whole in
    // expectations.
    auto operator<=>(const Found&) const = default;
};

// Lets gtest print Found values in failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.ptr << " @ " << f.ip;
}

// Unparsable messages and messages without the response bit give nullopt. The answer, authority
// and additional sections are walked in that order, so a later PTR or A record overwrites an
// earlier one. ip starts as the sender and is replaced only by an A record whose data is exactly 4
// bytes. Names are read from the whole reply, so compression pointers resolve against the full
// message.
std::optional<Found> foundIn(const Bytes& reply, const std::string& sender) {
    std::optional<DnsMessage> message = parseDnsMessage(reply);
    if (!message || (message->flags & kDnsFlagResponse) == 0) return std::nullopt;
    Found found{"", sender};
    for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
        for (const DnsRecord& record : *section) {
            // A copy, since readDnsName moves the offset it is given past the name.
            std::size_t at = record.dataOffset;
            if (record.type == kDnsTypePtr) {
                if (std::optional<std::string> name = readDnsName(reply, at)) found.ptr = *name;
            } else if (record.type == kDnsTypeA && record.dataLength == 4) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, reply.data() + record.dataOffset, text, sizeof text);
                found.ip = text;
            }
        }
    }
    return found;
}

// --- reading DNS names and messages ---------------------------------------

TEST(SimMdnsNames, AreReadWithinTheMessageFollowingPointers) {
    // 12 bytes of header, then "_mesh._udp.local." at 12, "local." at 23.
    Bytes base = header(0, 0, 0);
    // "_mesh" at 12, "_udp" at 18, "local" at 23, root at 29, so base is 30 bytes and every tail
    // starts at 30. For "a pointer to a pointer", reading at 35 jumps to 30 ("QM"), then to 23
    // ("local."), and the read position ends at 37, after the first pointer.
    putName(base, "_mesh._udp.local");
    auto with = [&](std::initializer_list<uint8_t> tail) {
        Bytes m = base;
        m.insert(m.end(), tail);
        return m;
    };
    const std::size_t tailAt = base.size();
    struct Case {
        const char* what;
        Bytes message;
        std::size_t at;
        std::optional<std::string> name;
        std::size_t after;  // where the name ends as written
    } cases[] = {
        {"a plain name", base, 12, "_mesh._udp.local.", tailAt},
        {"a label and a pointer", with({2, 'V', 'R', 0xC0, 12}), tailAt, "VR._mesh._udp.local.", tailAt + 5},
        {"a pointer to a pointer", with({2, 'Q', 'M', 0xC0, 23, 0xC0, 30}), tailAt + 5, "QM.local.", tailAt + 7},
        {"the root", with({0}), tailAt, ".", tailAt + 1},
        {"a dot inside a label", with({3, 'a', '.', 'b', 0}), tailAt, "a\\.b.", tailAt + 5},
        {"a pointer to itself", with({0xC0, 30}), tailAt, std::nullopt, 0},
        {"a pointer forwards", with({0xC0, 32, 0}), tailAt, std::nullopt, 0},
        {"a pointer loop through a label", with({1, 'x', 0xC0, 30}), tailAt, std::nullopt, 0},
        {"a pointer beyond the message", with({0xC1, 0}), tailAt, std::nullopt, 0},
        {"half a pointer", with({0xC0}), tailAt, std::nullopt, 0},
        {"a label past the end", with({5, 'a', 'b'}), tailAt, std::nullopt, 0},
        {"no end of name", with({1, 'a'}), tailAt, std::nullopt, 0},
        {"label type 0x40", with({0x41, 'a', 0}), tailAt, std::nullopt, 0},
        {"label type 0x80", with({0x81, 'a', 0}), tailAt, std::nullopt, 0},
        {"an offset past the end", base, base.size() + 3, std::nullopt, 0},
    };
    // The end position is checked only for names that were read; after a failure the test requires
    // nothing of it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t at = c.at;
        EXPECT_EQ(readDnsName(c.message, at), c.name);
        if (c.name) {
            EXPECT_EQ(at, c.after);
        }
    }
}

TEST(SimMdnsNames, LongNamesEndAt255BytesAndPointerChainsAt16) {
    // The 12-byte header, then each label as a length byte and that many 'x', then the root byte.
    auto ofLabels = [](std::initializer_list<uint8_t> lengths) {
        Bytes m = header(0, 0, 0);
        for (uint8_t length : lengths) {
            m.push_back(length);
            m.resize(m.size() + length, 'x');
        }
        m.push_back(0);
        return m;
    };
    Bytes longest = ofLabels({63, 63, 63, 61});  // 3 * 64 + 62 + 1 = 255 bytes
    std::size_t at = 12;
    std::optional<std::string> name = readDnsName(longest, at);
    ASSERT_TRUE(name);
    // 63 * 3 + 61 characters and four dots give 254 characters of text for the 255 wire bytes. The
    // same labels with 62 at the end make 256 bytes and are refused.
    EXPECT_EQ(name->size(), 254u);
    EXPECT_EQ(at, longest.size());
    Bytes tooLong = ofLabels({63, 63, 63, 62});
    at = 12;
    EXPECT_FALSE(readDnsName(tooLong, at));

    // Each pointer goes backwards to the one before; 16 hops are followed, 17 are not.
    auto chain = [](int pointers) {
        // The root byte sits at 12; the first pointer targets it, each later pointer targets the
        // pointer written before it, so reading from the last pointer takes exactly `pointers`
        // hops.
        Bytes m = header(0, 0, 0);
        m.push_back(0);
        for (int i = 0; i < pointers; ++i) {
            std::size_t previous = m.size() - (i == 0 ? 1 : 2);
            // Offsets here stay under 256 (at most 12 + 1 + 2 * 17 = 47), so the high byte only
            // carries the 0xC0 pointer marker.
            m.push_back(static_cast<uint8_t>(0xC0 | previous >> 8));
            m.push_back(static_cast<uint8_t>(previous));
        }
        return m;
    };
    Bytes sixteen = chain(16);
    at = sixteen.size() - 2;
    EXPECT_EQ(readDnsName(sixteen, at), ".");
    Bytes seventeen = chain(17);
    at = seventeen.size() - 2;
    EXPECT_FALSE(readDnsName(seventeen, at));
}

TEST(SimMdnsQueries, OnlyQuestionsForTheMeshServicePtrAreAnswered) {
    const std::string own = "VR-1A2B._mesh._udp.local.";
    // The first question is "_http._tcp.local" with "local" at 23; the second spells "_mesh._udp"
    // and points to 23, so only a reader that follows pointers in later questions finds the mesh
    // service.
    Bytes compressedSecond = header(0, 0, 2);
    putName(compressedSecond, "_http._tcp.local");
    put16(compressedSecond, kDnsTypePtr);
    put16(compressedSecond, kDnsClassIn);
    compressedSecond.insert(compressedSecond.end(), {5, '_', 'm', 'e', 's', 'h', 4, '_', 'u', 'd', 'p', 0xC0, 23});
    put16(compressedSecond, kDnsTypePtr);
    put16(compressedSecond, kDnsClassIn);
    Bytes truncated = engineQuery();
    // Dropping the last byte cuts the class of the only question.
    truncated.pop_back();
    Bytes trailingAnswerCut = queryWithKnownAnswer(own, kMdnsPtrTtl);
    // Three bytes off the end cuts the known answer's data, so the answer section must be read to
    // its end as well.
    trailingAnswerCut.resize(trailingAnswerCut.size() - 3);

    struct Case {
        const char* what;
        Bytes datagram;
        MdnsQueryVerdict verdict;
    } cases[] = {
        {"the engine's query", engineQuery(), MdnsQueryVerdict::kAnswer},
        {"upper case", engineQuery("_MESH._UDP.LOCAL."), MdnsQueryVerdict::kAnswer},
        {"unicast response asked", engineQuery(std::string(kMeshServiceName), kDnsTypePtr, 0x8001),
         MdnsQueryVerdict::kAnswer},
        {"type ANY", engineQuery(std::string(kMeshServiceName), kDnsTypeAny), MdnsQueryVerdict::kAnswer},
        {"class ANY", engineQuery(std::string(kMeshServiceName), kDnsTypePtr, 255), MdnsQueryVerdict::kAnswer},
        {"second question, compressed", compressedSecond, MdnsQueryVerdict::kAnswer},
        {"type A", engineQuery(std::string(kMeshServiceName), kDnsTypeA), MdnsQueryVerdict::kNotAsked},
        {"class CH", engineQuery(std::string(kMeshServiceName), kDnsTypePtr, 3), MdnsQueryVerdict::kNotAsked},
        {"another service", engineQuery("_mesh._tcp.local."), MdnsQueryVerdict::kNotAsked},
        {"a longer name", engineQuery("x._mesh._udp.local."), MdnsQueryVerdict::kNotAsked},
        {"no question", header(0, 0, 0), MdnsQueryVerdict::kNotAsked},
        {"a response", [] { Bytes q = engineQuery(); q[2] = 0x84; return q; }(), MdnsQueryVerdict::kNotAQuery},
        {"opcode 2", [] { Bytes q = engineQuery(); q[2] = 0x10; return q; }(), MdnsQueryVerdict::kNotAQuery},
        {"short header", Bytes{0, 0, 0, 0, 0}, MdnsQueryVerdict::kMalformed},
        {"question cut", truncated, MdnsQueryVerdict::kMalformed},
        {"more questions than sent", [] { Bytes q = engineQuery(); q[5] = 2; return q; }(),
         MdnsQueryVerdict::kMalformed},
        {"known answer cut", trailingAnswerCut, MdnsQueryVerdict::kMalformed},
        {"own answer known", queryWithKnownAnswer(own, kMdnsPtrTtl), MdnsQueryVerdict::kKnownAnswer},
        {"own answer known, other case", queryWithKnownAnswer("vr-1a2b._MESH._udp.local.", kMdnsPtrTtl / 2),
         MdnsQueryVerdict::kKnownAnswer},
        {"own answer nearly expired", queryWithKnownAnswer(own, kMdnsPtrTtl / 2 - 1), MdnsQueryVerdict::kAnswer},
        {"another device known", queryWithKnownAnswer("VR-0001._mesh._udp.local.", kMdnsPtrTtl),
         MdnsQueryVerdict::kAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the verdict texts makes a failure print the verdict names rather than enum
        // numbers.
        EXPECT_STREQ(verdictText(judgeMdnsQuery(c.datagram, "VR-1A2B")), verdictText(c.verdict));
    }
}

TEST(SimMdnsQueries, GarbageIsReadSafely) {
    // A fixed seed makes the 20000 datagrams the same on every run.
    std::mt19937 random(7);
    Bytes seed = queryWithKnownAnswer("VR-1A2B._mesh._udp.local.", kMdnsPtrTtl);
    for (int round = 0; round < 20000; ++round) {
        Bytes datagram = seed;
        // Lengths range from empty to 7 bytes longer than the seed; growing pads with zero bytes.
        datagram.resize(random() % (seed.size() + 8));
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0 && !datagram.empty(); --flips)
            datagram[random() % datagram.size()] = static_cast<uint8_t>(random());
        // The verdict is discarded: the test only needs judgeMdnsQuery to return on every input.
        judgeMdnsQuery(datagram, "VR-1A2B");
    }
}

TEST(SimMdnsResponse, CarriesTheInstanceAndItsAddress) {
    const MdnsIdentity identity{"VR-1A2B", ipOf("10.77.1.2"), 5656};
    const Bytes response = buildMdnsResponse(identity);
    std::optional<DnsMessage> message = parseDnsMessage(response);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, 0);
    EXPECT_EQ(message->flags, kDnsFlagResponse | kDnsFlagAuthoritative);
    EXPECT_TRUE(message->questions.empty());
    ASSERT_EQ(message->answers.size(), 1u);
    const DnsRecord& ptr = message->answers[0];
    EXPECT_EQ(ptr.name, kMeshServiceName);
    EXPECT_EQ(ptr.type, kDnsTypePtr);
    EXPECT_EQ(ptr.rclass, kDnsClassIn);  // shared: no cache flush
    std::size_t at = ptr.dataOffset;
    EXPECT_EQ(readDnsName(response, at), "VR-1A2B._mesh._udp.local.");
    EXPECT_EQ(at, ptr.dataOffset + ptr.dataLength);

    std::set<uint16_t> additional;
    for (const DnsRecord& r : message->additionals) {
        additional.insert(r.type);
        // The additional records carry the cache-flush bit, which the shared PTR answer leaves
        // clear.
        EXPECT_EQ(r.rclass, kMdnsClassTopBit | kDnsClassIn) << r.type;
        at = r.dataOffset;
        if (r.type == kDnsTypeSrv) {
            EXPECT_EQ(r.name, "VR-1A2B._mesh._udp.local.");
            // The SRV data holds priority, weight and port (2 bytes each) and then at least a root
            // byte of the target name, so 7 bytes at least.
            ASSERT_GE(r.dataLength, 7);
            // The port is the third 16-bit field, read big-endian from bytes 4 and 5.
            EXPECT_EQ(response[at + 4] << 8 | response[at + 5], 5656);
            at += 6;
            EXPECT_EQ(readDnsName(response, at), "VR-1A2B.local.");
        } else if (r.type == kDnsTypeA) {
            EXPECT_EQ(r.name, "VR-1A2B.local.");
            ASSERT_EQ(r.dataLength, 4);
            // identity.ip is in network order (from ipOf), so it matches the A record's bytes
            // directly.
            EXPECT_EQ(std::memcmp(response.data() + at, &identity.ip, 4), 0);
        } else if (r.type == kDnsTypeTxt) {
            EXPECT_EQ(r.name, "VR-1A2B._mesh._udp.local.");
        }
    }
    EXPECT_EQ(additional, (std::set<uint16_t>{kDnsTypeA, kDnsTypeSrv, kDnsTypeTxt}));
    // The sender given differs from the device, so the expected address can only have come from
    // the A record.
    EXPECT_EQ(foundIn(response, "10.77.9.9"), (Found{"VR-1A2B._mesh._udp.local.", "10.77.1.2"}));
}

TEST(SimMdnsResponse, TheSameAnswerIsMulticastAtMostOnceASecond) {
    // The time is passed in to respond, so the limit is checked without sleeping.
    MdnsResponder responder(MdnsIdentity{"QM-7", ipOf("10.77.1.2"), 5656});
    struct Step {
        int64_t atMs;
        bool answered;
    } steps[] = {{10'000, true}, {10'400, false}, {10'999, false}, {11'000, true}, {13'000, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        EXPECT_EQ(responder.respond(engineQuery(), "10.77.1.1:5353", step.atMs).has_value(), step.answered);
    }
}

TEST(SimMdnsOption, NamesTheResponderOrIsRefused) {
    struct Case {
        std::string dutArgument;
        bool accepted;
        std::string name;
    } cases[] = {
        {"10.77.1.2", true, ""},
        {"10.77.1.2:mdns=VR-1A2B", true, "VR-1A2B"},
        {"10.77.1.2:mdns=vexar_01", true, "vexar_01"},
        {"10.77.1.2:mdns=", false, ""},
        {"10.77.1.2:mdns=VR.1A2B", false, ""},
        {"10.77.1.2:mdns=VR 1A2B", false, ""},
        {"10.77.1.2:mdns=VR-\\:1", false, ""},
        {"10.77.1.2:mdns=" + std::string(63, 'Q'), true, std::string(63, 'Q')},
        {"10.77.1.2:mdns=" + std::string(64, 'Q'), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dutArgument);
        // A fresh config for each case, so a name from an earlier case cannot leak into the next.
        SimDutConfig config;
        std::string error;
        EXPECT_EQ(parseDutArgument(c.dutArgument, config, &error), c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(config.mdnsName, c.name);
        }
    }
}

// --- on namespace LANs ----------------------------------------------------

struct Heard {
    // The whole datagram, already known to carry the response bit and a full header.
    Bytes bytes;
    // The source address in dotted form, which foundIn falls back to when no A record is present.
    std::string sender;
};

// A station searching like the engine: one socket per local address, each
// bound to 0.0.0.0:5353, in the group on its interface, multicast TTL 1.
class Searcher {
public:
    Searcher(const Netns& station, const std::vector<std::string>& localAddresses) {
        for (const std::string& local : std::set<std::string>(localAddresses.begin(), localAddresses.end())) {
            UniqueFd fd = station.socket(AF_INET, SOCK_DGRAM);
            const int on = 1;
            const int ttl = 1;
            in_addr ifAddress{};
            inet_pton(AF_INET, local.c_str(), &ifAddress);
            ip_mreq group{};
            inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
            group.imr_interface = ifAddress;
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(kMdnsPort);
            const bool ready =
                fd.valid() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
                setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddress, sizeof ifAddress) == 0 &&
                ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
            if (!ready) {
                error_ = "search socket on " + local + ": " + std::strerror(errno);
                return;
            }
            sockets_.push_back(std::move(fd));
        }
    }

    // Empty when every socket was set up.
    const std::string& error() const { return error_; }

    // Sends the query on every socket; it leaves through that socket's interface.
    bool query(const Bytes& datagram = engineQuery()) {
        // Returns false at the first failed or short send; sockets earlier in the list have
        // already sent by then.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
        for (const UniqueFd& fd : sockets_)
            if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) != static_cast<ssize_t>(datagram.size()))
                return false;
        return true;
    }

    // Every response heard for `window` (queries, the station's own among
    // them, are left out), or until `enough` says so.
    std::vector<Heard> listen(std::chrono::milliseconds window,
                              const std::function<bool(const std::vector<Heard>&)>& enough = {}) {
        std::vector<Heard> heard;
        // A fixed deadline bounds the whole call by `window`, however many datagrams arrive.
        const auto deadline = std::chrono::steady_clock::now() + window;
        std::vector<pollfd> fds;
        for (const UniqueFd& fd : sockets_) fds.push_back({fd.get(), POLLIN, 0});
        // `enough` is asked before every wait, once with nothing heard yet; without it the loop
        // runs until the deadline.
        while (!(enough && enough(heard))) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // Ends on the deadline, on a poll timeout, or on a poll error.
            if (left.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) break;
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                // Datagrams longer than 9000 bytes are cut to the buffer by recvfrom.
                Bytes buffer(9000);
                sockaddr_in from{};
                socklen_t length = sizeof from;
                // Non-blocking, so a socket whose ready datagram is already gone cannot hold up
                // the loop.
                const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                // Shorter than a DNS header, or a receive error (n is -1); either way there is
                // nothing to read.
                if (n < 12) continue;
                buffer.resize(static_cast<std::size_t>(n));
                // The response bit of the flags; queries, including the station's own looped-back
                // ones, are dropped here.
                if ((buffer[2] & 0x80) == 0) continue;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                heard.push_back({std::move(buffer), text});
            }
        }
        return heard;
    }

    // What the engine would take from every response heard.
    static std::set<Found> found(const std::vector<Heard>& heard) {
        // A set, so the same answer heard on several sockets or sent twice counts once.
        std::set<Found> all;
        for (const Heard& h : heard)
            if (std::optional<Found> f = foundIn(h.bytes, h.sender); f && !f->ptr.empty()) all.insert(*f);
        return all;
    }

private:
    std::vector<UniqueFd> sockets_;
    std::string error_;
};

// "VR-1A2B" becomes "VR-1A2B._mesh._udp.local.", the PTR target the responder sends.
std::string instance(const std::string& name) {
    return name + "." + std::string(kMeshServiceName);
}

// NetnsTest's SetUp can skip the test, which the zeroconf fixture below checks for.
class SimMdnsLan : public NetnsTest {};

TEST_F(SimMdnsLan, EveryNamedDeviceAnswersTheEngineQueryOnItsLan) {
    using Topology = StationTestbed::Topology;
    struct Case {
        const char* what;
        Topology topology;
    } cases[] = {
        {"a link per device", Topology::kLinkPerDut},
        {"one shared LAN", Topology::kSharedLan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three devices on either topology, searched through one socket per station address.
        StationTestbed bed(3, c.topology);
        ASSERT_TRUE(bed.ok()) << bed.error();
        Process named = bed.startDut(0, "mdns=VR-1A2B");
        // The extra option does not change the answer: the expected instance uses the mdns name,
        // QM-0002.
        Process other = bed.startDut(1, "mdns=QM-0002:registered=VR-DEV-0002");
        // Started without an mdns name, so no answer may come from it.
        Process silent = bed.startDut(2);
        for (Process* dut : {&named, &other, &silent}) ASSERT_TRUE(dut->running()) << dut->errors();

        Searcher station(bed.station(), {bed.stationAddress(0), bed.stationAddress(1), bed.stationAddress(2)});
        ASSERT_EQ(station.error(), "");
        ASSERT_TRUE(station.query());
        // The whole window, so that an answer from the device without a name would be seen.
        const std::vector<Heard> heard = station.listen(1500ms);
        EXPECT_EQ(Searcher::found(heard), (std::set<Found>{{instance("VR-1A2B"), bed.dutAddress(0)},
                                                          {instance("QM-0002"), bed.dutAddress(1)}}));
        for (const Heard& h : heard) {
            std::optional<DnsMessage> m = parseDnsMessage(h.bytes);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->id, 0);
            // Only the response and authoritative bits are checked; the other flag bits are left
            // free.
            EXPECT_EQ(m->flags & (kDnsFlagResponse | kDnsFlagAuthoritative), kDnsFlagResponse | kDnsFlagAuthoritative);
        }
        // The station's sockets are bound to port 5353, which is why the device logs that source
        // port.
        EXPECT_NE(named.output().find("mdns: query from " + bed.stationAddress(0) + ":5353 answered"),
                  std::string::npos)
            << named.output();
    }
}

// Two devices of one program in one namespace, each on its own link: a query
// on one link is answered by the device on that link only.
TEST_F(SimMdnsLan, ADeviceAnswersOnlyOnTheInterfaceOfItsAddress) {
    Netns station("station");
    Netns dut("dut");
    ASSERT_TRUE(station.ok() && dut.ok()) << station.error() << dut.error();
    VethLink first(station, dut, "lan1", "eth1", 1);
    VethLink second(station, dut, "lan2", "eth2", 2);
    ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
    // One sim-dut process serves both devices, each on the address of its own link.
    Process sim = dut.spawn({RADADO_SIM_DUT_BIN, "--dut", first.addressB() + ":mdns=VR-0001", "--dut",
                             second.addressB() + ":mdns=VR-0002"});
    // Waits up to 1000 * 5 ms = 5 s for the second device's name to appear in the output, or for
    // the process to end.
    for (int i = 0; i < 1000 && sim.running() && sim.output().find("VR-0002") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(sim.running()) << sim.errors();

    struct Case {
        const VethLink* link;
        Found answer;
    } cases[] = {
        {&first, {instance("VR-0001"), first.addressB()}},
        {&second, {instance("VR-0002"), second.addressB()}},
    };
    // Every station socket hears both links, so an answer on the wrong link would be seen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link->nameA());
        // Fresh searchers each round; the listener hears both links while only the asker queries.
        Searcher listener(station, {first.addressA(), second.addressA()});
        Searcher asker(station, {c.link->addressA()});
        ASSERT_EQ(listener.error() + asker.error(), "");
        ASSERT_TRUE(asker.query());
        // Exactly one answer is expected: from the device on the asked link, with that link's
        // address.
        EXPECT_EQ(Searcher::found(listener.listen(1000ms)), std::set<Found>{c.answer}) << sim.output();
    }
}

// The testbed runs the engine and radctl inside the station's namespace.
TEST_F(SimMdnsLan, TheEngineAndRadctlRunInTheStation) {
    // A single device is enough; the test is only about where the engine and radctl run.
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output() << engine.errors();
    // radctl's own timeout of 5 s stays under the 10 s given to its process.
    Process radctl = bed.radctl({"--timeout", "5", "version"});
    EXPECT_EQ(radctl.wait(10s), 0) << radctl.errors();
    EXPECT_NE(radctl.output().find("S1 OK "), std::string::npos) << radctl.output();
}

// --- against python3-zeroconf --------------------------------------------

constexpr char kZeroconfBrowser[] = R"(
import sys, time
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
address, seconds = sys.argv[1], float(sys.argv[2])
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
class Listener:
    def add_service(self, zc, kind, name):
        info = zc.get_service_info(kind, name, timeout=3000)
        if info:
            print("found", name, ",".join(info.parsed_addresses()), info.port, info.server, flush=True)
    def update_service(self, zc, kind, name): pass
    def remove_service(self, zc, kind, name): pass
browser = ServiceBrowser(zc, "_mesh._udp.local.", Listener())
time.sleep(seconds)
zc.close()
)";


class SimMdnsZeroconf : public NetnsTest {
protected:
    // A skip by the base fixture ends SetUp before the probe.
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        // A missing module fails the test rather than skipping it.
        Process probe({kPython, "-c", "import zeroconf"});
        ASSERT_EQ(probe.wait(10s), 0) << "python3-zeroconf is needed (./run installs it): " << probe.errors();
    }
};

// zeroconf's own reader takes the device's answer and finds the service
// instance, its host, port and address in the records sent with it.
TEST_F(SimMdnsZeroconf, ABrowserFindsTheSimulatedDevice) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0, "mdns=VR-1A2B");
    ASSERT_TRUE(dut.running()) << dut.errors();
    // The browser searches for 3 seconds on the station's address, printing a "found" line with
    // the name, addresses, port and host of each resolved instance.
    Process browser = bed.station().spawn({kPython, "-c", kZeroconfBrowser, bed.stationAddress(0), "3"});
    ASSERT_EQ(browser.wait(15s), 0) << browser.errors();
    // The address, port 5656 and host name must all come from records the device sent.
    EXPECT_NE(browser.output().find("found VR-1A2B._mesh._udp.local. " + bed.dutAddress(0) + " 5656 VR-1A2B.local."),
              std::string::npos)
        << browser.output() << browser.errors() << dut.output();
}

// An independent responder announcing _mesh._udp answers the engine's query
// with what the engine needs: the instance name and the device's address.
TEST_F(SimMdnsZeroconf, AnIndependentResponderAnswersTheEngineQuery) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Searcher station(bed.station(), {bed.stationAddress(0)});
    ASSERT_EQ(station.error(), "");
    // The responder runs in the device's namespace, announcing "VR-PY01" on the device's address.
    Process responder = bed.dut(0).spawn({kPython, "-c", kZeroconfResponder, "VR-PY01", bed.dutAddress(0)});
    // Waits up to 2000 * 5 ms = 10 s for "registered" in its output, or for the process to end.
    for (int i = 0; i < 2000 && responder.running() && responder.output().find("registered") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(responder.running()) << responder.errors();
    // Its announcements are over; it would not repeat a record within a second of sending it.
    station.listen(1200ms);

    ASSERT_TRUE(station.query());
    const Found expected{instance("VR-PY01"), bed.dutAddress(0)};
    // Listening stops as soon as the expected answer has been heard.
    const std::vector<Heard> heard =
        station.listen(3000ms, [&](const std::vector<Heard>& h) { return Searcher::found(h).count(expected) > 0; });
    EXPECT_EQ(Searcher::found(heard), std::set<Found>{expected}) << responder.errors();
    // Every response must come from the device's address, so nothing else on the LAN answered.
    for (const Heard& h : heard) EXPECT_EQ(h.sender, bed.dutAddress(0));
}

}  // namespace
