// radado_bench_plan: the plan runner's own time per step. `radctl plan run`
// runs the shipped end-of-line plan against a stand-in engine on loopback
// that answers every command at once (ACK, then its final OK after the task
// time given as the argument) and `status` and `record` as the engine does;
// the runner's overhead is the pass's wall time less the engine's task times
// from the records, over the steps. One PASS/FAIL line per task time against
// the 5 ms bound. Exits non-zero when one misses.
//
// Usage: radado_bench_plan [--benchmark_... flags]

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "BenchSupport.h"
#include "RadctlPlanRun.h"

namespace {

constexpr double kMaxOverheadMsPerStep = 5.0;
constexpr const char* kPlan = RADADO_SOURCE_DIR "/cfg/plans/eol.json";

// Every value the shipped plan holds against a limit, within it.
constexpr const char* kValues =
    R"({"R":-3,"SNR":42,"level_dbm":-102,"power_dbm":16,"adjacent_low_dbc":-41,"adjacent_high_dbc":-39})";

// Plays the engine on one thread: each command is a task of `taskMs` whose
// record `record` returns; `status` reports an idle engine with a ready device.
class StandInEngine {
public:
    explicit StandInEngine(int taskMs) : socket_(loopbackUdpSocket()), taskMs_(taskMs) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInEngine() {
        stop_ = true;
        thread_.join();
    }

    uint16_t port() const { return localPort(socket_.get()); }
    int tasks() const { return tasks_; }
    int64_t taskMsTotal() const { return taskMsTotal_; }
    void resetCounts() {
        tasks_ = 0;
        taskMsTotal_ = 0;
    }

private:
    void serve() {
        char buffer[8192];
        while (!stop_) {
            pollfd readable{socket_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            answer(std::string_view(buffer, static_cast<std::size_t>(n)), from);
        }
    }

    void send(const std::string& text, const sockaddr_in& to) {
        sendto(socket_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void answer(std::string_view request, const sockaddr_in& from) {
        std::size_t blank = request.find(' ');
        if (blank == request.npos) return;
        std::string session(request.substr(0, blank));
        std::string_view command = request.substr(blank + 1);
        if (command == "?") {
            send(session + " OK ", from);
            return;
        }
        send(session + " ACK", from);
        if (command == "status") {
            send(session + R"( OK {"version":"bench","busy":false,"task":"","session":"","start_ms":0,"progress":"",)"
                           R"("target":"127.0.0.2","target_state":"UCS_AS_READY","device_sn":"SN-1","board_sn":"B-1"})",
                 from);
        } else if (command == "record") {
            send(session + " OK " + lastRecord_, from);
        } else if (command == "interrupt") {
            send(session + " OK ", from);
        } else {
            if (taskMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(taskMs_));
            std::string final = session + " OK 1";
            lastRecord_ = R"({"command":")" + std::string(command) + R"(","reply":")" + final +
                          R"(","result":1,"values":)" + kValues + R"(,"duration_ms":)" + std::to_string(taskMs_) + "}";
            ++tasks_;
            taskMsTotal_ += taskMs_;
            send(final, from);
        }
    }

    UniqueFd socket_;
    int taskMs_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tasks_{0};
    std::atomic<int64_t> taskMsTotal_{0};
    std::string lastRecord_ = "{}";
    std::thread thread_;
};

std::map<int64_t, double> gOverheadMs;  // by task time: the mean per step

void BM_PlanRunnerOverheadPerStep(benchmark::State& state) {
    const int taskMs = static_cast<int>(state.range(0));
    StandInEngine engine(taskMs);
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "radado-bench-plan";
    std::filesystem::create_directories(dir);
    radctl::Options link;
    link.port = engine.port();
    radctl::PlanOptions plan;
    plan.run = true;
    plan.plan = kPlan;
    plan.settings = {"calibration=" + (dir / "rssi_cal.bin").string()};
    plan.out = (dir / "duts.jsonl").string();
    std::FILE* quiet = std::fopen("/dev/null", "w");

    double overheadMs = 0;
    int steps = 0;
    for (auto _ : state) {
        engine.resetCounts();
        auto start = std::chrono::steady_clock::now();
        int status = radctl::runPlanCommand(link, plan, quiet, quiet);
        double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (status != radctl::kExitPlanPass) {
            state.SkipWithError("the plan did not pass against the stand-in engine");
            break;
        }
        overheadMs += wallMs - static_cast<double>(engine.taskMsTotal());
        steps += engine.tasks();
    }
    std::fclose(quiet);
    std::filesystem::remove_all(dir);
    if (steps == 0) return;
    double perStep = overheadMs / steps;
    gOverheadMs[taskMs] = perStep;
    state.counters["overhead_ms_per_step"] = perStep;
    state.counters["steps_per_pass"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlanRunnerOverheadPerStep)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool allPassed = !gOverheadMs.empty();
    for (const auto& [taskMs, perStep] : gOverheadMs) {
        bool pass = perStep < kMaxOverheadMsPerStep;
        allPassed = allPassed && pass;
        std::printf("%s plan_overhead_ms_per_step=%.3f limit<%.0f task_ms=%lld plan=eol.json\n", pass ? "PASS" : "FAIL",
                    perStep, kMaxOverheadMsPerStep, static_cast<long long>(taskMs));
    }
    return allPassed ? 0 : 1;
}
