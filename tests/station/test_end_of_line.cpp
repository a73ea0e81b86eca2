// The end-of-line functions' engine logic on the in-process station: port,
// button and mesh tests and device chores against the simulated device.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "station/StationFixture.h"

namespace {

class EndOfLineStation : public StationFixture {};

TEST_F(EndOfLineStation, PortButtonAndChores) {
    startStation();
    EXPECT_TRUE(std::regex_match(answer("S1 test port"), std::regex("S1 OK rx=[0-9]+ tx=[0-9]+")));
    EXPECT_EQ(answer("S1 clean"), "S1 OK clean success");
    EXPECT_EQ(answer("S1 cleardevicesn"), "S1 OK clean success");
    EXPECT_EQ(answer("S1 led 3"), "S1 OK start led self-test");

    send("S2 test button");
    ASSERT_EQ(receive(), "S2 ACK");
    advance(kSecond * 3 / 10);
    ASSERT_TRUE(devices->pressButton(0));  // the operator presses the key
    EXPECT_EQ(nextReply(10 * kSecond), "S2 OK");
}

// A chore the device reports failed is an ERR, and a device serial the
// device did not clear is not forgotten.
TEST_F(EndOfLineStation, ChoresTheDeviceFailsAreErrors) {
    startStation(":registered=VR-DEV-0001:board=:fab_reply.clear={\"type\"\\:\"clear\",\"result\"\\:1}"
                 ":fab_reply.clear_devicesn=ERROR\\: flash locked:fab_reply.led=led failed");
    EXPECT_EQ(answer("S1 clean"), R"(S1 ERR {"type":"clear","result":1})");
    EXPECT_EQ(answer("S1 cleardevicesn"), "S1 ERR ERROR: flash locked");
    EXPECT_EQ(answer("S1 led 3"), "S1 ERR led failed");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR 存在devicesn,不允许注册");
}

TEST_F(EndOfLineStation, APortThatReportsAFaultFails) {
    startStation(":mcurate_status=1,0");
    std::string reply = answer("S1 test port");
    EXPECT_TRUE(std::regex_match(reply, std::regex("S1 ERR rxStatus or txStatus wrong! rx=[0-9]+ tx=[0-9]+"))) << reply;
}

TEST_F(EndOfLineStation, MeshBuildsOrFails) {
    startStation();
    send("S1 test mesh");
    ASSERT_EQ(receive(), "S1 ACK");
    advance(kSecond / 2);
    Replies poll = ask("S1 ?");
    ASSERT_FALSE(poll.empty());
    EXPECT_EQ(poll.front().rfind("S1 WIP ", 0), 0u);
    EXPECT_EQ(nextReply(20 * kSecond), "S1 OK 组网成功");
}

TEST_F(EndOfLineStation, MeshThatCannotLinkFails) {
    startStation(":mesh=fail");
    EXPECT_EQ(answer("S1 test mesh"), "S1 ERR 组网失败");
}

}  // namespace
