// radado_bench_rf: the RF calibrations on the virtual station against the
// floors their own rules set, at exactly 10 ms per tick. Generator, analyzer
// and device share one RF model.
//
//   measure rssiA 5180    "test_run_rssi" goes out on the first tick and each
//                         "test_get_rssi" 81 ticks after the previous answer:
//                         with N readings the floor is (1 + 81 N) x 10 ms.
//                         Target: median ratio at most 1.05.
//   measure tssiA 5180 16 readings 11 ticks apart; a control needs
//                         openObserve readings in open loop and observeWin
//                         in closed loop before the rules may change it; the
//                         last one needs more than observeWin readings and
//                         5000 ms. Control changes against the fewest the
//                         rules allow on the model: one open-loop step to
//                         bracket the power, the switch to closed loop, the
//                         first code, and the code steps of 5 (16 codes per
//                         dB) that the first closed-loop average is out of
//                         band by. Both ratios are reported.
//
//   tools/in-private-net.sh build/bench/radado_bench_rf [--runs N]
//
// Exit status 0 when the RSSI target holds and every run answered OK, 1
// otherwise, 2 when the station cannot be set up here.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/FabConfig.h"
#include "e2e/Engine.h"
#include "e2e/Station.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTickMs = 10.0;
constexpr int kRssiReadingTicks = 81;
constexpr int kTssiReadingTicks = 11;
constexpr double kStableMs = 5000;
constexpr double kCodesPerDb = 16.0;
constexpr int kCodeStep = 5;
constexpr double kRssiTarget = 1.05;

bool waitFor(Process& process, const char* text) {
    for (int i = 0; i < 250; ++i) {
        if (process.output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Run {
    std::string reply;
    double wallMs = 0;
    std::string log;
};

bool runTask(UdpEndpoint& ui, const RfStation& station, const std::string& session, const std::string& words,
             Run* run) {
    auto start = Clock::now();
    std::vector<std::string> replies = askUntilAnswered(ui, session + " " + words, 120s);
    run->wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run->reply = replies.empty() ? "no reply" : replies.back();
    run->log = readFile(station.logPath(session));
    if (run->reply.find(" OK ") != std::string::npos) return true;
    std::printf("  %s failed: %s\n", session.c_str(), run->reply.c_str());
    return false;
}

// One control of a TSSI run: whether it was open loop, its code, and the
// carrier powers read under it.
struct Control {
    bool open = false;
    int refCode = 0;
    std::vector<double> powers;
};

std::vector<Control> controlsOf(const std::string& log) {
    std::vector<Control> controls;
    static const std::regex line("start TX - test_run_tssi ctrl=(open|close)(?:.*ref_code=(\\d+))?|got ACPower \\((-?[0-9.]+) ");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) {
            controls.push_back({m[1] == "open", m[2].matched ? std::stoi(m[2]) : 0, {}});
        } else if (!controls.empty()) {
            controls.back().powers.push_back(std::stod(m[3]));
        }
    }
    return controls;
}

bool benchReceive(UdpEndpoint& ui, const RfStation& station, int runs) {
    std::printf("measure rssiA 5180, %d runs: wall time against (1 + 81 x readings) x 10 ms\n", runs);
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!runTask(ui, station, "rssi" + std::to_string(i), "measure rssiA 5180", &run)) return false;
        auto readings = static_cast<int>(occurrences(run.log, "send request - test_get_rssi"));
        double floorMs = (1 + kRssiReadingTicks * readings) * kTickMs;
        ratios.push_back(run.wallMs / floorMs);
        std::printf("  run %d: %s, %d readings, wall %.1f ms, floor %.0f ms, ratio %.4f\n", i, run.reply.c_str(),
                    readings, run.wallMs, floorMs, run.wallMs / floorMs);
    }
    double m = median(ratios);
    std::printf("median ratio %.4f (target <= %.2f): %s\n\n", m, kRssiTarget, m <= kRssiTarget ? "PASS" : "FAIL");
    return m <= kRssiTarget;
}

