// `check target` on the in-process station: the search's three rounds of
// about 8 s each pass on the virtual clock. The station and the device's
// mDNS responder meet on a veth pair inside the test's network namespace
// (the search never asks on loopback).

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/DnsWire.h"
#include "station/StationFixture.h"

namespace {

bool onlyLoopback() {
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) return false;
    bool only = true;
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i) only = only && std::string(i->if_name) == "lo";
    if_freenameindex(interfaces);
    return only;
}

class CheckTargetStation : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        // Only where the test has a network namespace of its own, holding
        // nothing but loopback: the pair must never reach the host's.
        if (!onlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
        int made = std::system(
            "ip link add rs-st type veth peer name rs-dut 2>/dev/null"
            " && ip addr add 10.77.0.1/24 dev rs-st && ip addr add 10.77.0.2/24 dev rs-dut"
            " && ip link set rs-st up && ip link set rs-dut up");
        if (made != 0) GTEST_SKIP() << "no veth pair could be made (not in a private network namespace)";
        lanMade = true;
        ASSERT_NO_FATAL_FAILURE(startEngine({}));
    }
    void TearDown() override {
        StationFixture::TearDown();
        if (lanMade) std::system("ip link del rs-st 2>/dev/null");
    }

    // Runs the search, polling every second; every reply after the ACK.
    Replies search() {
        send("S1 check target");
        EXPECT_EQ(receive(), "S1 ACK");
        Replies replies;
        for (int second = 0; second < 40; ++second) {
            advance(kSecond);
            send("S1 ?");
            for (const std::string& reply : receiveFor(kSecond / 10)) {
                replies.push_back(reply);
                if (!reply.starts_with("S1 WIP ") && reply != "S1 OK ") return replies;
            }
        }
        ADD_FAILURE() << "no final reply";
        return replies;
    }

    bool lanMade = false;
};

TEST_F(CheckTargetStation, FindsAndIdentifiesTheAnnouncingDevice) {
    addDevice("10.77.0.2:mdns=VR-1A2B");
    Replies replies = search();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "S1 OK 10.77.0.2");
    EXPECT_TRUE(consoleShows("  found device VR-1A2B._mesh._udp.local. @ 10.77.0.2")) << consoleText();
    EXPECT_TRUE(consoleShows(" client->status = UCS_AS_NEW_DEV")) << consoleText();
}

// A device whose name has no accepted prefix answers every query and is
// never taken.
TEST_F(CheckTargetStation, FailsAfterThreeRoundsWithoutAnAcceptedDevice) {
    addDevice("10.77.0.2:mdns=printer-1");
    Replies replies = search();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "S1 ERR 未找到目标设备");
    EXPECT_NE(std::find(replies.begin(), replies.end(), "S1 WIP round 3 of 3"), replies.end());
    std::string console = consoleText();
    for (const char* line : {"num = 1\n", "num = 2\n", "num = 3\n", "dnsFound->ptr = printer-1._mesh._udp.local.\n"}) {
        EXPECT_NE(console.find(line), std::string::npos) << line << console;
    }
    EXPECT_EQ(console.find("  found device"), std::string::npos);
}

using Bytes = std::vector<uint8_t>;

using dns_wire::put16;
using dns_wire::putName;

// A message whose one answer is the PTR `owner` -> `target`, with the
// question for `owner` in a query.
Bytes ptrMessage(bool response, const std::string& owner, const std::string& target) {
    Bytes out;
    put16(out, 0);
    put16(out, response ? 0x8400 : 0x0000);
    put16(out, response ? 0 : 1);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    if (!response) {
        putName(out, owner);
        put16(out, 12);
        put16(out, 1);
    }
    putName(out, owner);
    put16(out, 12);
    put16(out, 1);
    put16(out, 0);
    put16(out, 4500);
    Bytes data;
    putName(data, target);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Another host on the station's LAN: it hears the station's searches and
// answers each with what such hosts send (never a device's answer): a PC
// browsing for the same service, whose query lists the devices it knows, and
// an announcement of a service of its own whose instance name has an
// accepted prefix. Served at each tick of the station's clock.
class OtherHost {
public:
    explicit OtherHost(const std::string& address) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        const unsigned char ttl = 1;
        in_addr ifAddress{};
        inet_pton(AF_INET, address.c_str(), &ifAddress);
        ip_mreq group{};
        inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_interface = ifAddress;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ready_ = fd_.valid() && setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
                 setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
                 setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddress, sizeof ifAddress) == 0 &&
                 bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
        own_ = ifAddress.s_addr;
    }
    bool ready() const { return ready_; }
    int searchesAnswered() const { return answered_; }

    void serve() {
        const Bytes browse = ptrMessage(false, "_mesh._udp.local.", "VR-KNOWN._mesh._udp.local.");
        const Bytes announce = ptrMessage(true, "_http._tcp.local.", "VR-WEB._http._tcp.local.");
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        for (;;) {
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &length);
            if (n < 0) return;
            if (n < 12 || from.sin_addr.s_addr == own_ || (buffer[2] & 0x80) != 0) continue;
            for (const Bytes* message : {&browse, &announce}) {
                sendto(fd_.get(), message->data(), message->size(), 0, reinterpret_cast<const sockaddr*>(&group),
                       sizeof group);
            }
            ++answered_;
        }
    }

private:
    UniqueFd fd_;
    bool ready_ = false;
    in_addr_t own_ = 0;
    int answered_ = 0;
};

// Neither what a browsing PC nor what a host announcing another service
// sends is taken for a device: with no device on the LAN, the search fails.
TEST_F(CheckTargetStation, QueriesAndOtherServicesOfOtherHostsAreNoDevices) {
    OtherHost other("10.77.0.2");
    ASSERT_TRUE(other.ready());
    everyTick = [&] { other.serve(); };
    Replies replies = search();
    everyTick = {};
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "S1 ERR 未找到目标设备");
    EXPECT_NE(std::find(replies.begin(), replies.end(), "S1 WIP round 3 of 3"), replies.end());
    EXPECT_GE(other.searchesAnswered(), 1);
    std::string console = consoleText();
    EXPECT_EQ(console.find("  found device"), std::string::npos) << console;
    EXPECT_EQ(console.find("VR-KNOWN"), std::string::npos) << console;
    EXPECT_EQ(console.find("VR-WEB"), std::string::npos) << console;
}

}  // namespace
