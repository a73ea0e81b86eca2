#pragma once
// Network namespaces for end-to-end tests that need a real LAN: a station
// and devices under test, each in a namespace of its own, joined by veth
// pairs (or by a bridge in the station's namespace). Everything is made with
// `ip` and removed again by the destructors, also when a test fails; the
// names carry the test process's id, so parallel runs never meet. Multicast
// sent here never reaches the host's interfaces.
//
//   class MyTest : public NetnsTest {};             // skips without privilege
//   TEST_F(MyTest, X) {
//       StationTestbed bed(2);                      // station + 2 device namespaces
//       ASSERT_TRUE(bed.ok()) << bed.error();
//       Process dut = bed.startDut(0, "mdns=VR-0001");
//       Process engine = bed.startEngine();
//       ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();
//       Process radctl = bed.radctl({"--timeout", "30", "check", "target"});
//       UniqueFd s = bed.station().socket(AF_INET, SOCK_DGRAM);   // lives in the station's LAN
//   }

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/Engine.h"
#include "e2e/Process.h"
#include "util/UniqueFd.h"

namespace netns_detail {

inline const std::string& ipTool() {
    static const std::string path = [] {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0) return std::string(candidate);
        return std::string("/usr/sbin/ip");
    }();
    return path;
}

// Runs `ip args...` to its end (10 s at most); true on exit status 0. The
// output and errors go to `output` when given.
inline bool ip(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv{ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process run(argv);
    if (!run.started()) {
        if (output) *output = "cannot start " + ipTool();
        return false;
    }
    std::optional<int> status = run.wait(std::chrono::seconds(10));
    if (output) *output = run.output() + run.errors();
    return status && *status == 0;
}

inline std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

inline constexpr char kPrefix[] = "radado-";
inline constexpr char kRunDir[] = "/run/netns";

// Namespaces are named radado-<role>-<pid>-<n>: those of a test process that
// no longer exists (killed before its destructors ran) are removed, with the
// programs it left running in them.
inline void removeLeftovers() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kRunDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::size_t last = name.rfind('-');
        const std::size_t pidStart = last == std::string::npos ? std::string::npos : name.rfind('-', last - 1);
        if (pidStart == std::string::npos || pidStart < sizeof kPrefix - 1) continue;
        const std::string pidText = name.substr(pidStart + 1, last - pidStart - 1);
        char* end = nullptr;
        const long pid = std::strtol(pidText.c_str(), &end, 10);
        if (pidText.empty() || *end != '\0' || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string pids;
        ip({"netns", "pids", name}, &pids);
        std::istringstream list(pids);
        for (long inside = 0; list >> inside;)
            if (inside > 0) ::kill(static_cast<pid_t>(inside), SIGKILL);
        ip({"netns", "del", name});
    }
}

}  // namespace netns_detail

