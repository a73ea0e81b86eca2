// Sessions heal themselves: after each fault the next command works with no
// new `add`. The engine and simulated devices on the in-process station.

#include <gtest/gtest.h>

#include <string>

#include "station/StationFixture.h"

namespace {

class SessionRecoveryStation : public StationFixture {
protected:
    void SetUp() override {
        StationFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startEngine({}));
    }

    void addAndWaitReady(const std::string& ip) {
        std::size_t mark = consoleText().size();
        EXPECT_EQ(ask("S1 add " + ip), (Replies{"S1 ACK", "S1 OK " + ip}));
        ASSERT_TRUE(consoleShows(" client->status = UCS_AS_", mark, 15 * kSecond)) << consoleText();
    }

    std::string boardSerial(const std::string& session = "S2") {
        Replies r = ask(session + " getprop 1 5");
        return r.size() == 2 ? r[1] : "<no answer>";
    }
};

TEST_F(SessionRecoveryStation, LostHandshakeReplyIsRetried) {
    addDevice("127.0.0.6:lose_handshake=1:board=BRD-6");
    addAndWaitReady("127.0.0.6");
    EXPECT_NE(consoleText().find("  ERR: no handshake reply from 127.0.0.6, new handshake in 0 ms (attempt 1)"),
              std::string::npos)
        << consoleText();
    EXPECT_NE(dutLog.find("reply lost"), std::string::npos) << dutLog;
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryStation, RefusedLoginIsTriedAgain) {
    addDevice("127.0.0.7:refuse_logins=1:auth_code=4:auth_text=busy:board=BRD-7");
    addAndWaitReady("127.0.0.7");
    EXPECT_NE(consoleText().find("ERROR: auth fail ret:4 msg:busy"), std::string::npos) << consoleText();
    EXPECT_NE(consoleText().find("  DBG: new handshake with 127.0.0.7 in 3000 ms (refusal 1 of 4)"),
              std::string::npos);
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryStation, DeviceRestartedMidSessionIsFoundAgain) {
    const std::string dut = "127.0.0.8:board=BRD-8";
    addDevice(dut);
    addAndWaitReady("127.0.0.8");
    EXPECT_EQ(boardSerial("S2").rfind("S2 OK ", 0), 0u);

    // A power cycle: the device comes back without the session key, and
    // the engine's next request, on the old session, breaks its protocol.
    replaceDevices(dut);
    protocolChecked = false;
    advance(kSecond * 3 / 10);

    std::size_t mark = consoleText().size();
    boardSerial("S3");  // meets the dead session and may end with its ERR
    ASSERT_TRUE(consoleShows("  ERR: property request unanswered from 127.0.0.8", mark, 10 * kSecond))
        << consoleText();
    ASSERT_TRUE(consoleShows(" client->status = UCS_AS_", mark, 15 * kSecond)) << consoleText();
    EXPECT_EQ(boardSerial("S4").rfind("S4 OK ", 0), 0u);
}

TEST_F(SessionRecoveryStation, RebootOfADeviceThatBootsInTwentySeconds) {
    addDevice("127.0.0.9:reboot_ms=20000:board=BRD-9");
    addAndWaitReady("127.0.0.9");
    send("S1 reboot");
    ASSERT_EQ(receive(), "S1 ACK");
    EXPECT_EQ(nextReply(50 * kSecond), "S1 OK 重启结束");
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryStation, UpgradeOfADeviceThatBootsInTwentySeconds) {
    addDevice("127.0.0.13:upgrade_ms=1000:reboot_ms=20000:board=BRD-13");
    addAndWaitReady("127.0.0.13");
    send("S1 upgrade app 0123456789abcdef0123456789abcdef http://10.0.0.9/app.bin");
    ASSERT_EQ(receive(), "S1 ACK");
    EXPECT_EQ(nextReply(50 * kSecond), "S1 OK 升级、重启结束");
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

// The identity record right after login neither identifies the device nor
// skips the serial reads: each device is known by its own serials.
TEST_F(SessionRecoveryStation, IdentityRecordAfterLoginStillReadsTheSerials) {
    addDevice("127.0.0.11:apinfo=login:registered=DEV-11:board=BRD-11");
    addDevice("127.0.0.12:apinfo=login:board=BRD-12");
    addAndWaitReady("127.0.0.11");
    EXPECT_TRUE(consoleShows("device sn: DEV-11")) << consoleText();
    std::size_t mark = consoleText().size();
    addAndWaitReady("127.0.0.12");
    EXPECT_TRUE(consoleShows(" client->status = UCS_AS_NEW_DEV", mark)) << consoleText();
    EXPECT_TRUE(consoleShows("board sn: BRD-12", mark)) << consoleText();

    // A record sent later changes nothing either.
    mark = consoleText().size();
    for (std::size_t i = 0; i < devices->size(); ++i) devices->sendApInfo(i);
    EXPECT_TRUE(consoleShows("ap info:", mark)) << consoleText();
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryStation, McurebootIsFollowedByANewSession) {
    addDevice("127.0.0.10:board=BRD-10");
    addAndWaitReady("127.0.0.10");
    std::size_t mark = consoleText().size();
    Replies r = ask("S1 mcureboot");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].rfind("S1 OK", 0), 0u) << r[1];
    ASSERT_TRUE(consoleShows(" client->status = UCS_AS_", mark, 20 * kSecond)) << consoleText();
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

}  // namespace
