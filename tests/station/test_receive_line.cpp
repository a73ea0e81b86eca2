// The receive line's engine logic on the in-process station.

#include <gtest/gtest.h>

#include <string>

#include "station/StationFixture.h"

namespace {

class ReceiveLineStation : public StationFixture {};

TEST_F(ReceiveLineStation, SwappedCablesAreCaught) {
    // Started with ":rx_port=B", both path-A requests end in the same ERR while the path-B reading
    // still answers OK, so the refusal depends on the path asked for.
    startStation(":rx_port=B");
    EXPECT_EQ(ask("S1 measure rssiA 5180"), (Replies{"S1 ACK", "S1 ERR A路rssi小于B路，射频线接错？"}));
    EXPECT_EQ(ask("S1 measure senseA 5180"), (Replies{"S1 ACK", "S1 ERR A路rssi小于B路，射频线接错？"}));
    EXPECT_EQ(ask("S1 measure rssiB 5180").back(), "S1 OK -3 42");
}

TEST_F(ReceiveLineStation, ReceiverBelowItsSensitivityFails) {
    startStation(":sensitivity=-95");
    // The senseA refusal carries its counts, good=0 bad=10: ten failures with no success end the
    // run.
    EXPECT_EQ(ask("S1 measure senseB 5180"), (Replies{"S1 ACK", "S1 ERR B路rssi小于A路，射频线接错？"}));
    EXPECT_EQ(ask("S1 measure senseA 5180"),
              (Replies{"S1 ACK", "S1 ERR 0 - 失败次数过多，不合格！ good=0 bad=10"}));
}

TEST_F(ReceiveLineStation, UnusableReadingsEndTheRun) {
    startStation(":rssi_not_ready=11");
    EXPECT_EQ(ask("S1 measure rssiA 5180"), (Replies{"S1 ACK", "S1 ERR 太多无效rssi读数"}));
}

TEST_F(ReceiveLineStation, SilentDeviceTimesOut) {
    startStation(":test_silent=test_get_rssi,test_dev_init");
    EXPECT_EQ(ask("S1 measure rssiA 5180"), (Replies{"S1 ACK", "S1 ERR rssi fetch timed out"}));
    EXPECT_EQ(ask("S1 prepare"), (Replies{"S1 ACK", "S1 ERR device not ready for test"}));
    // The console must show a query count of 15 and never one of 17, which bounds how often the
    // silent device is queried before prepare gives up.
    EXPECT_NE(consoleText().find("runner->queryCount = 15\n"), std::string::npos);
    EXPECT_EQ(consoleText().find("runner->queryCount = 17\n"), std::string::npos);
}

TEST_F(ReceiveLineStation, RebootWaitsForTheDeviceToComeBack) {
    startStation();
    send("S1 reboot");
    ASSERT_EQ(receive(), "S1 ACK");
    advance(kSecond / 5);
    // A poll 200 ms after the ACK gets only the progress line, with no final reply yet.
    EXPECT_EQ(ask("S1 ?"), Replies{"S1 WIP 开始重启 ..."});
    // While S1's reboot runs, a command from another session is refused at once, naming the
    // unfinished S1.
    EXPECT_EQ(ask("S2 version"), Replies{"S2 ERR 指令 S1 尚未结束"});
    // The final reply is pushed without a poll once the device is back, within 40 s.
    EXPECT_EQ(nextReply(40 * kSecond), "S1 OK 重启结束");
    EXPECT_NE(dutLog.find("reboot"), std::string::npos);
}

}  // namespace