// One named network namespace with its loopback up.
class Netns {
public:
    // Makes radado-<role>-<pid>-<n>; see ok() and error().
    explicit Netns(std::string_view role) {
        static std::atomic<int> counter{0};
        name_ = std::string(netns_detail::kPrefix) + std::string(role) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++);
        std::string output;
        if (!netns_detail::ip({"netns", "add", name_}, &output)) {
            error_ = "ip netns add " + name_ + ": " + output;
            return;
        }
        created_ = true;
        if (!netns_detail::ip({"-n", name_, "link", "set", "lo", "up"}, &output))
            error_ = "ip -n " + name_ + " link set lo up: " + output;
    }

    // Ends what still runs inside (only programs this test started there can
    // be inside), then removes the namespace and with it its links.
    ~Netns() {
        if (!created_) return;
        std::string pids;
        netns_detail::ip({"netns", "pids", name_}, &pids);
        std::istringstream list(pids);
        for (long pid = 0; list >> pid;)
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        std::string output;
        if (!netns_detail::ip({"netns", "del", name_}, &output))
            ADD_FAILURE() << "ip netns del " << name_ << ": " << output;
    }

    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return created_ && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Starts argv (argv[0] a path) inside: `ip netns exec NAME argv...`.
    Process spawn(const std::vector<std::string>& argv) const {
        std::vector<std::string> full{netns_detail::ipTool(), "netns", "exec", name_};
        full.insert(full.end(), argv.begin(), argv.end());
        return Process(full);
    }

    // Runs `ip args...` on this namespace (`ip -n NAME args...`).
    bool ip(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::vector<std::string> full{"-n", name_};
        full.insert(full.end(), args.begin(), args.end());
        return netns_detail::ip(full, output);
    }

    // Waits (5 s at most) until the interface reports carrier and state UP:
    // until then the kernel may still drop what is sent through it.
    bool waitUntilUp(const std::string& interface, std::string* error = nullptr) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string output;
        do {
            if (ip({"-o", "link", "show", "dev", interface}, &output) &&
                output.find("LOWER_UP") != std::string::npos && output.find(" state UP ") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        if (error) *error = interface + " in " + name_ + " did not come up: " + output;
        return false;
    }

    // Calls f on a thread that has entered this namespace and returns what f
    // returned (true for a void f), or nothing when the namespace could not
    // be entered. Sockets that f makes stay in this namespace wherever they
    // are used afterwards.
    template <typename F>
    auto within(F&& f) const {
        using R = std::invoke_result_t<F&>;
        using Result = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::optional<Result> result;
        std::thread([&] {
            UniqueFd ns(::open((std::string(netns_detail::kRunDir) + "/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
            if constexpr (std::is_void_v<R>) {
                f();
                result = true;
            } else {
                result.emplace(f());
            }
        }).join();
        return result;
    }

    // A socket made inside this namespace; invalid when that failed.
    UniqueFd socket(int domain, int type, int protocol = 0) const {
        std::optional<int> fd = within([&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); });
        return UniqueFd(fd.value_or(-1));
    }

    // Why namespaces cannot be made here (no privilege, no `ip`), or nothing
    // when they can. Tried once per process; also clears what killed test
    // processes left behind.
    static std::optional<std::string> unavailable() {
        static const std::optional<std::string> reason = []() -> std::optional<std::string> {
            if (::access(netns_detail::ipTool().c_str(), X_OK) != 0) return "no ip tool (iproute2) installed";
            netns_detail::removeLeftovers();
            Netns probe("probe");
            if (!probe.created_) return "cannot make network namespaces here: " + probe.error();
            if (!probe.error().empty()) return probe.error();
            return std::nullopt;
        }();
        return reason;
    }

private:
    std::string name_;
    std::string error_;
    bool created_ = false;
};

// A veth pair from namespace a to namespace b, both ends up. With a subnet k,
// a's end gets 10.77.k.1/24 and b's 10.77.k.2/24, and each side a route for
// 224.0.0.0/4 through its end (metric k, so several links can have one), for
// programs that send multicast without choosing an interface. Without one
// the ends get no address (for a bridge port, say).
class VethLink {
public:
    VethLink(const Netns& a, const Netns& b, std::string nameA, std::string nameB, std::optional<int> subnet)
        : a_(a), nameA_(std::move(nameA)), nameB_(std::move(nameB)) {
        std::string output;
        if (!netns_detail::ip({"link", "add", nameA_, "netns", a.name(), "type", "veth", "peer", "name", nameB_,
                               "netns", b.name()},
                              &output)) {
            error_ = "veth " + nameA_ + "/" + nameB_ + ": " + output;
            return;
        }
        created_ = true;
        std::vector<std::pair<const Netns*, std::vector<std::string>>> steps;
        if (subnet) {
            const std::string net = "10.77." + std::to_string(*subnet) + ".";
            const std::string metric = std::to_string(*subnet);
            addressA_ = net + "1";
            addressB_ = net + "2";
            steps.push_back({&a, {"addr", "add", addressA_ + "/24", "dev", nameA_}});
            steps.push_back({&b, {"addr", "add", addressB_ + "/24", "dev", nameB_}});
            steps.push_back({&a, {"link", "set", nameA_, "up"}});
            steps.push_back({&b, {"link", "set", nameB_, "up"}});
            steps.push_back({&a, {"route", "add", "224.0.0.0/4", "dev", nameA_, "metric", metric}});
            steps.push_back({&b, {"route", "add", "224.0.0.0/4", "dev", nameB_, "metric", metric}});
        } else {
            steps.push_back({&a, {"link", "set", nameA_, "up"}});
            steps.push_back({&b, {"link", "set", nameB_, "up"}});
        }
        for (const auto& [ns, args] : steps) {
            if (!ns->ip(args, &output)) {
                error_ = "ip -n " + ns->name() + " " + netns_detail::joined(args) + ": " + output;
                return;
            }
        }
        if (a.waitUntilUp(nameA_, &error_)) b.waitUntilUp(nameB_, &error_);
    }

    // Removing one end removes the pair.
    ~VethLink() {
        std::string output;
        if (created_ && !a_.ip({"link", "del", nameA_}, &output))
            ADD_FAILURE() << "ip -n " << a_.name() << " link del " << nameA_ << ": " << output;
    }

    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;

    bool ok() const { return created_ && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& nameA() const { return nameA_; }
    const std::string& nameB() const { return nameB_; }
    const std::string& addressA() const { return addressA_; }  // empty without a subnet
    const std::string& addressB() const { return addressB_; }

private:
    const Netns& a_;
    std::string nameA_;
    std::string nameB_;
    std::string addressA_;
    std::string addressB_;
    std::string error_;
    bool created_ = false;
};

// A bridge "lan0" in a namespace with an address (e.g. "10.77.0.1/24"), up,
// with multicast snooping off so that every port sees every group, and the
// namespace's multicast route through it.
class Bridge {
public:
    Bridge(const Netns& ns, const std::string& addressWithPrefix) : ns_(ns) {
        std::string output;
        if (!ns.ip({"link", "add", kName, "type", "bridge", "mcast_snooping", "0"}, &output)) {
            error_ = "bridge in " + ns.name() + ": " + output;
            return;
        }
        created_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"addr", "add", addressWithPrefix, "dev", kName},
            {"link", "set", kName, "up"},
            {"route", "add", "224.0.0.0/4", "dev", kName},
        };
        for (const auto& args : steps) {
            if (!ns.ip(args, &output)) {
                error_ = "ip -n " + ns.name() + " " + netns_detail::joined(args) + ": " + output;
                return;
            }
        }
    }

    ~Bridge() {
        std::string output;
        if (created_ && !ns_.ip({"link", "del", kName}, &output))
            ADD_FAILURE() << "ip -n " << ns_.name() << " link del " << kName << ": " << output;
    }

    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Makes `port` (an interface in the bridge's namespace) a port of it.
    bool attach(const std::string& port, std::string* error) const {
        std::string output;
        if (ns_.ip({"link", "set", port, "master", kName}, &output)) return true;
        if (error) *error = "ip -n " + ns_.name() + " link set " + port + " master " + kName + ": " + output;
        return false;
    }

    bool ok() const { return created_ && error_.empty(); }
    const std::string& error() const { return error_; }
    static constexpr char kName[] = "lan0";

private:
    const Netns& ns_;
    std::string error_;
    bool created_ = false;
};

// A station and n devices under test, each in a namespace of its own.
//  - kLinkPerDut: device k (from 0) has its own veth pair to the station:
//    station 10.77.<k+1>.1 on "dut<k>", the device 10.77.<k+1>.2 on "eth0".
//    The station has n LAN interfaces, as with one NIC per fixture.
//  - kSharedLan: every device's veth ends on the bridge "lan0" in the
//    station's namespace: station 10.77.0.1, device k 10.77.0.<k+2> on
//    "eth0". One station interface, all devices on one LAN.
class StationTestbed {
public:
    enum class Topology { kLinkPerDut, kSharedLan };

    explicit StationTestbed(int duts, Topology topology = Topology::kLinkPerDut) {
        error_ = setUp(duts, topology);
    }

    // Links go before the namespaces they join.
    ~StationTestbed() {
        links_.clear();
        bridge_.reset();
        duts_.clear();
        station_.reset();
    }

    StationTestbed(const StationTestbed&) = delete;
    StationTestbed& operator=(const StationTestbed&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int size() const { return static_cast<int>(duts_.size()); }

    const Netns& station() const { return *station_; }
    const Netns& dut(int k) const { return *duts_.at(static_cast<std::size_t>(k)); }
    // The station's address on device k's LAN, and device k's address.
    const std::string& stationAddress(int k) const { return stationAddresses_.at(static_cast<std::size_t>(k)); }
    const std::string& dutAddress(int k) const { return dutAddresses_.at(static_cast<std::size_t>(k)); }

    // radado-sim-dut serving device k on its address with the --dut options
    // given ("mdns=VR-0001:registered=VR-DEV-1"), inside its namespace; waits
    // (up to 5 s) until it has said that it serves.
    Process startDut(int k, const std::string& options = "") const {
        std::string dutArgument = dutAddress(k);
        if (!options.empty()) dutArgument += ":" + options;
        Process dut = this->dut(k).spawn({RADADO_SIM_DUT_BIN, "--dut", dutArgument});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (dut.running() && dut.output().find("serving on port") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return dut;
    }

    // The engine in the station's namespace (on the sample configuration, or
    // on the arguments given); its UI port is the station's loopback.
    Process startEngine(std::vector<std::string> args = {RADADO_SOURCE_DIR "/cfg/fab.cfg"}) const {
        args.insert(args.begin(), RADADO_ENGINE_BIN);
        return station_->spawn(args);
    }

    // True once the engine answers a poll on the station's UI port.
    bool waitUntilEngineServes(Process& engine) const {
        return station_->within([&] { return waitUntilServing(engine); }).value_or(false);
    }

    // radctl with the arguments given, in the station's namespace.
    Process radctl(std::vector<std::string> args) const {
        args.insert(args.begin(), RADADO_RADCTL_BIN);
        return station_->spawn(args);
    }

private:
    // The reason when something could not be made; empty when all is ready.
    std::string setUp(int duts, Topology topology) {
        station_ = std::make_unique<Netns>("station");
        if (!station_->ok()) return station_->error();
        if (topology == Topology::kSharedLan) {
            bridge_ = std::make_unique<Bridge>(*station_, "10.77.0.1/24");
            if (!bridge_->ok()) return bridge_->error();
        }
        for (int k = 0; k < duts; ++k) {
            duts_.push_back(std::make_unique<Netns>("dut"));
            const Netns& dut = *duts_.back();
            if (!dut.ok()) return dut.error();
            const std::string port = "dut" + std::to_string(k);
            if (topology == Topology::kLinkPerDut) {
                links_.push_back(std::make_unique<VethLink>(*station_, dut, port, "eth0", k + 1));
                if (!links_.back()->ok()) return links_.back()->error();
                stationAddresses_.push_back(links_.back()->addressA());
                dutAddresses_.push_back(links_.back()->addressB());
                continue;
            }
            links_.push_back(std::make_unique<VethLink>(*station_, dut, port, "eth0", std::nullopt));
            if (!links_.back()->ok()) return links_.back()->error();
            std::string error;
            if (!bridge_->attach(port, &error) || !station_->waitUntilUp(Bridge::kName, &error)) return error;
            const std::string address = "10.77.0." + std::to_string(k + 2);
            std::string output;
            if (!dut.ip({"addr", "add", address + "/24", "dev", "eth0"}, &output) ||
                !dut.ip({"route", "add", "224.0.0.0/4", "dev", "eth0"}, &output))
                return "address or route on " + dut.name() + ": " + output;
            stationAddresses_.push_back("10.77.0.1");
            dutAddresses_.push_back(address);
        }
        return "";
    }

    std::unique_ptr<Netns> station_;
    std::unique_ptr<Bridge> bridge_;
    std::vector<std::unique_ptr<Netns>> duts_;
    std::vector<std::unique_ptr<VethLink>> links_;
    std::vector<std::string> stationAddresses_;
    std::vector<std::string> dutAddresses_;
    std::string error_;
};

// Base of tests that need namespaces: skips them, with the reason, where
// namespaces cannot be made (no root, no iproute2).
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::optional<std::string> why = Netns::unavailable()) GTEST_SKIP() << *why;
    }
};
