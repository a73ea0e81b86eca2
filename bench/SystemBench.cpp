/*
 * Measures the engine from outside and the service loop from inside. measureEngine starts the
 * engine process, charges its CPU time over an idle sleep, then times "S version" round trips to
 * its UI port and to two forked echo servers, all pinned to the same server CPU, and finally reads
 * peak RSS. measureTickCadence builds a ProxyServer in this process, binds it to a kernel-chosen
 * loopback port and drives serveProxyPass for a fixed time, counting tickCount first idle and then
 * while a thread polls it at a steady rate. Round-trip figures are medians over interleaved
 * blocks, after a discarded warm-up.
 */
#include "SystemBench.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "config/FabConfig.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A UDP echo server in a child process, as the baseline for the engine's
// round trip; with `ackFirst` it sends "S ACK" before each echo.
class EchoProcess {
public:
    // The socket is created before fork, so parent and child share it and the parent already knows
    // the port. The parent returns at once; the child pins itself to `cpu` and loops forever, so
    // it never leaves this constructor and only ends when the parent's destructor kills it.
    EchoProcess(int cpu, bool ackFirst) : socket_(loopbackUdpSocket()) {
        port_ = localPort(socket_.get());
        pid_ = fork();
        if (pid_ != 0) return;
        pinToCpu(0, cpu);
        char buf[2048];
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ssize_t n = recvfrom(socket_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            // Errors and empty datagrams are skipped, so an empty request gets no echo.
            if (n <= 0) continue;
            if (ackFirst) sendto(socket_.get(), "S ACK", 5, 0, reinterpret_cast<sockaddr*>(&peer), len);
            sendto(socket_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
        }
    }
    // Only the parent holds a positive pid; after a failed fork pid_ is -1 and nothing is killed.
    // waitpid reaps the child so no zombie remains.
    ~EchoProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

private:
    UniqueFd socket_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Sends `request` `count` times, each after the previous answer, and
// records the time until a datagram beginning with `endPrefix` arrives.
void timeRoundTrips(uint16_t port, std::string_view request, std::string_view endPrefix, int count,
                    std::vector<double>* samples, int* lost) {
    UniqueFd client = loopbackUdpSocket();
    sockaddr_in target = loopbackAddr(port);
    // Connecting the UDP socket lets send and recv omit the address and makes recv accept only
    // datagrams from that port.
    connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
    setRecvTimeout(client.get(), 1000);
    char buf[2048];
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        send(client.get(), request.data(), request.size(), 0);
        bool answered = false;
        // Replies that do not start with endPrefix, such as the "S ACK" of the two-reply echo, are
        // read and skipped, so the time runs until the final reply; a recv that fails or times out
        // ends the wait.
        for (ssize_t n; (n = recv(client.get(), buf, sizeof buf, 0)) >= 0;) {
            if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with(endPrefix)) {
                answered = true;
                break;
            }
        }
        // A lost request adds no sample, so samples can end up shorter than count.
        if (!answered) {
            ++*lost;
            continue;
        }
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Where the client and the server run changes a loopback round trip as
// much as the server's own work does, so every server gets the same CPU.
RoundTripFigures measureRoundTrips(const EngineProcess& engine, int serverCpu, int clientCpu, int count) {
    // pinToCpu(0, …) changes this process's own mask, so the original mask is saved here and
    // restored after the measurements.
    cpu_set_t ownCpus;
    sched_getaffinity(0, sizeof ownCpus, &ownCpus);
    pinToCpu(engine.pid(), serverCpu);
    pinToCpu(0, clientCpu);
    // Both echoes pin their child to serverCpu, the CPU the engine was just pinned to, so all
    // three servers compete for the client's attention on equal terms.
    EchoProcess echo(serverCpu, false);
    EchoProcess twoReplyEcho(serverCpu, true);

    struct Side {
        uint16_t port;
        std::string_view endPrefix;
        std::vector<double> samples;
    };
    // The engine's final reply starts with "S OK "; the echoes return the request itself, so their
    // final reply is "S version" (the two-reply echo sends "S ACK" before it).
    Side sides[] = {{kEngineUiPort, "S OK ", {}}, {echo.port(), "S version", {}}, {twoReplyEcho.port(), "S version", {}}};
    RoundTripFigures figures;
    // Warm-up: 200 round trips per side whose samples are cleared and whose losses are reset just
    // below.
    for (Side& side : sides) timeRoundTrips(side.port, "S version", side.endPrefix, 200, &side.samples, &figures.lost);
    figures.lost = 0;
    // Interleaved blocks, so that drift in machine load hits every side alike.
    constexpr int kBlock = 1000;
    for (Side& side : sides) side.samples.clear();
    // count 10000 gives ten rounds of 1000 per side; count 2500 gives blocks of 1000, 1000 and
    // 500.
    for (int done = 0; done < count; done += kBlock) {
        int block = std::min(kBlock, count - done);
        for (Side& side : sides) timeRoundTrips(side.port, "S version", side.endPrefix, block, &side.samples, &figures.lost);
    }
    sched_setaffinity(0, sizeof ownCpus, &ownCpus);

    figures.engine = medianOf(sides[0].samples);
    figures.echo = medianOf(sides[1].samples);
    figures.twoReplyEcho = medianOf(sides[2].samples);
    // The sample count reported is the engine side's only.
    figures.samples = static_cast<int>(sides[0].samples.size());
    return figures;
}

}  // namespace

// Returns false with the reason from EngineProcess::start when the engine cannot start; the engine
// lives only for this call.
bool measureEngine(int roundTrips, double idleSeconds, EngineFigures* figures, std::string* reason) {
    EngineProcess engine;
    if (!engine.start(reason)) return false;

    double cpuBefore = engine.cpuSeconds();
    auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - idleStart).count();
    // A fraction of one core: 0.05 s of CPU over 10 s of sleep gives 0.005.
    figures->idleCpuFraction = (engine.cpuSeconds() - cpuBefore) / elapsed;

