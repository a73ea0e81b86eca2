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

// Delegates to askUntilAnswered with 20 s, leaving room for the device session to open.
Replies ask(UdpEndpoint& ui, const std::string& line, std::chrono::milliseconds limit = 20s) {
    return askUntilAnswered(ui, line, limit);
}

// The simulator and the engine start as members, the simulator first because it is declared first.
// SetUp only checks that both came up.
class DeviceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    }

    // The simulator's verdict: no protocol violation seen from the engine.
    void expectCleanProtocol() {
        // After SIGTERM the simulator must exit with status 0 within 5 s, and its output must not
        // mention VIOLATION.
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

    // Later searches start at this offset, so they only see what the second add printed.
    std::size_t mark = engine.output().size();
    EXPECT_EQ(ask(ui, "S1 add 127.0.0.3"), (Replies{"S1 ACK", "S1 OK 127.0.0.3"}));
    EXPECT_TRUE(engine.outputShows(" client->status = UCS_AS_OLD_DEV", mark)) << engine.output();
    EXPECT_NE(engine.output().find("device sn: VR-DEV-0001", mark), std::string::npos);
    EXPECT_NE(engine.output().find("board sn: BRD-7", mark), std::string::npos);

    expectCleanProtocol();
}

}  // namespace