bool benchTransmit(UdpEndpoint& ui, const RfStation& station, int runs) {
    FabConfig config;
    initFabConfig(&config);
    loadFabConfig(&config, station.configPath().c_str());
    const TssiConfig& tssi = config.tssi;
    int lastReadings = std::max(tssi.observeWinA + 1,
                                static_cast<int>(std::ceil(kStableMs / (kTssiReadingTicks * kTickMs))));
    std::printf("measure tssiA 5180 16, %d runs: control changes and wall time against the rules' floors\n", runs);
    std::vector<double> changeRatios;
    std::vector<double> wallRatios;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!runTask(ui, station, "tssi" + std::to_string(i), "measure tssiA 5180 16", &run)) return false;
        std::vector<Control> controls = controlsOf(run.log);
        if (controls.empty()) return false;
        int changes = static_cast<int>(controls.size()) - 1;

        // The fewest changes: bracket, close, first code, then the code steps
        // the first closed-loop average asks for.
        int codeSteps = 0;
        for (const Control& c : controls) {
            if (c.open || c.refCode == 0 || c.powers.empty()) continue;
            std::size_t n = std::min<std::size_t>(c.powers.size(), static_cast<std::size_t>(tssi.observeWinA));
            double average = 0;
            for (std::size_t k = 0; k < n; ++k) average += c.powers[k];
            double deltaP = 16.0 - average / static_cast<double>(n);
            double outside = deltaP > 0 ? deltaP - tssi.rangeA[0] : -deltaP - tssi.rangeA[1];
            codeSteps = std::max(0, static_cast<int>(std::ceil(outside * kCodesPerDb / kCodeStep)));
            break;
        }
        int floorChanges = 3 + codeSteps;

        int floorTicks = 1;
        for (std::size_t k = 0; k < controls.size(); ++k) {
            int readings = k + 1 == controls.size() ? lastReadings
                           : controls[k].open       ? tssi.openObserve
                                                    : tssi.observeWinA;
            floorTicks += readings * kTssiReadingTicks;
        }
        double floorMs = floorTicks * kTickMs;
        changeRatios.push_back(static_cast<double>(changes) / floorChanges);
        wallRatios.push_back(run.wallMs / floorMs);
        std::printf("  run %d: %s\n         %d changes (floor %d), wall %.1f ms (floor %.0f ms): ratios %.3f, %.4f\n", i,
                    run.reply.c_str(), changes, floorChanges, run.wallMs, floorMs, changeRatios.back(),
                    wallRatios.back());
    }
    std::printf("median ratios: control changes %.3f, wall time %.4f\n", median(changeRatios), median(wallRatios));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

    auto dir = std::filesystem::temp_directory_path() / ("radado-bench-rf-" + std::to_string(getpid()));
    RfStation station;
    if (!station.start(dir)) {
        std::printf("the simulated instruments did not start (port 111 needs a private namespace):\n%s\n",
                    station.instruments->output().c_str());
        return 2;
    }
    Process engine = startEngine({station.configPath()});
    UdpEndpoint ui;
    if (!waitUntilServing(engine) || askUntilAnswered(ui, "B add 127.0.0.2", 10s).back() != "B OK 127.0.0.2" ||
        !waitFor(engine, "UCS_AS_NEW_DEV")) {
        std::printf("the engine did not reach the device:\n%s\n", engine.output().c_str());
        return 2;
    }
    bool ok = benchReceive(ui, station, runs);
    ok = benchTransmit(ui, station, runs) && ok;
    if (std::getenv("RADADO_BENCH_KEEP") == nullptr) {
        std::filesystem::remove_all(dir);
    } else {
        std::printf("logs kept in %s\n", dir.c_str());
    }
    return ok ? 0 : 1;
}
