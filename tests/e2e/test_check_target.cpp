// `check target` on a LAN made of network namespaces: the engine and radctl
// in a station namespace, simulated devices in namespaces of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/Netns.h"
#include "e2e/Zeroconf.h"

using namespace std::chrono_literals;

namespace {

class CheckTargetTest : public NetnsTest {};

TEST_F(CheckTargetTest, FindsAndIdentifiesTheAnnouncingDevice) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0, "mdns=VR-1A2B");
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    Process radctl = bed.radctl({"--timeout", "40", "check", "target"});
    EXPECT_EQ(radctl.wait(45s), 0) << radctl.output() << radctl.errors() << engine.output();
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 OK " + bed.dutAddress(0) + "\n");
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
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 ERR 未找到目标设备\n");
    std::string console = engine.output();
    for (const char* line : {"num = 1\n", "num = 2\n", "num = 3\n", "dnsFound->ptr = printer-1._mesh._udp.local.\n"}) {
        EXPECT_NE(console.find(line), std::string::npos) << line << console;
    }
    EXPECT_EQ(console.find("  found device"), std::string::npos);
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
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 OK " + bed.dutAddress(0) + "\n");
}

}  // namespace
