// radado_bench_web: every radado-web endpoint over HTTP with 100 000 task
// records (and 5 000 device passes) on disk, then one PASS/FAIL line per
// endpoint against its 50 ms bound (the slowest of the runs). Exits non-zero
// when one misses.
//
// Usage: radado_bench_web [--benchmark_... flags]

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "WebOptions.h"
#include "WebServer.h"

namespace {

// The task records are written to results.jsonl and the device records to duts.jsonl; the figures
// are printed in the report lines.
constexpr int kTaskRecords = 100000;
constexpr int kDutRecords = 5000;
constexpr double kMaxAnswerMs = 50.0;
// The position of each endpoint is also its benchmark argument and its index in gSlowestMs.
const char* const kEndpoints[] = {"/api/status", "/api/results", "/api/results?session=tssiA&last=1000",
                                  "/api/duts?last=1000", "/api/summary"};

// Measures cycle by i % 3 and device_sn is i / 3, so three records share a device; records start 6
// s apart. For i = 4: senseA, SN1, R = 1, SNR = 44, power 16.4, frequency 5500 (i even).
std::string taskLine(int i) {
    static const char* const kMeasures[] = {"rssiA", "senseA", "tssiA"};
    std::string measure = kMeasures[i % 3];
    return "{\"start_ms\":" + std::to_string(1768210860000 + i * 6000LL) + ",\"end_ms\":" +
           std::to_string(1768210866000 + i * 6000LL) + ",\"session\":\"" + measure + "\",\"task\":\"measure " +
           measure + "\",\"target\":\"127.0.0.2\",\"device_sn\":\"SN" + std::to_string(i / 3) +
           "\",\"board_sn\":\"VR-BRD-0001\",\"result\":1,\"reply\":\"" + measure + " OK -3 42\",\"values\":{\"R\":" +
           std::to_string(-3 + i % 5) + ",\"SNR\":" + std::to_string(40 + i % 7) + ",\"power_dbm\":" +
           std::to_string(16 + (i % 11) * 0.1) + "},\"command\":\"measure " + measure + " " +
           std::to_string(i % 2 ? 5180 : 5500) + "\",\"duration_ms\":6000}\n";
}

std::string dutLine(int i) {
    // Every ninth record, i = 0 included, is a FAIL with rssiA as the failed step.
    bool pass = i % 9 != 0;
    return "{\"plan\":\"eol\",\"plan_sha256\":\"00\",\"station\":\"s1\",\"start_ms\":" +
           std::to_string(1768210860000 + i * 60000LL) + ",\"end_ms\":" + std::to_string(1768210900000 + i * 60000LL) +
           ",\"device_sn\":\"SN" + std::to_string(i) + "\",\"board_sn\":\"\",\"verdict\":\"" +
           (pass ? "PASS\",\"failed_step\":null" : "FAIL\",\"failed_step\":\"rssiA\"") +
           ",\"steps\":[{\"name\":\"rssiA\",\"command\":\"measure rssiA 5180\",\"reply\":\"\",\"result\":1,"
           "\"values\":{\"R\":-3},\"limits\":{\"R\":[-8,8],\"SNR\":[20,null]},\"verdict\":\"PASS\"}]}\n";
}

// Writes both record files into a fresh temporary directory, opens the station store on it,
// installs the routes and serves them from its own thread on a port picked at bind.
struct Served {
    std::string dir;
    WebState state;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    Served() {
        char pattern[] = "/tmp/radado-bench-web-XXXXXX";
        dir = mkdtemp(pattern);
        std::string tasks;
        for (int i = 0; i < kTaskRecords; ++i) tasks += taskLine(i);
        std::ofstream(dir + "/results.jsonl") << tasks;
        std::string duts;
        for (int i = 0; i < kDutRecords; ++i) duts += dutLine(i);
        std::ofstream(dir + "/duts.jsonl") << duts;
        openEngineLink(&state.engine, *parseHostPort("127.0.0.1:6062"));  // no engine there: the slow case
        openStationStore(&state.store, dir);
        installRoutes(server, state);
        port = server.bind_to_any_port("127.0.0.1");
        // The thread captures this, so a Served must stay where it was built; the single static
        // instance does.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop makes listen_after_bind return, so the join can finish before the directory is removed.
    ~Served() {
        server.stop();
        thread.join();
        std::filesystem::remove_all(dir);
    }
};

// Built on first use and destroyed at exit; main calls it before the benchmarks so writing the
// files is not timed.
Served& served() {
    static Served instance;
    return instance;
}

// The slowest answer seen per endpoint, in ms; 0 means no answer was ever recorded.
double gSlowestMs[std::size(kEndpoints)] = {};

void BM_Endpoint(benchmark::State& state) {
    // One keep-alive client per run, so each timed GET reuses the connection after the first.
    std::size_t index = static_cast<std::size_t>(state.range(0));
    httplib::Client client("127.0.0.1", served().port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = client.Get(kEndpoints[index]);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A failed or non-200 answer stops this endpoint's run; its slowest time keeps whatever
        // earlier iterations recorded.
        if (!result || result->status != 200) {
            state.SkipWithError("no answer");
            return;
        }
        gSlowestMs[index] = std::max(gSlowestMs[index], ms);
        benchmark::DoNotOptimize(result->body.size());
    }
    state.SetLabel(kEndpoints[index]);
}
// DenseRange(0, 4) registers one benchmark per endpoint, each with 20 timed requests.
BENCHMARK(BM_Endpoint)->DenseRange(0, std::size(kEndpoints) - 1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    served();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool allPassed = true;
    for (std::size_t i = 0; i < std::size(kEndpoints); ++i) {
        // Requiring a value above 0 makes an endpoint that never answered fail instead of passing
        // with 0 ms.
        bool pass = gSlowestMs[i] > 0 && gSlowestMs[i] < kMaxAnswerMs;
        allPassed = allPassed && pass;
        std::printf("%s web_slowest_ms=%.3f limit<%.0f endpoint=%s records=%d\n", pass ? "PASS" : "FAIL",
                    gSlowestMs[i], kMaxAnswerMs, kEndpoints[i], kTaskRecords);
    }
    // Non-zero exit when any endpoint missed its bound.
    return allPassed ? 0 : 1;
}
