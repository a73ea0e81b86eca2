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

}  // namespace
