// radado_bench_receive: wall time of a converging `measure rssiA` against
// the floor its own rules set. The run sends "test_run_rssi" on its first
// tick and each "test_get_rssi" 81 ticks after the previous answer, so at
// exactly 10 ms per tick a run with N readings cannot end before
// (1 + 81 N) x 10 ms; N comes from the run's session log. The station is the
// virtual one: generator and device share one RF model.
//
//   tools/in-private-net.sh build/bench/radado_bench_receive [--runs N]
//
// Exit status 0 when the median ratio is within 1.05, 1 when it is not or a
// run failed, 2 when the station cannot be set up here.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Engine.h"
#include "e2e/Station.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTickMs = 10.0;
constexpr int kStartTicks = 1;
constexpr int kReadingTicks = 81;
constexpr double kTarget = 1.05;

bool waitFor(Process& process, const char* text) {
    for (int i = 0; i < 250; ++i) {
        if (process.output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));

    auto dir = std::filesystem::temp_directory_path() / ("radado-bench-rx-" + std::to_string(getpid()));
    RfStation station;
    if (!station.start(dir)) {
        std::printf("the simulated generator did not start (port 111 needs a private namespace):\n%s\n",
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

    std::printf("measure rssiA 5180, %d runs: wall time against (1 + 81 x readings) x 10 ms\n", runs);
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        std::string session = "bench" + std::to_string(run);
        auto start = Clock::now();
        std::vector<std::string> replies = askUntilAnswered(ui, session + " measure rssiA 5180", 60s);
        double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (replies.empty() || replies.back().find(" OK ") == std::string::npos) {
            std::printf("run %d failed: %s\n", run, replies.empty() ? "no reply" : replies.back().c_str());
            return 1;
        }
        auto readings = static_cast<int>(occurrences(readFile(station.logPath(session)), "send request - test_get_rssi"));
        double floorMs = (kStartTicks + kReadingTicks * readings) * kTickMs;
        ratios.push_back(wallMs / floorMs);
        std::printf("  run %d: %s, %d readings, wall %.1f ms, floor %.0f ms, ratio %.4f\n", run,
                    replies.back().c_str(), readings, wallMs, floorMs, wallMs / floorMs);
    }
    std::sort(ratios.begin(), ratios.end());
    double median = ratios[ratios.size() / 2];
    std::printf("median ratio %.4f (target <= %.2f): %s\n", median, kTarget, median <= kTarget ? "PASS" : "FAIL");
    if (std::getenv("RADADO_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
    else std::printf("logs kept in %s\n", dir.c_str());
    return median <= kTarget ? 0 : 1;
}
