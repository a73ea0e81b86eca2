// Identity, properties and the factory test service as an operator UI
// drives them: the engine binary and the simulated device over UDP.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/LineChecks.h"
#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

using line_checks::hexOf;
constexpr const char* kKey = line_checks::kRegistrationKey;

class IdentityLineTest : public StationLineTest {
protected:
    // The station with the registration key `key` in its configuration
    // (none when empty).
    void startWithKey(const std::string& dutOptions, const std::string& key = kKey) {
        startStation(dutOptions, {"--generator", "127.0.0.20"},
                     [&](std::string& config) { line_checks::addRegistrationKey(config, key); });
    }
};

TEST_F(IdentityLineTest, SerialNumbersAndReadsGoThroughTheDevice) {
    startWithKey("");
    EXPECT_EQ(answer("S1 register model abc-123"), "S1 ERR 有小写字母");
    EXPECT_EQ(answer("S1 register model ABC-123"), "S1 OK ");
    EXPECT_EQ(answer("S1 getsn device"), "S1 OK ABC-123");
    EXPECT_EQ(answer("S1 cpuid"), "S1 OK 5241444f00010203a0b1c2d3");
    std::string board = answer("S1 getprop 1 5");
    EXPECT_NE(board.find(hexOf("VR-BRD-0001")), std::string::npos) << board;
    EXPECT_TRUE(std::regex_match(answer("S1 setprop 2 4 2 300"), std::regex("S1 OK [0-9a-f]+")));
    EXPECT_EQ(answer("S1 getprop 3 1"), "S1 OK 030109" + hexOf("mcu-1.0.0"));
    EXPECT_EQ(answer("S1 register csframe 1 2 3"),
              "S1 ERR 参数不足! 用法: register csframe <bw> <power> <mcs> <start_freq>");
    EXPECT_EQ(answer("S1 register common 2"), "S1 ERR 角色参数必须是0或1! (0=主节点, 1=子节点)");
}

}  // namespace
