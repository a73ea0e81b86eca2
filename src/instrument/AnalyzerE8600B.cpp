// The E8600B: line-terminated SCPI over a plain TCP socket. Every wait on the
// instrument (connect, send, each reply line) ends after a fixed time, and a
// line that does not arrive in time is treated like a closed connection.
// Any failed send or read closes the connection: a reply that comes after
// its time-out must never be read as the answer to a later command. For the
// same reason, whatever waits in the socket before a command is sent is
// thrown away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "instrument/Analyzer.h"
#include "instrument/AnalyzerBackend.h"
#include "util/TimeUtil.h"

namespace {

constexpr int kE8600bWaitMs = 3000;
constexpr std::size_t kCommandBufferSize = 260;

void printSystemError(const char* call) { std::printf("%s: %s\n", call, std::strerror(errno)); }

int64_t deadlineAfterMs(int ms) { return monotonicMicros() + static_cast<int64_t>(ms) * 1000; }

// Waits until fd is ready for `events` or the deadline passes (errno
// ETIMEDOUT). Error and hang-up conditions count as ready: the call that
// follows reports them.
bool waitReady(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonicMicros();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>((left + 999) / 1000));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Throws away what the instrument sent that no command waits for. A hang-up
// found here is left for the send or the read that follows to report.
void discardUnread(int fd) {
    char scrap[256];
    for (;;) {
        ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Sends the command followed by CR LF; prints the "send" error on failure.
bool sendLine(int fd, const char* command) {
    discardUnread(fd);
    char line[kCommandBufferSize];
    int length = std::snprintf(line, sizeof line, "%s\r\n", command);
    if (length < 0) length = 0;
    std::size_t total = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length)
                                                                        : sizeof line - 1;
    std::size_t sent = 0;
    int64_t deadline = deadlineAfterMs(kE8600bWaitMs);
    while (sent < total) {
        ssize_t n = ::send(fd, line + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, deadline)) continue;
        printSystemError("send");
        return false;
    }
    return true;
}

// Clears the buffer and reads until the last byte held is a line feed.
// Fails on a closed connection, an error, a full buffer without a line feed
// or when the line is not complete in time; what arrived stays terminated.
bool readLine(int fd, char* buffer, std::size_t size) {
    std::memset(buffer, 0, size);
    std::size_t held = 0;
    int64_t deadline = deadlineAfterMs(kE8600bWaitMs);
    while (held + 1 < size) {
        if (!waitReady(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, buffer + held, size - 1 - held, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        held += static_cast<std::size_t>(n);
        if (buffer[held - 1] == '\n') return true;
    }
    return false;
}

// A number the way "%lE" reads it.
bool readNumber(const char* text, double* value) {
    char* end = nullptr;
    double read = std::strtod(text, &end);
    if (end == text) return false;
    *value = read;
    return true;
}

// The text after the n-th further comma from `from`, or nullptr.
const char* afterCommas(const char* from, int n) {
    for (int i = 0; i < n && from != nullptr; ++i) {
        from = std::strchr(from, ',');
        if (from != nullptr) ++from;
    }
    return from;
}

bool connectWithin(int fd, const sockaddr_in& address, int timeoutMs) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!waitReady(fd, POLLOUT, deadlineAfterMs(timeoutMs))) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

void dropConnection(Analyzer* analyzer, int fd) {
    ::close(fd);
    initAnalyzer(analyzer);
}

}  // namespace

bool isE8600bAcpMode(const char* reply) {
    if (reply == nullptr) return false;
    const char* found = std::strstr(reply, "ACP");
    if (found == nullptr) return false;
    char next = found[3];
    return next == '\0' || next == ',' || next == ';' || static_cast<signed char>(next) <= 32;
}

int parseE8600bAcpReply(const char* reply, float loss, AcpReading* reading) {
    if (reply == nullptr) reply = "";
    const char* second = afterCommas(reply, 1);
    if (second == nullptr) {
        std::printf("un-expected output: %s\n", reply);
        return kAnalyzerReplyMissingFields;
    }
    const char* fifth = afterCommas(second, 3);
    if (fifth == nullptr) {
        std::printf("un-expected output: missing fields for 5th value: %s\n", reply);
        return kAnalyzerReplyMissingFields;
    }
    const char* seventh = afterCommas(fifth, 2);
    if (seventh == nullptr) {
        std::printf("un-expected output: missing fields for 7th value: %s\n", reply);
        return kAnalyzerReplyMissingFields;
    }
    double power = 0;
    double a = 0;
    double b = 0;
    if (!readNumber(second, &power) || !readNumber(fifth, &a) || !readNumber(seventh, &b)) {
        std::printf("un-expected output: %s\n", reply);
        return kAnalyzerReplyNotANumber;
    }
    // The E8600B gets no external-gain command, so the path loss is added here.
    reading->power = static_cast<float>(static_cast<double>(loss) + power);
    reading->low = static_cast<float>(a < b ? a : b);
    reading->high = static_cast<float>(a < b ? b : a);
    return 0;
}

int openAnalyzerE8600B(Analyzer* analyzer, const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printSystemError("socket");
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kE8600bPort);
    int parsed = address != nullptr ? inet_pton(AF_INET, address, &target.sin_addr) : 0;
    if (parsed != 1) {
        if (parsed == 0) errno = EINVAL;
        printSystemError("inet_pton");
        ::close(fd);
        return -1;
    }
    if (!connectWithin(fd, target, kE8600bWaitMs)) {
        printSystemError("connect");
        ::close(fd);
        return -1;
    }
    std::printf("Connected to E8600 %s:%d\n", address, static_cast<int>(kE8600bPort));
    analyzer->handle = fd;

