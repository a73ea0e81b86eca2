// The engine opens sessions with simulated devices, as `add` on a station:
// the engine record and the devices on the in-process station.

#include <gtest/gtest.h>

#include <string>

#include "station/StationFixture.h"

namespace {

class DeviceSessionStation : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startEngine({}));
        addDevice("127.0.0.2");
        addDevice("127.0.0.3:registered=VR-DEV-0001:board=BRD-7");
    }
};

TEST_F(DeviceSessionStation, BlankAndRegisteredDevicesAreIdentified) {
    EXPECT_EQ(ask("S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    EXPECT_TRUE(consoleShows(" client->status = UCS_AS_NEW_DEV")) << consoleText();
    EXPECT_NE(consoleText().find("ping loss rate : 0%"), std::string::npos);

    std::size_t mark = consoleText().size();
    EXPECT_EQ(ask("S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    EXPECT_TRUE(consoleShows(" client->status = UCS_AS_OLD_DEV", mark)) << consoleText();
    EXPECT_NE(consoleText().find("device sn: VR-DEV-0001", mark), std::string::npos);
    EXPECT_NE(consoleText().find("board sn: BRD-7", mark), std::string::npos);
}

TEST_F(DeviceSessionStation, OnlyTheDeviceInTheTableIsHeard) {
    EXPECT_EQ(ask("S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    ASSERT_TRUE(consoleShows(" client->status = UCS_AS_OLD_DEV")) << consoleText();
    // A new add empties the table: .3 is no longer a known device.
    EXPECT_EQ(ask("S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    ASSERT_TRUE(consoleShows(" client->status = UCS_AS_NEW_DEV")) << consoleText();

    std::size_t mark = consoleText().size();
    for (std::size_t i = 0; i < devices->size(); ++i) devices->sendApInfo(i);  // both send their identity record
    EXPECT_TRUE(consoleShows("  ignore packet from unknown client 127.0.0.3", mark)) << consoleText();
    EXPECT_TRUE(consoleShows("ap info:\n    device_sn:\n", mark)) << consoleText();
}

// `add` refuses an address that answers no ping, and sends it nothing.
TEST_F(DeviceSessionStation, AnAddressNoDeviceServesIsNotAdded) {
    EXPECT_EQ(ask("S1 add 127.0.0.9"), (Replies{"S1 ACK", "S1 ERR add fail"}));
    EXPECT_NE(consoleText().find("ping loss rate : 100%"), std::string::npos) << consoleText();
    EXPECT_EQ(consoleText().find("127.0.0.9", consoleText().find("ping loss rate")), std::string::npos);
}

class RefusingDeviceStation : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startEngine({}));
        addDevice("127.0.0.4:crypt=2");
        addDevice("127.0.0.5:login=fail:auth_code=3:auth_text=denied");
    }
};

TEST_F(RefusingDeviceStation, UnknownCryptTypeStopsTheHandshake) {
    EXPECT_EQ(ask("S1 add 127.0.0.4"), (Replies{"S1 ACK", "S1 OK 127.0.0.4"}));
    EXPECT_TRUE(consoleShows("ERROR: unknonw crypt type.")) << consoleText();
    advance(kSecond / 5);
    // No key was derived, so no login followed the one handshake.
    std::string console = consoleText();
    std::size_t handshake = console.find("send login request");
    ASSERT_NE(handshake, std::string::npos);
    EXPECT_EQ(console.find("send login request", handshake + 1), std::string::npos) << console;
    EXPECT_EQ(console.find("UCS_AS_"), std::string::npos);
}

TEST_F(RefusingDeviceStation, AuthenticationFailureAndANewHandshake) {
    EXPECT_EQ(ask("S1 add 127.0.0.5"), (Replies{"S1 ACK", "S1 OK 127.0.0.5"}));
    EXPECT_TRUE(consoleShows("ERROR: auth fail ret:3 msg:denied\n")) << consoleText();

    // Adding it again starts over with a fresh key pair and is refused again.
    std::size_t mark = consoleText().size();
    EXPECT_EQ(ask("S1 add 127.0.0.5"), (Replies{"S1 ACK", "S1 OK 127.0.0.5"}));
    EXPECT_TRUE(consoleShows("ERROR: auth fail ret:3 msg:denied\n", mark)) << consoleText();
    EXPECT_EQ(consoleText().find("UCS_AS_"), std::string::npos);
}

}  // namespace
