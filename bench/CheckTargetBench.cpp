// radado_bench_discovery: `check target` against the protocol it runs, on a
// veth LAN between a station namespace and a device namespace.
//
//   check target      "S1 check target" sent to the engine's UI port from
//                     the station, until "S1 OK <address>"; a new engine per
//                     run (and, for comparison, one engine asked again and
//                     again)
//   floor             the engine-style mDNS query and the device's answer,
//                     plus a session from a fresh client driven without
//                     ticks: the engine's device code in-process, polled
//                     right after every datagram, from the handshake to the
//                     device identified
//   session on ticks  the same session driven as the engine drives it, on
//                     its 10 ms ticks: how much of the gap the ticks explain
//
// One announcing simulated device (radado-sim-dut). Each series starts with
// one run that is not counted: it fills the neighbour caches and, in-process,
// wolfCrypt's first-use state. Needs root for the namespaces:
//
//   tools/in-private-net.sh build/bench/radado_bench_discovery [--runs N]
//
// Exit status 0 when every figure was measured, 1 when one was not, 2 when
// namespaces cannot be made here.

#include <wolfssl/options.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/UmpManager.h"
#include "discovery/MdnsTool.h"
#include "e2e/Netns.h"
#include "runner/SearchRunner.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kDeviceName[] = "VR-1A2B";
constexpr uint16_t kUiPort = 6062;
// The device multicasts the same answer at most once a second; a query
// inside that second would go unanswered and the engine would wait a round.
constexpr auto kQueryGap = 1300ms;
constexpr auto kCheckTimeout = 30s;
constexpr auto kFloorTimeout = 2s;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

struct Summary {
    double median = 0;
    double p90 = 0;
    double min = 0;
    double max = 0;
    std::size_t runs = 0;
};

// Median: the mean of the two middle values for an even count; p90: the
// nearest rank.
Summary summarize(std::vector<double> values) {
    Summary s;
    s.runs = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
    s.p90 = values[std::max<std::size_t>(rank, 1) - 1];
    s.min = values.front();
    s.max = values.back();
    return s;
}

// The engine code logs every step to standard output; during a floor run
// that would be time the floor does not include.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            close(devNull);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

class QueryPacer {
public:
    void waitTurn() const {
        if (last_) std::this_thread::sleep_until(*last_ + kQueryGap);
    }
    void queried() { last_ = Clock::now(); }

private:
    std::optional<Clock::time_point> last_;
};

uint32_t ipOf(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return address.s_addr;
}