    std::vector<int> cpus = allowedCpus();
    // An empty CPU list falls back to CPU 0, which also leaves no cross-CPU case.
    if (cpus.empty()) cpus.push_back(0);
    // Client and server share the last allowed CPU; the cross-CPU case keeps the server there and
    // moves the client to the first one.
    figures->sameCpu = measureRoundTrips(engine, cpus.back(), cpus.back(), roundTrips);
    figures->hasCrossCpu = cpus.size() > 1;
    if (figures->hasCrossCpu) figures->crossCpu = measureRoundTrips(engine, cpus.back(), cpus.front(), roundTrips);

    figures->peakRssMiB = static_cast<double>(engine.peakRssKiB()) / 1024.0;
    return true;
}

namespace {

// Busy-loops on serveProxyPass until the deadline and returns ticks per wall-clock second over the
// time actually spent.
double runLoopFor(ProxyServer* server, double seconds) {
    uint64_t ticksBefore = server->tickCount;
    int64_t start = monotonicMicros();
    int64_t end = start + static_cast<int64_t>(seconds * 1e6);
    while (monotonicMicros() < end) serveProxyPass(server);
    double elapsed = static_cast<double>(monotonicMicros() - start) / 1e6;
    return static_cast<double>(server->tickCount - ticksBefore) / elapsed;
}

// Sends "L ?" to the port at a steady rate until told to stop, reading and
// dropping the answers; `sent` counts the polls.
void pollAtRate(uint16_t port, int perSecond, const std::atomic<bool>* stop, std::atomic<long>* sent) {
    UniqueFd client = loopbackUdpSocket();
    sockaddr_in target = loopbackAddr(port);
    connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
    // An interval in whole microseconds: 5000 polls per second gives 200 µs.
    const int64_t interval = 1000000 / perSecond;
    int64_t next = monotonicMicros();
    char buf[2048];
    while (!stop->load(std::memory_order_relaxed)) {
        send(client.get(), "L ?", 3, 0);
        sent->fetch_add(1, std::memory_order_relaxed);
        // Answers are drained without blocking so the receive buffer never fills.
        while (recv(client.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        }
        // The next deadline advances from the previous one, not from now, so sleep overshoot does
        // not pile up; when behind, the loop sends again without sleeping until it catches up.
        next += interval;
        int64_t wait = next - monotonicMicros();
        if (wait > 0) {
            timespec pause{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

TickFigures measureTickCadence(double seconds, int pollsPerSecond) {
    FabConfig config;
    initFabConfig(&config);
    auto server = std::make_unique<ProxyServer>();
    initProxyServer(server.get(), &config);
    sockaddr_in addr = loopbackAddr(0);
    // Binding to port 0 lets the kernel pick a free port, read back with localPort for the client
    // thread.
    bind(server->uiSocket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The first tick is due one interval from now.
    server->nextTickMicros = monotonicMicros() + kTickMicros;

    TickFigures figures;
    figures.idleTicksPerSecond = runLoopFor(server.get(), seconds);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread client(pollAtRate, localPort(server->uiSocket.get()), pollsPerSecond, &stop, &sent);
    // Let the client reach its rate before counting.
    runLoopFor(server.get(), 0.2);
    // The count is taken after the warm-up, so polls are rated over the same window as the loaded
    // ticks.
    long sentBefore = sent.load();
    int64_t start = monotonicMicros();
    figures.loadedTicksPerSecond = runLoopFor(server.get(), seconds);
    double elapsed = static_cast<double>(monotonicMicros() - start) / 1e6;
    figures.pollsPerSecond = static_cast<double>(sent.load() - sentBefore) / elapsed;
    // Stop is set before join; without it pollAtRate would never return and join would block
    // forever.
    stop = true;
    client.join();
    return figures;
}
