// radctl: sends one command to the engine's UI port, prints the replies and
// follows a started task by polling until its final reply arrives; or, as
// `radctl results`, prints the engine's results log.
//
// Exit status (kExit* in RadctlProtocol.h):
//   0  the final reply is OK
//   1  the final reply is ERR (a refusal before the ACK included)
//   2  NAK (unknown command), a usage error, or no final reply: the time-out
//      passed, or the socket failed (a message on standard error says which)

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RadctlProtocol.h"
#include "RadctlResults.h"
#include "ReplyMeanings.h"
#include "util/UniqueFd.h"

namespace {

using namespace radctl;

// Larger than any UDP payload, so no reply is ever cut.
constexpr std::size_t kReceiveBufferBytes = 65536;

std::optional<sockaddr_in> resolveEngine(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(stderr, "radctl: cannot resolve host '%s': %s\n", host.c_str(), gai_strerror(rc));
        return std::nullopt;
    }
    sockaddr_in engine{};
    std::memcpy(&engine, found->ai_addr, sizeof engine);
    freeaddrinfo(found);
    engine.sin_port = htons(port);
    return engine;
}

bool isFrom(const sockaddr_in& source, const sockaddr_in& engine) {
    return source.sin_family == AF_INET && source.sin_port == engine.sin_port &&
           source.sin_addr.s_addr == engine.sin_addr.s_addr;
}

bool sendText(int fd, const sockaddr_in& engine, const std::string& text) {
    ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&engine), sizeof engine);
    if (sent == static_cast<ssize_t>(text.size())) return true;
    std::fprintf(stderr, "radctl: cannot send to the engine: %s\n", std::strerror(errno));
    return false;
}

// One reply a line; a listing already ends with its own newline.
void printReply(std::string_view reply) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    if (reply.empty() || reply.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A reply in the system's own Chinese gets its English meaning beneath it.
void printEnglishMeaning(std::string_view reply, std::string_view session) {
    std::optional<std::string> line = englishMeaningLine(reply, session);
    if (!line) return;
    std::fprintf(stdout, "%s\n", line->c_str());
    std::fflush(stdout);
}

// Milliseconds to wait for `until`, rounded up so that a wake-up is never
// early enough to spin.
int millisUntil(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

class Client {
public:
    Client(UniqueFd socket, const sockaddr_in& engine, const Options& options)
        : socket_(std::move(socket)),
          engine_(engine),
          options_(options),
          exchange_(options.words.front() == "?"),
          buffer_(kReceiveBufferBytes) {}

    int run() {
        const Clock::time_point deadline = Clock::now() + options_.timeout;
        if (!sendText(socket_.get(), engine_, formatRequest(options_.session, options_.words))) return kExitNoReply;
        const std::string poll = options_.session + " ?";

        while (exchange_.outcome() == Outcome::Pending) {
            Clock::time_point now = Clock::now();
            if (now >= deadline) {
                std::fprintf(stderr, "radctl: no final reply from %s:%u within %g s\n", options_.host.c_str(),
                             options_.port, static_cast<double>(options_.timeout.count()) / 1000.0);
                return kExitNoReply;
            }
            std::optional<Clock::time_point> pollDue = exchange_.pollDueAt();
            if (pollDue && *pollDue <= now) {
                if (!sendText(socket_.get(), engine_, poll)) return kExitNoReply;
                exchange_.onPollSent();
                continue;
            }
            Clock::time_point wakeAt = pollDue && *pollDue < deadline ? *pollDue : deadline;
            if (!awaitReply(millisUntil(wakeAt, now))) return kExitNoReply;
        }
        return exitCodeFor(exchange_.outcome());
    }

private:
    // Waits up to `timeoutMs` for one datagram and hands it on if it is ours.
    // False only when the socket fails.
    bool awaitReply(int timeoutMs) {
        pollfd readable{socket_.get(), POLLIN, 0};
        int ready = ::poll(&readable, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) return reportFailure("wait");
        if (ready <= 0) return true;

        sockaddr_in source{};
        socklen_t sourceLen = sizeof source;
        ssize_t n = recvfrom(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&source), &sourceLen);
        if (n < 0) return errno == EINTR || errno == EAGAIN || reportFailure("receive");
        if (sourceLen != sizeof source || !isFrom(source, engine_)) return true;

        std::string_view reply(buffer_.data(), static_cast<std::size_t>(n));
        std::optional<ReplyKind> kind = classifyReply(reply, options_.session);
        if (kind && exchange_.onReply(*kind, Clock::now())) {
            printReply(reply);
            printEnglishMeaning(reply, options_.session);
        }
        return true;
    }

    static bool reportFailure(const char* what) {
        std::fprintf(stderr, "radctl: cannot %s on the socket: %s\n", what, std::strerror(errno));
        return false;
    }

    UniqueFd socket_;
    sockaddr_in engine_;
    const Options& options_;
    Exchange exchange_;
    std::vector<char> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string error;
    if (!args.empty() && args.front() == "results") {
        std::optional<ResultsOptions> results =
            parseResultsCommandLine(std::span<const std::string_view>(args).subspan(1), error);
        if (!results) {
            std::fprintf(stderr, "radctl: %s\n%s", error.c_str(), kUsage);
            return kExitUsage;
        }
        return printResults(*results, stdout, stderr);
    }
    std::optional<Options> options = parseCommandLine(args, error);
    if (!options) {
        std::fprintf(stderr, "radctl: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }

    std::optional<sockaddr_in> engine = resolveEngine(options->host, options->port);
    if (!engine) return kExitUsage;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        std::fprintf(stderr, "radctl: cannot open a UDP socket: %s\n", std::strerror(errno));
        return kExitNoReply;
    }
    return Client(std::move(socket), *engine, *options).run();
}
