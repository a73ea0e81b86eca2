// The end-of-line functions as an operator UI drives them: port, button and
// mesh tests, device chores, calibration files and firmware, against the
// simulated device.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

class EndOfLineTest : public StationLineTest {};

TEST_F(EndOfLineTest, PortButtonAndChores) {
    startStation();
    EXPECT_TRUE(std::regex_match(answer("S1 test port"), std::regex("S1 OK rx=[0-9]+ tx=[0-9]+")));
    EXPECT_EQ(answer("S1 clean"), "S1 OK clean success");
    EXPECT_EQ(answer("S1 cleardevicesn"), "S1 OK clean success");
    EXPECT_EQ(answer("S1 led 3"), "S1 OK start led self-test");

    ui.sendTo(kEnginePort, "S2 test button");
    ASSERT_EQ(ui.receive(2s)->text, "S2 ACK");
    std::this_thread::sleep_for(300ms);
    station.dut->signal(SIGUSR2);  // the operator presses the key
    std::optional<Datagram> pressed = ui.receive(10s);
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->text, "S2 OK");
}

// A chore the device reports failed is an ERR, and a device serial the
// device did not clear is not forgotten.
TEST_F(EndOfLineTest, ChoresTheDeviceFailsAreErrors) {
    startStation(":registered=VR-DEV-0001:board=:fab_reply.clear={\"type\"\\:\"clear\",\"result\"\\:1}"
                 ":fab_reply.clear_devicesn=ERROR\\: flash locked:fab_reply.led=led failed");
    EXPECT_EQ(answer("S1 clean"), R"(S1 ERR {"type":"clear","result":1})");
    EXPECT_EQ(answer("S1 cleardevicesn"), "S1 ERR ERROR: flash locked");
    EXPECT_EQ(answer("S1 led 3"), "S1 ERR led failed");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR 存在devicesn,不允许注册");
}

TEST_F(EndOfLineTest, APortThatReportsAFaultFails) {
    startStation(":mcurate_status=1,0");
    std::string reply = answer("S1 test port");
    EXPECT_TRUE(std::regex_match(reply, std::regex("S1 ERR rxStatus or txStatus wrong! rx=[0-9]+ tx=[0-9]+"))) << reply;
}

TEST_F(EndOfLineTest, MeshBuildsOrFails) {
    startStation();
    ui.sendTo(kEnginePort, "S1 test mesh");
    ASSERT_EQ(ui.receive(2s)->text, "S1 ACK");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ask("S1 ?").front().rfind("S1 WIP ", 0), 0u);
    std::optional<Datagram> built = ui.receive(20s);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->text, "S1 OK 组网成功");
}

TEST_F(EndOfLineTest, MeshThatCannotLinkFails) {
    startStation(":mesh=fail");
    EXPECT_EQ(answer("S1 test mesh"), "S1 ERR 组网失败");
}

}  // namespace
