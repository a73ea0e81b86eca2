// The engine opens sessions with simulated devices, as `add` on a station.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Engine.h"

using namespace std::chrono_literals;

namespace {

using Replies = std::vector<std::string>;

Replies ask(UdpEndpoint& ui, const std::string& line, std::chrono::milliseconds limit = 20s) {
    return askUntilAnswered(ui, line, limit);
}

class DeviceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    }

    // The simulator's verdict: no protocol violation seen from the engine.
    void expectCleanProtocol() {
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(5s), 0) << sim.output();
        EXPECT_EQ(sim.output().find("VIOLATION"), std::string::npos) << sim.output();
    }

    Process sim{{RADADO_SIM_DUT_BIN, "--dut", "127.0.0.2", "--dut", "127.0.0.3:registered=VR-DEV-0001:board=BRD-7"}};
    Process engine = startEngine();
    UdpEndpoint ui;
};

TEST_F(DeviceSessionTest, BlankAndRegisteredDevicesAreIdentified) {
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    EXPECT_TRUE(engine.outputShows(" client->status = UCS_AS_NEW_DEV")) << engine.output();
    EXPECT_NE(engine.output().find("ping loss rate : 0%"), std::string::npos);

    std::size_t mark = engine.output().size();
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    EXPECT_TRUE(engine.outputShows(" client->status = UCS_AS_OLD_DEV", mark)) << engine.output();
    EXPECT_NE(engine.output().find("device sn: VR-DEV-0001", mark), std::string::npos);
    EXPECT_NE(engine.output().find("board sn: BRD-7", mark), std::string::npos);

    expectCleanProtocol();
}

TEST_F(DeviceSessionTest, OnlyTheDeviceInTheTableIsHeard) {
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    ASSERT_TRUE(engine.outputShows(" client->status = UCS_AS_OLD_DEV")) << engine.output();
    // A new add empties the table: .3 is no longer a known device.
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    ASSERT_TRUE(engine.outputShows(" client->status = UCS_AS_NEW_DEV")) << engine.output();

    std::size_t mark = engine.output().size();
    sim.signal(SIGUSR1);  // both devices send their identity record
    EXPECT_TRUE(engine.outputShows("  ignore packet from unknown client 127.0.0.3", mark)) << engine.output();
    EXPECT_TRUE(engine.outputShows("ap info:\n    device_sn:\n", mark)) << engine.output();
    expectCleanProtocol();
}

}  // namespace

namespace {

class RefusingDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    }

    Process sim{{RADADO_SIM_DUT_BIN, "--dut", "127.0.0.4:crypt=2", "--dut",
                 "127.0.0.5:login=fail:auth_code=3:auth_text=denied"}};
    Process engine = startEngine();
    UdpEndpoint ui;
};

TEST_F(RefusingDeviceTest, UnknownCryptTypeStopsTheHandshake) {
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.4"), (Replies{"S1 ACK", "S1 OK 127.0.0.4"}));
    EXPECT_TRUE(engine.outputShows("ERROR: unknonw crypt type.")) << engine.output();
    std::this_thread::sleep_for(200ms);
    // No key was derived, so no login followed the one handshake.
    std::string console = engine.output();
    std::size_t handshake = console.find("send login request");
    ASSERT_NE(handshake, std::string::npos);
    EXPECT_EQ(console.find("send login request", handshake + 1), std::string::npos) << console;
    EXPECT_EQ(console.find("UCS_AS_"), std::string::npos);
}

TEST_F(RefusingDeviceTest, AuthenticationFailureAndANewHandshake) {
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.5"), (Replies{"S1 ACK", "S1 OK 127.0.0.5"}));
    EXPECT_TRUE(engine.outputShows("ERROR: auth fail ret:3 msg:denied\n")) << engine.output();

    // Adding it again starts over with a fresh key pair and is refused again.
    std::size_t mark = engine.output().size();
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.5"), (Replies{"S1 ACK", "S1 OK 127.0.0.5"}));
    EXPECT_TRUE(engine.outputShows("ERROR: auth fail ret:3 msg:denied\n", mark)) << engine.output();
    EXPECT_EQ(engine.output().find("UCS_AS_"), std::string::npos);
}

}  // namespace

namespace {

// Sessions heal themselves: after each fault the next command works with no
// new `add`.
class SessionRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(waitUntilServing(engine)) << engine.output(); }

    Process startSim(const std::string& dut) { return Process({RADADO_SIM_DUT_BIN, "--dut", dut}); }

    void addAndWaitReady(const std::string& ip) {
        std::size_t mark = engine.output().size();
        EXPECT_EQ(ask(ui, "S1 add " + ip), (Replies{"S1 ACK", "S1 OK " + ip}));
        ASSERT_TRUE(engine.outputShows(" client->status = UCS_AS_", mark, 15s)) << engine.output();
    }

    std::string boardSerial(const std::string& session = "S2") {
        Replies r = ask(ui, session + " getprop 1 5");
        return r.size() == 2 ? r[1] : "<no answer>";
    }

    Process engine = startEngine();
    UdpEndpoint ui;
};

