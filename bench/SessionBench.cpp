// Time from adding a device to an identified session, against simulated
// devices on loopback. The devices are served by SimDutServer in a forked
// child on a CPU of its own, so that their key agreement runs beside the
// engine's as on hardware. The manager is driven as the engine's loop drives
// it: select on its socket up to the next 10 ms tick, a poll on each tick, a
// datagram served when one is ready.

#include <benchmark/benchmark.h>
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/random.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "device/UmpManager.h"
#include "dut/SimDutServer.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

constexpr int64_t kRunTimeoutMicros = 2000000;
constexpr int kServeSliceMs = 20;
constexpr int kChildAnswerMs = 5000;

uint32_t loopbackHost(uint8_t last) { return htonl((127u << 24) | last); }

SimDutConfig blankDeviceAt(uint32_t ip) {
    SimDutConfig config;
    config.ip = ip;
    return config;
}

bool writeLine(int fd, std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = write(fd, line.data() + sent, line.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readLine(int fd, int timeoutMs) {
    std::string line;
    int64_t deadline = monotonicMicros() + int64_t{timeoutMs} * 1000;
    for (;;) {
        int64_t left = (deadline - monotonicMicros()) / 1000;
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// A forked child starts from the parent's generator state and would draw the
// engine's keys and nonces all over again. The engine's generator is reached
// through the key it lends it to for the ECDH, and seeded afresh.
bool reseedInheritedGenerator() {
    auto own = std::make_unique<UmpSessionKeys>();
    auto peer = std::make_unique<UmpSessionKeys>();
    bool reseeded = false;
    if (initX509(own.get()) > 0 && initX509(peer.get()) > 0 &&
        deriveSessionKey(own.get(), peer->publicKeyDer, static_cast<std::size_t>(peer->publicKeyDerLen)) == 0) {
        WC_RNG* rng = own->ownKey.rng;
        reseeded = rng != nullptr && wc_FreeRng(rng) == 0 && wc_InitRng(rng) == 0;
    }
    freeSessionKeys(own.get());
    freeSessionKeys(peer.get());
    return reseeded;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct SimReport {
    uint64_t violations = 0;
    double cpuSeconds = 0;  // spent serving, after "ready"
    std::string lastViolation;
};

// The simulated devices in a child process. It answers "ready" once every
// address is bound, serves until the parent shuts its end of the control
// socket, then answers with its violation count, the CPU time it spent
// serving and the latest violation.
class SimulatorProcess {
public:
    SimulatorProcess() = default;
    ~SimulatorProcess() { kill(); }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // cpu < 0: wherever the scheduler puts it.
    bool start(const std::vector<SimDutConfig>& duts, int cpu, std::string* error) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            *error = "no control socket";
            return false;
        }
        UniqueFd parentEnd(ends[0]);
        UniqueFd childEnd(ends[1]);
        pid_ = fork();
        if (pid_ < 0) {
            *error = "cannot fork";
            return false;
        }
        if (pid_ == 0) {
            parentEnd.reset();
            serve(duts, cpu, childEnd.get());
        }
        control_ = std::move(parentEnd);
        std::optional<std::string> answer = readLine(control_.get(), kChildAnswerMs);
        if (answer == "ready") return true;
        *error = answer ? *answer : "the simulator does not answer";
        kill();
        return false;
    }

    bool stop(SimReport* report) {
        if (pid_ <= 0) return false;
        shutdown(control_.get(), SHUT_WR);
        std::optional<std::string> answer = readLine(control_.get(), kChildAnswerMs);
        if (!answer) {
            kill();
            return false;
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        char* rest = nullptr;
        report->violations = std::strtoull(answer->c_str(), &rest, 10);
        report->cpuSeconds = std::strtod(rest, &rest);
        report->lastViolation = *rest == ' ' ? rest + 1 : rest;
        return true;
    }

private:
    [[noreturn]] static void serve(const std::vector<SimDutConfig>& duts, int cpu, int control) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (cpu >= 0) pinToCpu(0, cpu);
        std::string failure = reseedInheritedGenerator() ? "" : "the simulator cannot reseed its generator";
        SimDutServer server;
        for (std::size_t i = 0; failure.empty() && i < duts.size(); ++i) server.add(duts[i], &failure);
        writeLine(control, failure.empty() ? "ready" : failure);
        double readyCpu = processCpuSeconds();
        if (failure.empty()) {
            pollfd stop{control, POLLIN, 0};
            while (server.serveOnce(kServeSliceMs) && poll(&stop, 1, 0) == 0) {
            }
            uint64_t violations = 0;
            std::string last;
            for (std::size_t i = 0; i < server.size(); ++i) {
                violations += server.dut(i).violationCount();
                if (!server.dut(i).violations().empty()) last = server.dut(i).violations().back();
            }
            writeLine(control, std::to_string(violations) + " " + std::to_string(processCpuSeconds() - readyCpu) +
                                   " " + last);
        }
        // No exit handlers: they belong to the parent (its stdio buffers,
        // the benchmark library, the engine's generator).
        _exit(0);
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    UniqueFd control_;
};

// The engine on one CPU and the devices on another, when there are two.
struct Placement {
    int engineCpu = -1;
    int deviceCpu = -1;
};

Placement placeOnTwoCpus() {
    std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 2) return {};
    return {cpus.front(), cpus.back()};
}

class PinnedThread {
public:
    explicit PinnedThread(int cpu) {
        if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        pinned_ = true;
        pinToCpu(0, cpu);
    }
    ~PinnedThread() {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

struct ManagerDeleter {
    void operator()(UmpManager* manager) const {
        for (UmpClient& client : manager->clients) freeSessionKeys(&client.keys);
        delete manager;
    }
};
using ManagerPtr = std::unique_ptr<UmpManager, ManagerDeleter>;

ManagerPtr newManager() {
    ManagerPtr manager(new UmpManager());
    initUmpManager(manager.get(), "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return manager;
}

void drain(int fd) {
    uint8_t buffer[2048];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

bool allIdentified(UmpManager* manager, std::span<const uint32_t> ips) {
    return std::all_of(ips.begin(), ips.end(),
                       [manager](uint32_t ip) { return isClientReady(lookupUmpClient(manager, ip)); });
}

enum class Drive {
    Ticks,              // as the engine: polls only on the 10 ms tick
    PollAfterDatagram,  // also right after each datagram served
};

// An add arrives at an arbitrary point of the engine's tick cycle; the
// golden-ratio sequence spreads the runs evenly over it.
int64_t tickPhaseMicros(std::size_t run) {
    double fraction = std::fmod(static_cast<double>(run) * 0.6180339887498949, 1.0);
    return std::llround(fraction * static_cast<double>(kTickMicros));
}

// Drives the manager until every device in `ips` is identified; the time
// then, or nothing after kRunTimeoutMicros.
std::optional<int64_t> runUntilIdentified(UmpManager* manager, std::span<const uint32_t> ips, Drive drive,
                                          int64_t nextTick) {
    int fd = manager->sock.get();
    int64_t deadline = monotonicMicros() + kRunTimeoutMicros;
    while (!allIdentified(manager, ips)) {
        int64_t now = monotonicMicros();
        if (now > deadline) return std::nullopt;
        int64_t wait = std::clamp<int64_t>(nextTick - now, 0, kTickMicros);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{0, static_cast<suseconds_t>(wait)};
        int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        now = monotonicMicros();
        if (now >= nextTick) {
            nextTick = now + kTickMicros;
            pollUmpClients(manager);
        }
        if (ready > 0) {
            processUmpPacket(manager);
            if (drive == Drive::PollAfterDatagram) pollUmpClients(manager);
        }
    }
    return monotonicMicros();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// Opens `ips` from scratch once per iteration, with `add` (false when the
// table refuses a device), and times it to the last identification.
template <typename Add>
void timeIdentification(benchmark::State& state, std::span<const uint32_t> ips, Drive drive, Add add) {
    std::vector<SimDutConfig> duts;
    for (uint32_t ip : ips) duts.push_back(blankDeviceAt(ip));
    Placement placement = placeOnTwoCpus();
    SimulatorProcess simulator;
    std::string error;
    if (!simulator.start(duts, placement.deviceCpu, &error)) {
        state.SkipWithError(("simulator: " + error).c_str());
        return;
    }
    ManagerPtr manager = newManager();
    std::vector<double> millis;
    {
        PinnedThread pinned(placement.engineCpu);
        QuietStdout quiet;
        for (auto _ : state) {
            drain(manager->sock.get());
            int64_t start = monotonicMicros();
            if (!add(manager.get())) {
                state.SkipWithError("the device table refused a device");
                break;
            }
            std::optional<int64_t> identified =
                runUntilIdentified(manager.get(), ips, drive, start + tickPhaseMicros(millis.size()));
            if (!identified) {
                state.SkipWithError("a device was not identified within 2 s");
                break;
            }
            state.SetIterationTime(static_cast<double>(*identified - start) / 1e6);
            millis.push_back(static_cast<double>(*identified - start) / 1e3);
        }
    }
    SimReport report;
    if (!simulator.stop(&report)) {
        state.SkipWithError("the simulator did not report");
    } else if (report.violations > 0) {
        state.SkipWithError(("the simulated devices saw " + std::to_string(report.violations) +
                             " protocol violations, the latest: " + report.lastViolation)
                                .c_str());
    }
    state.counters["median_ms"] = percentile(millis, 0.5);
    state.counters["p90_ms"] = percentile(millis, 0.9);
    if (!millis.empty()) state.counters["device_cpu_ms"] = report.cpuSeconds * 1e3 / static_cast<double>(millis.size());
    state.SetLabel(placement.engineCpu < 0 ? "device=fork cpus=shared"
                                           : "device=fork engine_cpu=" + std::to_string(placement.engineCpu) +
                                                 " device_cpu=" + std::to_string(placement.deviceCpu));
}

void BM_IdentifyBlankDevice(benchmark::State& state, Drive drive) {
    const uint32_t ip = loopbackHost(2);
    timeIdentification(state, std::span(&ip, 1), drive, [ip](UmpManager* manager) { return addUmpTarget(manager, ip) != 0; });
}
BENCHMARK_CAPTURE(BM_IdentifyBlankDevice, ticks, Drive::Ticks)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdentifyBlankDevice, poll_after_datagram, Drive::PollAfterDatagram)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IdentifyEightBlankDevices(benchmark::State& state, Drive drive) {
    std::vector<uint32_t> ips;
    for (uint8_t last = 2; last <= 9; ++last) ips.push_back(loopbackHost(last));
    timeIdentification(state, ips, drive, [&ips](UmpManager* manager) {
        clearUmpClients(manager);
        return std::all_of(ips.begin(), ips.end(),
                           [manager](uint32_t ip) { return addUmpClient(manager, ip, UCS_INIT) != 0; });
    });
}
BENCHMARK_CAPTURE(BM_IdentifyEightBlankDevices, ticks, Drive::Ticks)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdentifyEightBlankDevices, poll_after_datagram, Drive::PollAfterDatagram)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