    std::printf("send buf \r");
    if (!sendLine(fd, "*IDN?")) {
        dropConnection(analyzer, fd);
        return -1;
    }
    if (!readLine(fd, analyzer->reply, sizeof analyzer->reply)) {
        std::printf("Connection closed by instrument.\n");
        dropConnection(analyzer, fd);
        return -1;
    }
    std::printf("%s", analyzer->reply);
    if (std::strstr(analyzer->reply, "Deviser,") == nullptr) {
        dropConnection(analyzer, fd);
        return -1;
    }
    std::memset(analyzer->identity, 0, sizeof analyzer->identity);
    std::snprintf(analyzer->identity, sizeof analyzer->identity, "%s", kE8600bIdentity);
    ++analyzer->links;
    return fd;
}

int setAnalyzerE8600B(Analyzer* analyzer, int centreMhz) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    const int fd = analyzer->handle;
    auto readAnswer = [&] {
        if (readLine(fd, analyzer->reply, sizeof analyzer->reply)) return true;
        std::printf("Debug Connection closed by instrument.\n");
        return false;
    };
    auto fail = [&] {
        dropConnection(analyzer, fd);
        return -1;
    };

    if (!sendLine(fd, "CONFigure?")) return fail();
    std::printf("Debug send CONFigure?\r");
    if (!readAnswer()) return fail();
    std::printf("%s", analyzer->reply);

    if (!isE8600bAcpMode(analyzer->reply)) {
        std::printf("Debug is not ACP \r");
        if (!sendLine(fd, "CONFigure:ACPower")) return fail();
        pauseMillis(15);
    }

    std::printf("Debug set SENSe:FREQuency:CENTer %d MHz\r\n", centreMhz);
    char centre[101];
    std::snprintf(centre, sizeof centre, "SENSe:FREQuency:CENTer %dMHz", centreMhz);
    std::printf("%s \r\n", centre);
    if (!sendLine(fd, centre) || !readAnswer()) return fail();

    static constexpr struct {
        const char* log;
        const char* command;
    } kSteps[] = {
        {"Debug set ACPower:CARRier:BANDwidth\r", "ACPower:CARRier:BANDwidth 40MHZ"},
        {"Debug set ACPower:CARRier:COUNt\r", "ACPower:CARRier:COUNt 1"},
        {"Debug set ACPower:CARRier:RCARrier:AUTO ON\r", "ACPower:CARRier:RCARrier:AUTO ON"},
        {"Debug set ACPower:OFFSet:BANDwidth 40MHz\r", "ACPower:OFFSet:BANDwidth 40MHz"},
        {"Debug set ACPower:OFFSet:COUNt 2\r", "ACPower:OFFSet:COUNt 2"},
        {"Debug set ACPower:OFFSet:LIST 40MHz,80MHz\r", "ACPower:OFFSet:LIST 40MHz,80MHz"},
        {"Debug set SENSe:BANDwidth:RESolution 300KHz \r", "SENSe:BANDwidth:RESolution 300KHz"},
    };
    for (const auto& step : kSteps) {
        std::printf("%s", step.log);
        if (!sendLine(fd, step.command) || !readAnswer()) return fail();
    }
    return 0;
}

namespace {

int queryE8600bAcPower(Analyzer* analyzer, AcpReading* reading) {
    std::printf("  DBG: set analyzer mode to ACPower\n");
    const int fd = analyzer->handle;
    if (!sendLine(fd, "ACP?")) {
        dropConnection(analyzer, fd);
        return -1;
    }
    // A reply cut by a hang-up or a time-out may still read as numbers (the
    // last one cut short): it is never taken.
    if (!readLine(fd, analyzer->reply, sizeof analyzer->reply)) {
        std::printf("Fail to read ACPower\n");
        dropConnection(analyzer, fd);
        return -22;
    }
    return parseE8600bAcpReply(analyzer->reply, analyzer->loss, reading);
}

// The identity query proves the connection: an E8600B that restarted, or
// went away, since it was opened fails it, and the analyzer is closed.
int queryE8600bName(Analyzer* analyzer) {
    std::printf("  DBG: set analyzer mode to ACPower\n");
    const int fd = analyzer->handle;
    if (!sendLine(fd, "*IDN?")) {
        std::printf("Fail to send request of device name\n");
        dropConnection(analyzer, fd);
        return 0;
    }
    if (!readLine(fd, analyzer->reply, sizeof analyzer->reply) ||
        std::strstr(analyzer->reply, "Deviser,") == nullptr) {
        std::printf("Fail to read device name\n");
        dropConnection(analyzer, fd);
        return 0;
    }
    return 1;
}

// The socket is no liblxi link: the LXI-only operations fail as a failed
// send would, without writing to it.
int refuseLxiCommand(Analyzer*) { return -1; }

int refuseLxiReceive(Analyzer*, int) { return -1; }

void closeSocket(Analyzer* analyzer) { ::close(analyzer->handle); }

// No external-gain command: the loss is kept for the ACP reading.
int setE8600bSpectrum(Analyzer* analyzer, int centreMhz, float lossDb) {
    analyzer->centre = centreMhz;
    analyzer->loss = lossDb;
    return setAnalyzerE8600B(analyzer, centreMhz);
}

}  // namespace

const AnalyzerBackend kE8600bAnalyzerBackend = {
    refuseLxiCommand, refuseLxiReceive, closeSocket, queryE8600bName, setE8600bSpectrum, queryE8600bAcPower,
};
