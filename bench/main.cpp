// radado_bench: micro-benchmarks (Google Benchmark), then the system figures
// with one PASS/FAIL line each. Exits non-zero when a figure misses.
//
// Usage: radado_bench [--no-micro] [--no-system] [--benchmark_... flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SystemBench.h"

namespace {

// The limit texts passed to report ("<=1.5", ">=0.95", "<1", "<16") are written separately from
// these constants and must be kept in step by hand.
constexpr int kRoundTrips = 10000;
constexpr double kMaxRoundTripRatio = 1.5;
constexpr double kTickSeconds = 3.0;
constexpr int kPollsPerSecond = 5000;
constexpr double kMinTickRatio = 0.95;
constexpr double kIdleSeconds = 10.0;
constexpr double kMaxIdleCpuPercent = 1.0;
constexpr double kMaxPeakRssMiB = 16.0;

// Cleared by any failing report; main turns it into the exit status and the final RESULT line.
bool gAllPassed = true;

// One script-friendly line: verdict, name=value, then the details.
void report(bool pass, const char* name, double value, const char* limit, const std::string& details) {
    gAllPassed = gAllPassed && pass;
    std::printf("%s %s=%.3f limit%s %s\n", pass ? "PASS" : "FAIL", name, value, limit, details.c_str());
    std::fflush(stdout);
}

// Always passes three doubles; a format that uses fewer ignores the rest, and text beyond 255
// characters is cut off.
std::string formatText(const char* format, double a, double b, double c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string roundTripDetails(const RoundTripFigures& figures) {
    return formatText("engine_median_us=%.1f echo_median_us=%.1f ack_echo_median_us=%.1f", figures.engine,
                      figures.echo, figures.twoReplyEcho) +
           " samples=" + std::to_string(figures.samples) + " lost=" + std::to_string(figures.lost);
}

void runSystemFigures() {
    std::printf("measuring tick cadence (%.0f s idle, %.0f s at %d polls/s) ...\n", kTickSeconds, kTickSeconds,
                kPollsPerSecond);
    std::fflush(stdout);
    TickFigures ticks = measureTickCadence(kTickSeconds, kPollsPerSecond);
    // For example, 9800 loaded ticks per second over 10000 idle gives 0.98, which passes the 0.95
    // bound.
    double tickRatio = ticks.loadedTicksPerSecond / ticks.idleTicksPerSecond;

    std::printf("measuring the engine (%.0f s idle, %d round trips per server and placement) ...\n", kIdleSeconds,
                kRoundTrips);
    std::fflush(stdout);
    EngineFigures engine;
    std::string reason;
    // On failure the engine figures stay at their zero defaults and the error text goes into every
    // engine line below.
    bool engineRan = measureEngine(kRoundTrips, kIdleSeconds, &engine, &reason);
    std::string failure = "error=\"" + reason + "\"";

    std::printf("== radado_bench figures\n");
    // The verdict uses client and server on one CPU: there the engine's own
    // work shows; across CPUs the wake-up latency dominates both sides.
    if (engineRan) {
        // For example, an engine median of 30 µs over an echo median of 25 µs gives 1.2, within
        // 1.5.
        double ratio = engine.sameCpu.engine / engine.sameCpu.echo;
        report(ratio <= kMaxRoundTripRatio, "round_trip_ratio", ratio, "<=1.5",
               "placement=same_cpu " + roundTripDetails(engine.sameCpu));
        // The cross-CPU figure is printed as INFO and does not affect the result.
        if (engine.hasCrossCpu) {
            std::printf("INFO round_trip_ratio=%.3f placement=cross_cpu %s\n",
                        engine.crossCpu.engine / engine.crossCpu.echo, roundTripDetails(engine.crossCpu).c_str());
        }
        std::printf("INFO ack_echo_ratio=%.3f placement=same_cpu (engine over an echo that also sends ACK)\n",
                    engine.sameCpu.engine / engine.sameCpu.twoReplyEcho);
    } else {
        report(false, "round_trip_ratio", 0, "<=1.5", failure);
    }
    report(tickRatio >= kMinTickRatio, "tick_ratio", tickRatio, ">=0.95",
           formatText("loaded_ticks_per_s=%.1f idle_ticks_per_s=%.1f polls_per_s=%.0f", ticks.loadedTicksPerSecond,
                      ticks.idleTicksPerSecond, ticks.pollsPerSecond));
    // When the engine did not run this is 0, so the verdict also requires engineRan to fail the
    // line.
    double cpuPercent = engine.idleCpuFraction * 100.0;
    report(engineRan && cpuPercent < kMaxIdleCpuPercent, "idle_cpu_percent", cpuPercent, "<1",
           engineRan ? formatText("over_s=%.0f", kIdleSeconds, 0) : failure);
    // A zero RSS reading fails as well, since it means no value was read.
    report(engineRan && engine.peakRssMiB > 0 && engine.peakRssMiB < kMaxPeakRssMiB, "peak_rss_mib",
           engine.peakRssMiB, "<16", engineRan ? "source=VmHWM" : failure);
}

}  // namespace

// Strips the two own flags and hands everything else, program name included, to Google Benchmark.
int main(int argc, char** argv) {
    bool micro = true;
    bool system = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-micro") == 0) {
            micro = false;
        } else if (std::strcmp(argv[i], "--no-system") == 0) {
            system = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Leftover unknown arguments end the run with status 2 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    if (micro) benchmark::RunSpecifiedBenchmarks();
    // Shutdown runs even when the micro-benchmarks were skipped, because Initialize always ran.
    benchmark::Shutdown();
    if (system) runSystemFigures();
    std::printf("%s\n", gAllPassed ? "RESULT PASS" : "RESULT FAIL");
    return gAllPassed ? 0 : 1;
}
