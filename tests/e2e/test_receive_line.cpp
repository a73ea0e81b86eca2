// The receive line as an operator UI drives it: the engine binary, the
// simulated device and generator sharing one RF model, requests over UDP.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

// The numbers that follow each occurrence of `label` in `text`.
std::vector<int> numbersAfter(const std::string& text, const std::string& label) {
    std::vector<int> numbers;
    std::regex pattern(label + " (-?[0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        numbers.push_back(std::stoi((*it)[1]));
    return numbers;
}

class ReceiveLineTest : public StationLineTest {};

TEST_F(ReceiveLineTest, PrepareRssiAndSensitivityPassOnTheModel) {
    startStation();
    EXPECT_EQ(ask("S1 prepare"), (Replies{"S1 ACK", "S1 OK"}));

    Replies rssi = ask("R1 measure rssiA 5180");
    ASSERT_EQ(rssi.size(), 2u) << engine->output();
    std::smatch result;
    ASSERT_TRUE(std::regex_match(rssi[1], result, std::regex("R1 OK (-?[0-9]+) ([0-9]+)"))) << rssi[1];
    // The truth of the model: the level at the end, minus the whole-dB loss
    // of the table, minus the device's last reading.
    std::string log = sessionLog("R1");
    std::vector<int> levels = numbersAfter(log, "set power to");
    std::vector<int> observed = numbersAfter(log, "observed");
    ASSERT_FALSE(levels.empty()) << log;
    ASSERT_FALSE(observed.empty()) << log;
    EXPECT_EQ(std::stoi(result[1]), levels.back() - 22 - observed.back()) << log;
    // 0.4 dB more loss than the table and a reading 3 dB high: R is -3.
    EXPECT_EQ(std::stoi(result[1]), -3) << log;
    EXPECT_NE(log.find("stable after long no-operation"), std::string::npos) << log;

    EXPECT_EQ(ask("S2 measure senseA 5180"), (Replies{"S2 ACK", "S2 OK -102"}));
    EXPECT_EQ(ask("S3 stop tone"), (Replies{"S3 ACK", "S3 OK 停止TX成功"}));
}

// A generator answer dropped or later than the engine waits for fails the
// task that met it; the next task, with no `check generator` in between,
// opens a new link and measures as on a sound station.
class GeneratorFaultTest : public ReceiveLineTest, public testing::WithParamInterface<const char*> {};

TEST_P(GeneratorFaultTest, TheNextTaskAfterTheFaultSucceeds) {
    startStation("", {"--generator", "127.0.0.20", "--analyzer", "127.0.0.21", "--fault",
                      std::string("generator=") + GetParam()});
    EXPECT_EQ(ask("S1 measure senseA 5180"), (Replies{"S1 ACK", "S1 ERR 设置信号发生器功率、频率失败！"}));
    EXPECT_EQ(ask("S2 measure senseA 5180"), (Replies{"S2 ACK", "S2 OK -102"}));
}

INSTANTIATE_TEST_SUITE_P(DroppedAndLate, GeneratorFaultTest, testing::Values("close@:FREQ#1", "late:4000@:FREQ#1"));

}  // namespace