void drain(int fd) {
    char buffer[2048];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

struct Series {
    std::vector<double> millis;
    std::string error;
};

// Runs `run` once uncounted, then `runs` times; stops at the first failure.
Series repeat(int runs, const std::function<std::optional<double>(std::string*)>& run) {
    Series series;
    for (int i = 0; i <= runs; ++i) {
        std::optional<double> ms = run(&series.error);
        if (!ms) {
            series.error = "run " + std::to_string(i) + ": " + series.error;
            break;
        }
        if (i > 0) series.millis.push_back(*ms);
    }
    return series;
}

// --- check target through the engine ---------------------------------------

struct CheckTargetRun {
    double okMillis = 0;
    double ackMillis = 0;
};

std::optional<CheckTargetRun> timeCheckTarget(int ui, const std::string& expectedAddress, std::string* error) {
    drain(ui);
    sockaddr_in engine{};
    engine.sin_family = AF_INET;
    engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    engine.sin_port = htons(kUiPort);
    static constexpr std::string_view kRequest = "S1 check target";
    CheckTargetRun run;
    const auto start = Clock::now();
    if (sendto(ui, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr*>(&engine), sizeof engine) < 0) {
        *error = std::string("cannot send to the engine: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = start + kCheckTimeout;
    char buffer[2048];
    for (;;) {
        pollfd readable{ui, POLLIN, 0};
        int left = millisLeft(deadline);
        if (left == 0 || poll(&readable, 1, left) < 0) {
            *error = "no final reply within 30 s";
            return std::nullopt;
        }
        if (readable.revents == 0) continue;
        ssize_t n = recv(ui, buffer, sizeof buffer, 0);
        if (n < 0) continue;
        std::string_view reply(buffer, static_cast<std::size_t>(n));
        if (reply.starts_with("S1 ACK")) {
            run.ackMillis = millisSince(start);
        } else if (reply.starts_with("S1 OK ")) {
            run.okMillis = millisSince(start);
            if (reply.substr(6) != expectedAddress) {
                *error = "unexpected reply \"" + std::string(reply) + "\"";
                return std::nullopt;
            }
            return run;
        } else if (reply.starts_with("S1 ERR") || reply.starts_with("S1 NAK")) {
            *error = "the engine answered \"" + std::string(reply) + "\"";
            return std::nullopt;
        }
    }
}

struct CheckTargetFigures {
    Series ok;
    std::vector<double> ackMillis;
};

// freshEngine: a new engine process for every run; otherwise one engine for
// the whole series (each check target clears its table first).
CheckTargetFigures measureCheckTarget(const StationTestbed& bed, int runs, bool freshEngine, QueryPacer* pacer) {
    CheckTargetFigures figures;
    UniqueFd ui = bed.station().socket(AF_INET, SOCK_DGRAM);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!ui.valid() || bind(ui.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        figures.ok.error = "no UI socket in the station";
        return figures;
    }
    std::optional<Process> shared;
    auto startEngine = [&](std::optional<Process>* slot, std::string* error) {
        slot->emplace(bed.startEngine());
        if (bed.waitUntilEngineServes(**slot)) return true;
        *error = "the engine does not serve: " + (*slot)->output() + (*slot)->errors();
        return false;
    };
    if (!freshEngine && !startEngine(&shared, &figures.ok.error)) return figures;
    int counted = -1;
    figures.ok = repeat(runs, [&](std::string* error) -> std::optional<double> {
        std::optional<Process> own;
        if (freshEngine && !startEngine(&own, error)) return std::nullopt;
        pacer->waitTurn();
        pacer->queried();
        std::optional<CheckTargetRun> run = timeCheckTarget(ui.get(), bed.dutAddress(0), error);
        if (!run) {
            Process& engine = freshEngine ? *own : *shared;
            *error += "; engine console: " + engine.output().substr(0, 4000);
            return std::nullopt;
        }
        if (++counted > 0) figures.ackMillis.push_back(run->ackMillis);
        return run->okMillis;
    });
    return figures;
}

// --- the floor ---------------------------------------------------------------

// A socket as the engine's search opens one: bound to 0.0.0.0:5353, in the
// mDNS group on the station's interface, multicast TTL 1 and loopback on.
UniqueFd openSearchSocket(const Netns& station, const std::string& localAddress) {
    std::optional<int> fd = station.within([&] {
        UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        unsigned char ttl = 1;
        unsigned char loop = 1;
        in_addr interface{};
        inet_pton(AF_INET, localAddress.c_str(), &interface);
        ip_mreq membership{};
        inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
        membership.imr_interface = interface;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(kMdnsPort);
        if (!s.valid() || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
            setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
            setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
            bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return -1;
        return s.release();
    });
    return UniqueFd(fd.value_or(-1));
}

// From sending the query to the device's answer naming it; the station's own
// query comes back through multicast loopback and is skipped.
std::optional<double> timeMdnsExchange(int fd, const std::string& deviceAddress, std::string* error) {
    uint8_t query[kMdnsBufferSize];
    std::size_t length = buildMdnsQuery(query, kSearchServiceName, false);
    if (length == 0) {
        *error = "cannot build the query";
        return std::nullopt;
    }
    drain(fd);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    group.sin_port = htons(kMdnsPort);
    const std::string expected = std::string(kDeviceName) + "." + kSearchServiceName;
    uint8_t buffer[kMdnsBufferSize];
    MdnsFoundDevice found{};
    QuietStdout quiet;
    const auto start = Clock::now();
    ssize_t sent = sendto(fd, query, length, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    if (sent != static_cast<ssize_t>(length)) {
        *error = std::string("cannot send the query: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = start + kFloorTimeout;
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        int left = millisLeft(deadline);
        if (left == 0 || poll(&readable, 1, left) < 0) {
            *error = "no answer within 2 s";
            return std::nullopt;
        }
        if (readable.revents == 0) continue;
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n <= 0) continue;
        parseMdnsReply(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), sender, 0, kSearchServiceName,
                       &found);
        if (found.ptr == expected && found.ip == deviceAddress) return millisSince(start);
    }
}

struct ManagerDeleter {
    void operator()(UmpManager* manager) const {
        for (UmpClient& client : manager->clients) freeSessionKeys(&client.keys);
        delete manager;
    }
};
using ManagerPtr = std::unique_ptr<UmpManager, ManagerDeleter>;

// How the device session is driven: as fast as the protocol allows, or as
// the engine drives it during `check target`.
enum class Drive {
    // Handshake sent at once, the table polled right after every datagram.
    AfterEachDatagram,
    // The table polled only on 10 ms ticks, and readiness seen only on a
    // tick (the engine checks its runner before it polls the table). The
    // device is added just after a tick: the engine adds it on the mDNS
    // answer, which comes about a millisecond at most after the query it
    // sent on a tick.
    OnTicks,
};

constexpr auto kTick = 10ms;

// From the handshake to the device identified (its reply to the second
// property read), with a new table and socket in the station.
std::optional<double> timeSession(const Netns& station, uint32_t deviceIp, Drive drive, int* datagrams,
                                  std::string* error) {
    ManagerPtr manager(new UmpManager());
    {
        QuietStdout quiet;
        station.within([&] {
            initUmpManager(manager.get(), "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }
    int fd = manager->sock.get();
    if (fd < 0) {
        *error = "no device socket in the station";
        return std::nullopt;
    }
    *datagrams = 0;
    QuietStdout quiet;
    const auto start = Clock::now();
    auto nextTick = start + kTick;
    bool added = drive == Drive::OnTicks ? addUmpClient(manager.get(), deviceIp, UCS_INIT) != 0
                                         : addUmpTarget(manager.get(), deviceIp) != 0;
    if (!added) {
        *error = "the device table refused the device";
        return std::nullopt;
    }
    const UmpClient* client = lookupUmpClient(manager.get(), deviceIp);
    const auto deadline = start + kFloorTimeout;
    for (;;) {
        if (drive == Drive::AfterEachDatagram && isClientReady(client)) return millisSince(start);
        if (Clock::now() >= deadline) {
            *error = "not identified within 2 s (status " + std::to_string(client ? client->status : -1) + ")";
            return std::nullopt;
        }
        auto until = drive == Drive::OnTicks ? std::min(deadline, nextTick) : deadline;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero()));
        timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                         static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd readable{fd, POLLIN, 0};
        if (ppoll(&readable, 1, &timeout, nullptr) < 0 && errno != EINTR) {
            *error = std::string("poll: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (drive == Drive::OnTicks && Clock::now() >= nextTick) {
            nextTick = Clock::now() + kTick;
            if (isClientReady(client)) return millisSince(start);
            pollUmpClients(manager.get());
        }
        if (readable.revents == 0) continue;
        processUmpPacket(manager.get());
        ++*datagrams;
        if (drive == Drive::AfterEachDatagram) pollUmpClients(manager.get());
    }
}

// --- report -------------------------------------------------------------------

bool gAllMeasured = true;

void printSeries(const char* name, const Series& series, const std::string& details = "") {
    if (!series.error.empty() || series.millis.empty()) {
        gAllMeasured = false;
        std::printf("FAIL %s error=\"%s\"\n", name, series.error.c_str());
        return;
    }
    Summary s = summarize(series.millis);
    std::printf("INFO %s median_ms=%.2f p90_ms=%.2f min_ms=%.2f max_ms=%.2f runs=%zu%s%s\n", name, s.median, s.p90,
                s.min, s.max, s.runs, details.empty() ? "" : " ", details.c_str());
    std::fflush(stdout);
}

void progress(const char* what, int runs) {
    std::printf("measuring %s (1 + %d runs) ...\n", what, runs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (std::optional<std::string> why = Netns::unavailable()) {
        std::printf("SKIP radado_bench_discovery: %s\n", why->c_str());
        return 2;
    }

    StationTestbed bed(1);
    if (!bed.ok()) {
        std::printf("FAIL testbed: %s\n", bed.error().c_str());
        return 1;
    }
    Process dut = bed.startDut(0, std::string("mdns=") + kDeviceName);
    if (dut.output().find("serving on port") == std::string::npos) {
        std::printf("FAIL simulated device: %s%s\n", dut.output().c_str(), dut.errors().c_str());
        return 1;
    }
    QueryPacer pacer;

    progress("check target, a new engine per run", runs);
    CheckTargetFigures fresh = measureCheckTarget(bed, runs, true, &pacer);
    progress("check target, one engine for all runs", runs);
    CheckTargetFigures reused = measureCheckTarget(bed, runs, false, &pacer);

    progress("the mDNS exchange", runs);
    Series mdns;
    UniqueFd search = openSearchSocket(bed.station(), bed.stationAddress(0));
    if (!search.valid()) {
        mdns.error = "cannot open a search socket in the station";
    } else {
        mdns = repeat(runs, [&](std::string* error) {
            pacer.waitTurn();
            pacer.queried();
            return timeMdnsExchange(search.get(), bed.dutAddress(0), error);
        });
    }
    search.reset();

    progress("a device session without ticks", runs);
    int datagrams = 0;
    Series session = repeat(runs, [&](std::string* error) {
        return timeSession(bed.station(), ipOf(bed.dutAddress(0)), Drive::AfterEachDatagram, &datagrams, error);
    });
    progress("the same session on the engine's 10 ms ticks", runs);
    int tickedDatagrams = 0;
    Series ticked = repeat(runs, [&](std::string* error) {
        return timeSession(bed.station(), ipOf(bed.dutAddress(0)), Drive::OnTicks, &tickedDatagrams, error);
    });

    const std::string console = dut.output();
    std::size_t violations = 0;
    for (std::size_t at = 0; (at = console.find("VIOLATION", at)) != std::string::npos; ++at) ++violations;

    std::printf("== radado_bench_discovery figures (station %s, device %s \"%s\" on one veth pair)\n",
                bed.stationAddress(0).c_str(), bed.dutAddress(0).c_str(), kDeviceName);
    Summary ack = summarize(fresh.ackMillis);
    printSeries("check_target_new_engine", fresh.ok, "ack_median_ms=" + std::to_string(ack.median));
    printSeries("check_target_same_engine", reused.ok);
    printSeries("floor_mdns_exchange", mdns);
    printSeries("floor_session", session, "datagrams_in=" + std::to_string(datagrams));
    printSeries("session_on_ticks", ticked, "datagrams_in=" + std::to_string(tickedDatagrams));
    if (violations > 0) {
        gAllMeasured = false;
        std::printf("FAIL the simulated device logged %zu protocol violations\n", violations);
    }

    if (gAllMeasured) {
        double floor = summarize(mdns.millis).median + summarize(session.millis).median;
        Summary newEngine = summarize(fresh.ok.millis);
        Summary sameEngine = summarize(reused.ok.millis);
        std::printf("INFO floor_ms=%.2f (median mDNS exchange + median session)\n", floor);
        std::printf("RESULT check_target_over_floor=%.2f (new engine median %.2f ms / floor %.2f ms; p90 %.2f ms)\n",
                    newEngine.median / floor, newEngine.median, floor, newEngine.p90);
        std::printf("INFO same_engine_over_floor=%.2f (median %.2f ms)\n", sameEngine.median / floor,
                    sameEngine.median);
        // The request waits half a tick on average for the round that sends the query.
        double model = 5.0 + summarize(mdns.millis).median + summarize(ticked.millis).median;
        std::printf("INFO tick_model_ms=%.2f (half a tick + median mDNS exchange + median session on ticks)\n", model);
    } else {
        std::printf("RESULT incomplete\n");
    }
    return gAllMeasured ? 0 : 1;
}