TEST_F(SessionRecoveryTest, LostHandshakeReplyIsRetried) {
    Process sim = startSim("127.0.0.6:lose_handshake=1:board=BRD-6");
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.6");
    EXPECT_NE(engine.output().find("  ERR: no handshake reply from 127.0.0.6, new handshake in 0 ms (attempt 1)"),
              std::string::npos)
        << engine.output();
    EXPECT_NE(sim.output().find("reply lost"), std::string::npos) << sim.output();
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryTest, RefusedLoginIsTriedAgain) {
    Process sim = startSim("127.0.0.7:refuse_logins=1:auth_code=4:auth_text=busy:board=BRD-7");
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.7");
    EXPECT_NE(engine.output().find("ERROR: auth fail ret:4 msg:busy"), std::string::npos) << engine.output();
    EXPECT_NE(engine.output().find("  DBG: new handshake with 127.0.0.7 in 3000 ms (refusal 1 of 4)"),
              std::string::npos);
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryTest, DeviceRestartedMidSessionIsFoundAgain) {
    const std::string dut = "127.0.0.8:board=BRD-8";
    std::optional<Process> sim(startSim(dut));
    ASSERT_TRUE(sim->started());
    addAndWaitReady("127.0.0.8");
    EXPECT_EQ(boardSerial("S2").rfind("S2 OK ", 0), 0u);

    // A power cycle: the device comes back without the session key.
    sim->signal(SIGTERM);
    sim->wait(5s);
    sim.reset();
    sim.emplace(startSim(dut));
    ASSERT_TRUE(sim->started());
    std::this_thread::sleep_for(300ms);

    std::size_t mark = engine.output().size();
    boardSerial("S3");  // meets the dead session and may end with its ERR
    ASSERT_TRUE(engine.outputShows("  ERR: property request unanswered from 127.0.0.8", mark, 10s))
        << engine.output();
    ASSERT_TRUE(engine.outputShows(" client->status = UCS_AS_", mark, 15s)) << engine.output();
    EXPECT_EQ(boardSerial("S4").rfind("S4 OK ", 0), 0u);
}

TEST_F(SessionRecoveryTest, RebootOfADeviceThatBootsInTwentySeconds) {
    Process sim = startSim("127.0.0.9:reboot_ms=20000:board=BRD-9");
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.9");
    ui.sendTo(kEnginePort, "S1 reboot");
    ASSERT_EQ(ui.receive(2s)->text, "S1 ACK");
    std::optional<Datagram> final = ui.receive(50s);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->text, "S1 OK 重启结束");
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryTest, UpgradeOfADeviceThatBootsInTwentySeconds) {
    Process sim = startSim("127.0.0.13:upgrade_ms=1000:reboot_ms=20000:board=BRD-13");
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.13");
    ui.sendTo(kEnginePort, "S1 upgrade app 0123456789abcdef0123456789abcdef http://10.0.0.9/app.bin");
    ASSERT_EQ(ui.receive(2s)->text, "S1 ACK");
    std::optional<Datagram> final = ui.receive(50s);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->text, "S1 OK 升级、重启结束");
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

// The identity record right after login neither identifies the device nor
// skips the serial reads: each device is known by its own serials.
TEST_F(SessionRecoveryTest, IdentityRecordAfterLoginStillReadsTheSerials) {
    Process sim({RADADO_SIM_DUT_BIN, "--dut", "127.0.0.11:apinfo=login:registered=DEV-11:board=BRD-11", "--dut",
                 "127.0.0.12:apinfo=login:board=BRD-12"});
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.11");
    EXPECT_TRUE(engine.outputShows("device sn: DEV-11")) << engine.output();
    std::size_t mark = engine.output().size();
    addAndWaitReady("127.0.0.12");
    EXPECT_TRUE(engine.outputShows(" client->status = UCS_AS_NEW_DEV", mark)) << engine.output();
    EXPECT_TRUE(engine.outputShows("board sn: BRD-12", mark)) << engine.output();

    // A record sent later changes nothing either.
    mark = engine.output().size();
    sim.signal(SIGUSR1);
    EXPECT_TRUE(engine.outputShows("ap info:", mark)) << engine.output();
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

TEST_F(SessionRecoveryTest, McurebootIsFollowedByANewSession) {
    Process sim = startSim("127.0.0.10:board=BRD-10");
    ASSERT_TRUE(sim.started());
    addAndWaitReady("127.0.0.10");
    std::size_t mark = engine.output().size();
    Replies r = ask(ui, "S1 mcureboot");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].rfind("S1 OK", 0), 0u) << r[1];
    ASSERT_TRUE(engine.outputShows(" client->status = UCS_AS_", mark, 20s)) << engine.output();
    EXPECT_EQ(boardSerial().rfind("S2 OK ", 0), 0u);
}

}  // namespace
