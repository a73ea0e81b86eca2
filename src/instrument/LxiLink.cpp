#include "instrument/LxiLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <lxi.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr int kMaxFd = 1024;
constexpr int kMaxDevices = 256;
constexpr int kGraceMs = 200;
constexpr uint16_t kPortmapperPort = 111;

// The instrument address of each open link, by liblxi device handle (0 when
// unknown). liblxi keeps its sockets to itself and may reuse a connection
// across sessions, so the sockets are looked up when a call starts.
in_addr_t gLinkAddress[kMaxDevices];
constexpr int kMaxLinkSockets = 8;
bool gLinkTableReady = false;

// Shuts an armed link's socket down once its deadline has passed. It has to
// be a thread of its own: the RPC client blocks every signal while it waits
// for a reply, so no timer signal can reach the waiting call.
class Watchdog {
public:
    void arm(const int* fds, int count, int timeoutMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        count_ = count;
        for (int i = 0; i < count; ++i) fds_[i] = fds[i];
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        wake_.notify_one();
    }

    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = 0;
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (count_ == 0) {
                wake_.wait(lock);
            } else if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && count_ > 0 &&
                       std::chrono::steady_clock::now() >= deadline_) {
                for (int i = 0; i < count_; ++i) shutdown(fds_[i], SHUT_RDWR);
                count_ = 0;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int fds_[kMaxLinkSockets] = {};
    int count_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    bool started_ = false;
};

// Never destroyed: its thread waits on it for the life of the process, and
// destroying a condition variable with a waiter would hang the exit.
Watchdog& gWatchdog = *new Watchdog;

void prepare() {
    if (gLinkTableReady) return;
    for (in_addr_t& address : gLinkAddress) address = 0;
    // liblxi writes to the link with plain write(): on a link shut down by
    // the watchdog, or dropped by the instrument, that must fail, not kill.
    std::signal(SIGPIPE, SIG_IGN);
    gLinkTableReady = true;
}

bool isOpen(int fd);
bool isSocketTo(int fd, const in_addr& address);

// Arms the watchdog for one call on a link and disarms it when it is done.
class CallGuard {
public:
    CallGuard(int device, int timeoutMs) {
        prepare();
        in_addr instrument{device >= 0 && device < kMaxDevices ? gLinkAddress[device] : 0};
        if (instrument.s_addr == 0) return;
        int fds[kMaxLinkSockets];
        int count = 0;
        for (int fd = 0; fd < kMaxFd && count < kMaxLinkSockets; ++fd) {
            if (isOpen(fd) && isSocketTo(fd, instrument)) fds[count++] = fd;
        }
        if (count == 0) return;
        gWatchdog.arm(fds, count, timeoutMs + kGraceMs);
        armed_ = true;
    }
    ~CallGuard() {
        if (armed_) gWatchdog.disarm();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    bool armed_ = false;
};

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool isSocketTo(int fd, const in_addr& address) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return peer.sin_family == AF_INET && peer.sin_addr.s_addr == address.s_addr;
}

// Whether the instrument's portmapper takes a TCP connection within the time
// allowed. liblxi aborts the process (a double free) when it reconnects to
// an address it reached before that now refuses the connection, so an
// instrument that was switched off is never handed to it.
bool portmapperAnswers(const in_addr& address, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kPortmapperPort);
    target.sin_addr = address;
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd writable{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = poll(&writable, 1, timeoutMs) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return connected;
}

int liblxiConnect(const char* address, int timeoutMs) {
    prepare();
    in_addr instrument{};
    if (inet_pton(AF_INET, address, &instrument) == 1 && !portmapperAnswers(instrument, timeoutMs)) return -1;
    int device = lxi_connect(address, 0, nullptr, timeoutMs, VXI11);
    if (device < 0 || device >= kMaxDevices) return device;
    gLinkAddress[device] = instrument.s_addr;
    return device;
}

int liblxiSend(int device, const char* message, int length, int timeoutMs) {
    CallGuard guard(device, timeoutMs);
    return lxi_send(device, message, length, timeoutMs);
}

int liblxiReceive(int device, char* message, int length, int timeoutMs) {
    CallGuard guard(device, timeoutMs);
    return lxi_receive(device, message, length, timeoutMs);
}

void liblxiDisconnect(int device, int timeoutMs) {
    {
        CallGuard guard(device, timeoutMs);
        lxi_disconnect(device);
    }
    if (device >= 0 && device < kMaxDevices) gLinkAddress[device] = 0;
}

constexpr InstrumentTransport kLiblxiTransport{liblxiConnect, liblxiSend, liblxiReceive, liblxiDisconnect};
const InstrumentTransport* gTransport = &kLiblxiTransport;

}  // namespace

void setInstrumentTransport(const InstrumentTransport* transport) {
    gTransport = transport != nullptr ? transport : &kLiblxiTransport;
}

int boundedLxiConnect(const char* address, int timeoutMs) { return gTransport->connect(address, timeoutMs); }

int boundedLxiSend(int device, const char* message, int length, int timeoutMs) {
    return gTransport->send(device, message, length, timeoutMs);
}

int boundedLxiReceive(int device, char* message, int length, int timeoutMs) {
    return gTransport->receive(device, message, length, timeoutMs);
}

void boundedLxiDisconnect(int device, int timeoutMs) { gTransport->disconnect(device, timeoutMs); }
