// Identity, properties and the factory test service's engine logic on the
// in-process station.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <utility>

#include "common/LineChecks.h"
#include "station/StationFixture.h"

namespace {

using line_checks::hexOf;
constexpr const char* kKey = line_checks::kRegistrationKey;
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100";

class IdentityLineStation : public StationFixture {
protected:
    // The station with the registration key `key` in its configuration
    // (none when empty).
    void startWithKey(const std::string& dutOptions, const std::string& key = kKey) {
        startStation(dutOptions, {"--generator", "127.0.0.20"},
                     [&](std::string& config) { line_checks::addRegistrationKey(config, key); });
    }
};

TEST_F(IdentityLineStation, SerialNumbersAndReadsGoThroughTheDevice) {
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

TEST_F(IdentityLineStation, BoardRegistrationNeedsTheDevicesKey) {
    startWithKey(std::string(":board=:reg_key=") + kKey);  // a board without its serial yet
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 OK register success");
    EXPECT_NE(dutLog.find("ABC-X1"), std::string::npos);
    // The board now has its serial: the same registration is answered at
    // once, another one refused.
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 OK 注册成功");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-8"), "S1 ERR 该设备已注册");
}

TEST_F(IdentityLineStation, AFailedRegistrationIsNeverAnsweredOk) {
    startWithKey(std::string(":board=:reg_key=") + kOtherKey);
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR register fail: bad key");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR register fail: bad key");
    // The key itself never reaches the console.
    EXPECT_EQ(consoleText().find(kKey), std::string::npos);
}

// A device with a serial of its own (its serial forgotten by the engine
// once the device cleared it) must still accept the board.
TEST_F(IdentityLineStation, AnOldDeviceStillDecidesItsBoard) {
    startWithKey(std::string(":registered=VR-DEV-0001:board=:reg_key=") + kOtherKey);
    EXPECT_EQ(answer("S1 cleardevicesn"), "S1 OK clean success");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR register fail: bad key");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR register fail: bad key");
}

TEST_F(IdentityLineStation, WithoutAKeyNothingIsSent) {
    startWithKey(":board=", "");
    EXPECT_EQ(answer("S1 register board ABC-X1-0001-7"), "S1 ERR fab.cfg未配置registrationKey，无法注册board");
}

TEST_F(IdentityLineStation, DeviceAnswersAreClassified) {
    startWithKey(
        ":sip_reply.9=ERROR\\: TOKEN INVALID:sip_reply.2=failed\\:  busy:sip_reply.7=OK:sip_silent=17"
        ":sip_reply.10=NOT OK:sip_reply.11=flash BROKEN:sip_reply.12=write failed (TOKEN):sip_reply.13=SUCCESS");
    EXPECT_EQ(answer("S1 test fac_sip type=9"), "S1 ERR TOKEN INVALID");
    EXPECT_EQ(answer("S1 gpio"), "S1 ERR busy");
    EXPECT_EQ(answer("S1 test fac_sip type=7"), "S1 OK ");
    EXPECT_EQ(answer("S1 test fac_sip type=10"), "S1 ERR NOT OK");
    EXPECT_EQ(answer("S1 test fac_sip type=11"), "S1 ERR flash BROKEN");
    EXPECT_EQ(answer("S1 test fac_sip type=12"), "S1 ERR (TOKEN)");
    EXPECT_EQ(answer("S1 test fac_sip type=13"), "S1 OK ");
    EXPECT_EQ(answer("S1 logbaud 9600"), "S1 ERR FAC SIP测试超时，设备无响应");
}

// Requests the device would get changed (a type wrapped into another, a
// value cut short by a quote or wrapped into its byte) never reach it.
TEST_F(IdentityLineStation, RefusedFactoryRequestsReachNoDevice) {
    startWithKey("");
    std::size_t mark = dutLog.size();
    const std::pair<const char*, const char*> refused[] = {
        {"S1 test fac_sip type=263", "S1 ERR Invalid type parameter (must be a number from 0 to 255)"},
        {"S1 register device ABC-00\"01", "S1 ERR Invalid sn parameter (a value may not hold a double quote)"},
        {"S1 test fac_sip type=21 20 10 3 5180",
         "S1 ERR Invalid start_freq parameter (must be a number from -128 to 255)"},
    };
    for (const auto& [line, reply] : refused) EXPECT_EQ(ask(line, 10 * kSecond), (Replies{"S1 ACK", reply})) << line;
    EXPECT_EQ(dutLog.find("fac sip test", mark), std::string::npos) << dutLog;
    EXPECT_EQ(answer("S1 getsn device"), "S1 OK ");  // nothing was registered
}

}  // namespace
