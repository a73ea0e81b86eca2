#pragma once
// Loopback sockets, clocks and the engine process for the benchmarks.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/UniqueFd.h"

sockaddr_in loopbackAddr(uint16_t port);
// A UDP socket bound to 127.0.0.1 on a free port.
UniqueFd loopbackUdpSocket();
uint16_t localPort(int fd);
// Receive time-out for blocking reads.
void setRecvTimeout(int fd, int millis);

double medianOf(std::vector<double> values);

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus();
// Binds a process (0: the calling thread) to one CPU.
void pinToCpu(pid_t pid, int cpu);

// Sends the console (standard output) to /dev/null for the guard's life:
// the engine code logs every request there.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// The engine binary run as a child process with the sample configuration;
// killed when the record goes.
class EngineProcess {
public:
    EngineProcess() = default;
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Starts the engine and waits until it answers "S version" on the UI
    // port. Returns false, with a reason, when it does not.
    bool start(std::string* reason);
    void stop();
    pid_t pid() const { return pid_; }

    // utime + stime in seconds, from /proc/<pid>/stat.
    double cpuSeconds() const;
    // VmHWM from /proc/<pid>/status, in KiB; -1 when unreadable.
    long peakRssKiB() const;

private:
    pid_t pid_ = -1;
};

inline constexpr uint16_t kEngineUiPort = 6062;
