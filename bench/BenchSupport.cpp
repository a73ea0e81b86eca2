/*
 * Shared helpers for the benchmarks: loopback UDP sockets, a median, CPU affinity, a guard that
 * discards standard output, and EngineProcess, which runs the engine binary as a child.
 * EngineProcess::start first waits for the UI port to be free. It then spawns the engine with its
 * console discarded and sends "S version" until a reply starting "S OK " arrives. cpuSeconds and
 * peakRssKiB read /proc for the stored pid. stop kills and reaps the child, and the destructor
 * calls stop again.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the engine inherits the benchmark's environment.
extern char** environ;

sockaddr_in loopbackAddr(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

UniqueFd loopbackUdpSocket() {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopbackAddr(0);
    // Port 0 lets the kernel choose a free port, which localPort reads back; a failed bind resets
    // fd, so the caller gets an invalid UniqueFd.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The result is not checked; on failure addr stays zeroed and 0 is returned.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void setRecvTimeout(int fd, int millis) {
    // Example: 1500 ms gives {1, 500000}, whole seconds and then the remainder in microseconds.
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // nth_element reorders the vector, which is why it is taken by value; for an even count this
    // picks the upper middle value, so {1,2,3,4} gives 3.
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // On failure the list is empty; otherwise CPUs are scanned in ascending order.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

void pinToCpu(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

QuietStdout::QuietStdout() {
    // Flushing first keeps text buffered before the guard on the real console.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

QuietStdout::~QuietStdout() {
    // Flushing here sends text written while quiet to /dev/null, not later to the restored
    // console.
    std::fflush(stdout);
    // If dup failed, saved_ is -1 and standard output stays on /dev/null.
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
}

namespace {

// True when nobody holds the UI port: a second engine could otherwise share
// it through SO_REUSEADDR and answer in our engine's place.
bool uiPortIsFree() {
    UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kEngineUiPort);
    // The probe binds without SO_REUSEADDR and closes when it leaves scope, so the port is free
    // again afterwards.
    return bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool answersVersion(int client) {
    sockaddr_in engine = loopbackAddr(kEngineUiPort);
    static constexpr char kRequest[] = "S version";
    // The length leaves out the terminating NUL.
    sendto(client, kRequest, sizeof kRequest - 1, 0, reinterpret_cast<sockaddr*>(&engine), sizeof engine);
    char buf[2048];
    // Other replies are skipped; the loop ends only on "S OK " or a recv error, including the
    // caller's receive time-out.
    for (;;) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n < 0) return false;
        if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with("S OK ")) return true;
    }
}

}  // namespace

EngineProcess::~EngineProcess() { stop(); }

bool EngineProcess::start(std::string* reason) {
    using namespace std::chrono;
    // Waits up to 60 s, checking every 200 ms.
    auto deadline = steady_clock::now() + seconds(60);
    while (!uiPortIsFree()) {
        if (steady_clock::now() > deadline) {
            *reason = "UDP port 6062 stays taken by another process";
            return false;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {RADADO_ENGINE_BIN, RADADO_SAMPLE_CFG, nullptr};
    int error = posix_spawn(&pid_, RADADO_ENGINE_BIN, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        pid_ = -1;
        *reason = std::string("cannot start ") + RADADO_ENGINE_BIN + ": " + std::strerror(error);
        return false;
    }

    UniqueFd client = loopbackUdpSocket();
    setRecvTimeout(client.get(), 100);
    deadline = steady_clock::now() + seconds(10);
    while (steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG checks without blocking, so an engine that died at start-up is reaped and
        // reported with its exit status.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *reason = "engine exited at start-up (status " + std::to_string(WEXITSTATUS(status)) + ")";
            return false;
        }
        if (answersVersion(client.get())) return true;
    }
    *reason = "engine does not answer on UDP port 6062";
    // Kills the silent child so it does not keep holding the port.
    stop();
    return false;
}

void EngineProcess::stop() {
    // Without this guard, kill would get 0 or -1 and signal the process group or every permitted
    // process.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

double EngineProcess::cpuSeconds() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold
    // blanks: state is field 3, utime 14, stime 15.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    // close + 2 skips ')' and the following blank, so the first token read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Example: utime 250 plus stime 50 ticks at 100 ticks a second gives 3.0 s; an unreadable file
    // gives -1.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long EngineProcess::peakRssKiB() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // The line reads like "VmHWM:   1234 kB"; stol skips the leading blanks and stops at "
        // kB".
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}
