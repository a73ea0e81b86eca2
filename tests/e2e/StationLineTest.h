#pragma once
// The base of the end-to-end line tests: the virtual station (instruments
// and one device sharing the RF model), the engine binary on the station's
// configuration, the device added, and a UI endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Engine.h"
#include "e2e/ServedInstruments.h"
#include "e2e/Station.h"

class StationLineTest : public ::testing::Test {
protected:
    using Replies = std::vector<std::string>;

    void SetUp() override {
        if (!canServeInstrumentsOn("127.0.0.20")) GTEST_SKIP() << "port 111 cannot be bound (not in a private namespace)";
        dir = std::filesystem::temp_directory_path() / ("radado-line-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
    }

    // The device's verdict: nothing the engine sent broke the protocol.
    void TearDown() override {
        using namespace std::chrono_literals;
        if (station.dut) {
            station.dut->signal(SIGTERM);
            station.dut->wait(5s);
            EXPECT_EQ(station.dut->output().find("VIOLATION"), std::string::npos) << station.dut->output();
        }
        std::filesystem::remove_all(dir);
    }

    // The device on 127.0.0.2 with `dutOptions` (after a colon), the
    // instruments given, the configuration edited by `edit` before the
    // engine reads it; returns once the device is identified.
    void startStation(const std::string& dutOptions = "",
                      const std::vector<std::string>& instruments = {"--generator", "127.0.0.20", "--analyzer",
                                                                     "127.0.0.21"},
                      const std::function<void(std::string&)>& edit = {}) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(station.start(dir, dutOptions, instruments)) << station.instruments->output();
        if (edit) {
            std::string config = readFile(station.configPath());
            edit(config);
            std::ofstream(station.configPath()) << config;
        }
        engine.emplace(startEngine({station.configPath()}));
        ASSERT_TRUE(waitUntilServing(*engine)) << engine->output();
        ASSERT_EQ(ask("S1 add 127.0.0.2", 10s), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
        for (int i = 0; i < 250 && engine->output().find("client->status = UCS_AS_") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
    }

    Replies ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        return askUntilAnswered(ui, line, limit);
    }
    // The last reply to a line.
    std::string answer(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Replies replies = ask(line, limit);
        return replies.empty() ? "<none>" : replies.back();
    }
    std::string sessionLog(const std::string& session) { return readFile(station.logPath(session)); }

    std::filesystem::path dir;
    RfStation station;
    std::optional<Process> engine;
    UdpEndpoint ui;
};
