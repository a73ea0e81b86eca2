// `check target` on a LAN made of network namespaces: the engine and radctl
// in a station namespace, simulated devices in namespaces of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/DnsWire.h"
#include "e2e/Netns.h"
#include "e2e/Zeroconf.h"

using namespace std::chrono_literals;

namespace {

class CheckTargetTest : public NetnsTest {};

// radctl's output without the search's progress lines ("round n of 3"),
// which show only when a poll falls into a round.
std::string withoutRounds(const std::string& output) {
    std::istringstream lines(output);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("round ") == std::string::npos || line.find(" of 3") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

TEST_F(CheckTargetTest, FindsAndIdentifiesTheAnnouncingDevice) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0, "mdns=VR-1A2B");
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    Process radctl = bed.radctl({"--timeout", "40", "check", "target"});
    EXPECT_EQ(radctl.wait(45s), 0) << radctl.output() << radctl.errors() << engine.output();
    EXPECT_EQ(withoutRounds(radctl.output()), "S1 ACK\nS1 OK " + bed.dutAddress(0) + "\n");
    std::string console = engine.output();
    EXPECT_NE(console.find("  found device VR-1A2B._mesh._udp.local. @ " + bed.dutAddress(0)), std::string::npos)
        << console;
    EXPECT_NE(console.find(" client->status = UCS_AS_NEW_DEV"), std::string::npos);
}

// Three rounds of about 8 s each; a device whose name has no accepted prefix
// answers every query and is never taken.
TEST_F(CheckTargetTest, FailsAfterThreeRoundsWithoutAnAcceptedDevice) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0, "mdns=printer-1");
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    Process radctl = bed.radctl({"--timeout", "60", "check", "target"});
    EXPECT_EQ(radctl.wait(65s), 1) << radctl.output() << radctl.errors();
    EXPECT_EQ(withoutRounds(radctl.output()), "S1 ACK\nS1 ERR 未找到目标设备\n  = no blank device answered the search\n");
    EXPECT_NE(radctl.output().find("round 3 of 3"), std::string::npos) << radctl.output();
    std::string console = engine.output();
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
// accepted prefix.
class OtherHost {
public:
    OtherHost(const Netns& ns, const std::string& address) : fd_(ns.socket(AF_INET, SOCK_DGRAM)) {
        const int on = 1;
        const int ttl = 1;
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
                 ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
        own_ = ifAddress.s_addr;
        if (ready_) thread_ = std::thread([this] { serve(); });
    }
    ~OtherHost() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    int searchesAnswered() const { return answered_; }

private:
    void serve() {
        const Bytes browse = ptrMessage(false, "_mesh._udp.local.", "VR-KNOWN._mesh._udp.local.");
        const Bytes announce = ptrMessage(true, "_http._tcp.local.", "VR-WEB._http._tcp.local.");
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12 || from.sin_addr.s_addr == own_ || (buffer[2] & 0x80) != 0) continue;
            for (const Bytes* message : {&browse, &announce}) {
                ::sendto(fd_.get(), message->data(), message->size(), 0, reinterpret_cast<const sockaddr*>(&group),
                         sizeof group);
            }
            ++answered_;
        }
    }

    UniqueFd fd_;
    bool ready_ = false;
    in_addr_t own_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
};

// Neither what a browsing PC nor what a host announcing another service
// sends is taken for a device: with no device on the LAN, the search fails.
TEST_F(CheckTargetTest, QueriesAndOtherServicesOfOtherHostsAreNoDevices) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    OtherHost other(bed.dut(0), bed.dutAddress(0));
    ASSERT_TRUE(other.ready());
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    Process radctl = bed.radctl({"--timeout", "60", "check", "target"});
    EXPECT_EQ(radctl.wait(65s), 1) << radctl.output() << radctl.errors();
    EXPECT_EQ(withoutRounds(radctl.output()), "S1 ACK\nS1 ERR 未找到目标设备\n  = no blank device answered the search\n");
    EXPECT_NE(radctl.output().find("round 3 of 3"), std::string::npos) << radctl.output();
    EXPECT_GE(other.searchesAnswered(), 1);
    std::string console = engine.output();
    EXPECT_EQ(console.find("  found device"), std::string::npos) << console;
    EXPECT_EQ(console.find("VR-KNOWN"), std::string::npos) << console;
    EXPECT_EQ(console.find("VR-WEB"), std::string::npos) << console;
}

// An mDNS responder nobody here wrote announces the device.
TEST_F(CheckTargetTest, FindsADeviceAnnouncedByZeroconf) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0);
    Process responder = bed.dut(0).spawn({kPython, "-c", kZeroconfResponder, "VR-ZC01", bed.dutAddress(0)});
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (responder.output().find("registered") == std::string::npos && responder.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(responder.output().find("registered"), std::string::npos) << responder.errors();
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    Process radctl = bed.radctl({"--timeout", "40", "check", "target"});
    EXPECT_EQ(radctl.wait(45s), 0) << radctl.output() << radctl.errors() << engine.output();
    EXPECT_EQ(withoutRounds(radctl.output()), "S1 ACK\nS1 OK " + bed.dutAddress(0) + "\n");
}

}  // namespace
