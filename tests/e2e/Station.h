#pragma once
// The virtual station for the RF lines: the simulated generator and
// analyzer and one simulated device sharing one RF model file, on a copy of
// the sample configuration whose logs go to a directory of the caller's.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.h"

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

struct RfStation {
    std::filesystem::path dir;
    std::optional<Process> instruments;
    std::optional<Process> dut;

    std::string configPath() const { return (dir / "fab.cfg").string(); }
    std::filesystem::path logPath(const std::string& session) const { return dir / "logs" / (session + ".log"); }

    // Writes the configuration into `dir`, starts the instruments (by
    // default the generator on 127.0.0.20 and an LXI analyzer on 127.0.0.21)
    // and the device on 127.0.0.2 (its options after a colon); false when the
    // instruments did not get ready.
    bool start(const std::filesystem::path& where, const std::string& dutOptions = "",
               const std::vector<std::string>& instrumentArgs = {"--generator", "127.0.0.20", "--analyzer",
                                                                 "127.0.0.21"}) {
        using namespace std::chrono_literals;
        dir = where;
        std::filesystem::create_directories(dir);
        std::string config = readFile(RADADO_SOURCE_DIR "/cfg/fab.cfg");
        config.replace(config.find("\"../logs\""), 9, std::string("\"").append((dir / "logs").string()).append("\""));
        std::ofstream(configPath()) << config;
        std::string model = (dir / "station.model").string();
        std::vector<std::string> args{RADADO_SIM_INSTRUMENTS_BIN, "--model", model};
        args.insert(args.end(), instrumentArgs.begin(), instrumentArgs.end());
        instruments.emplace(args);
        dut.emplace(std::vector<std::string>{RADADO_SIM_DUT_BIN, "--model", model, "--fab", configPath(), "--dut",
                                             "127.0.0.2" + dutOptions});
        for (int i = 0; i < 250; ++i) {
            if (instruments->output().find("ready") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};
