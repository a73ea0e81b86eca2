// The transmit line's engine logic on the in-process station: the device's
// transmit model and the analyzer's SCPI personality share the RF model.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/LineChecks.h"
#include "station/StationFixture.h"

namespace {

using namespace line_checks;

class TransmitLineStation : public StationFixture {
protected:
    // Runs a TSSI calibration and checks what every one must hold: the
    // answer's form, the power in band at the end, the adjacent channels
    // within the limits at 16 dBm (-47 and -28 dBc).
    TssiAnswer calibrate(const std::string& session, const std::string& words) {
        Replies replies = ask(session + " measure " + words);
        return checkTssiCalibration(replies, session, sessionLog(session));
    }
};

TEST_F(TransmitLineStation, PathAThenPathBConverge) {
    startStation();
    TssiAnswer a = calibrate("A1", "tssiA 5180 16");
    EXPECT_EQ(a.maxRf, 2);  // the closed loop runs at the configured closeMaxGain
    EXPECT_GE(a.low, -47.0);
    EXPECT_LE(a.high, -28.0);

    // Path B from path A's settings, with the cable moved to port B.
    replaceDevices("127.0.0.2:tx_port=B");
    ASSERT_EQ(ask("S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    advance(kSecond / 2);
    char words[128];
    std::snprintf(words, sizeof words, "tssiB 5180 16 %d %d %d %d 3", a.maxRf, a.initGain, a.refCode, a.aGain);
    TssiAnswer b = calibrate("B1", words);
    EXPECT_EQ(b.refCode, a.refCode);
    EXPECT_NE(b.bGain, 3);
}

TEST_F(TransmitLineStation, ChannelPowerCalibration) {
    startStation();
    TssiAnswer a = calibrate("C1", "tssiChPA 5180 16");
    EXPECT_LE(a.high, -47.0);
    // The channel-power set-up goes to the analyzer once per engine.
    calibrate("C2", "tssiChPA 5180 16");
    EXPECT_EQ(occurrences(instruments.log, "RESolution 300kHz"), 1u) << instruments.log;
}

TEST_F(TransmitLineStation, ADeviceThatIgnoresItsSettingsCannotConverge) {
    startStation(":tx_stuck=1");
    EXPECT_EQ(ask("S1 measure tssiA 5180 16", 120 * kSecond),
              (Replies{"S1 ACK", "S1 ERR 设备操作次数过多！配置错误导致不收敛？"}));
    // The first transmit and sixty changes went out; the 61st was refused.
    EXPECT_EQ(occurrences(sessionLog("S1"), "start TX - "), 61u);
}

TEST_F(TransmitLineStation, SignalsForTheOperator) {
    startStation();
    EXPECT_EQ(ask("S1 start aging"), (Replies{"S1 ACK", "S1 OK"}));
    EXPECT_EQ(ask("S1 start spectrum flatness"), (Replies{"S1 ACK", "S1 OK"}));
    EXPECT_EQ(ask("S1 start tone freqBias"), (Replies{"S1 ACK", "S1 OK"}));
    EXPECT_EQ(ask("S1 stop tone"), (Replies{"S1 ACK", "S1 OK 停止TX成功"}));
    Replies noise = ask("S1 measure phaseNoise");
    ASSERT_EQ(noise.size(), 2u);
    EXPECT_TRUE(std::regex_match(noise[1], std::regex("S1 OK -?[0-9]+\\.[0-9]{2}( -[0-9]+\\.[0-9]{2}){3}")))
        << noise[1];
}

}  // namespace
