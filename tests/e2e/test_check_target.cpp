// `check target` on a LAN made of network namespaces: the engine and radctl
// in a station namespace, simulated devices in namespaces of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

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
