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

// Waits until the console holds `text` after `from`.
bool consoleShows(Process& process, const std::string& text, std::size_t from = 0, std::chrono::seconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string console = process.output();
        if (console.size() > from && console.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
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
    EXPECT_TRUE(consoleShows(engine, " client->status = UCS_AS_NEW_DEV")) << engine.output();
    EXPECT_NE(engine.output().find("ping loss rate : 0%"), std::string::npos);

    std::size_t mark = engine.output().size();
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    EXPECT_TRUE(consoleShows(engine, " client->status = UCS_AS_OLD_DEV", mark)) << engine.output();
    EXPECT_NE(engine.output().find("device sn: VR-DEV-0001", mark), std::string::npos);
    EXPECT_NE(engine.output().find("board sn: BRD-7", mark), std::string::npos);

    expectCleanProtocol();
}

TEST_F(DeviceSessionTest, OnlyTheDeviceInTheTableIsHeard) {
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    ASSERT_TRUE(consoleShows(engine, " client->status = UCS_AS_OLD_DEV")) << engine.output();
    // A new add empties the table: .3 is no longer a known device.
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.2"), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
    ASSERT_TRUE(consoleShows(engine, " client->status = UCS_AS_NEW_DEV")) << engine.output();

    std::size_t mark = engine.output().size();
    sim.signal(SIGUSR1);  // both devices send their identity record
    EXPECT_TRUE(consoleShows(engine, "  ignore packet from unknown client 127.0.0.3", mark)) << engine.output();
    EXPECT_TRUE(consoleShows(engine, "ap info:\n    device_sn:\n", mark)) << engine.output();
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
    EXPECT_TRUE(consoleShows(engine, "ERROR: unknonw crypt type.")) << engine.output();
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
    EXPECT_TRUE(consoleShows(engine, "ERROR: auth fail ret:3 msg:denied\n")) << engine.output();

    // Adding it again starts over with a fresh key pair and is refused again.
    std::size_t mark = engine.output().size();
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.5"), (Replies{"S1 ACK", "S1 OK 127.0.0.5"}));
    EXPECT_TRUE(consoleShows(engine, "ERROR: auth fail ret:3 msg:denied\n", mark)) << engine.output();
    EXPECT_EQ(engine.output().find("UCS_AS_"), std::string::npos);
}

}  // namespace
