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

#include "e2e/Engine.h"
#include "e2e/Station.h"

using namespace std::chrono_literals;

namespace {

using Replies = std::vector<std::string>;

class EndOfLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("radado-eol-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override {
        if (station.dut) {
            station.dut->signal(SIGTERM);
            station.dut->wait(5s);
            EXPECT_EQ(station.dut->output().find("VIOLATION"), std::string::npos) << station.dut->output();
        }
        std::filesystem::remove_all(dir);
    }
    void startStation(const std::string& dutOptions = "") {
        ASSERT_TRUE(station.start(dir, dutOptions, {"--generator", "127.0.0.20"}));
        engine.emplace(startEngine({station.configPath()}));
        ASSERT_TRUE(waitUntilServing(*engine)) << engine->output();
        ASSERT_EQ(ask("S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
        for (int i = 0; i < 250 && engine->output().find("client->status = UCS_AS_") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
    }
    Replies ask(const std::string& line, std::chrono::milliseconds limit = 30s) {
        return askUntilAnswered(ui, line, limit);
    }
    std::string answer(const std::string& line, std::chrono::milliseconds limit = 30s) {
        Replies replies = ask(line, limit);
        return replies.empty() ? "<none>" : replies.back();
    }

    std::filesystem::path dir;
    RfStation station;
    std::optional<Process> engine;
    UdpEndpoint ui;
};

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
