/*
 * Opens a UDP socket connected to the engine and runs one command exchange over it. EngineLink
 * keeps that socket, the session string that prefixes every request, and one reusable receive
 * buffer. ask drains stale datagrams and sends the request, then loops: it sends polls when the
 * Exchange asks for them, redraws progress and waits for replies. The loop ends when the Exchange
 * has an outcome, the answer window or deadline passes, or the stop flag is set. Text from receive
 * points into the buffer and lasts only until the next receive.
 */
#include "RadctlEngineLink.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace radctl {

namespace {

// Larger than any UDP payload, so no reply is ever cut.
constexpr std::size_t kReceiveBufferBytes = 65536;

// Rounds up so that 0.3 ms left becomes 1 rather than 0, which would make the loop spin; capped at
// 60000, after which ask recomputes.
int millisUntil(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

std::optional<EngineSocket> connectEngine(const std::string& host, uint16_t port, std::FILE* err, int& exitCode) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::fprintf(err, "radctl: cannot resolve host '%s': %s\n", host.c_str(), gai_strerror(rc));
        // Only a host that cannot be resolved is a usage error; every later failure returns with
        // kExitNoReply.
        exitCode = kExitUsage;
        return std::nullopt;
    }
    EngineSocket link{};
    // With AF_INET hints the address found is a sockaddr_in; the port is set afterwards because
    // only the host was looked up.
    std::memcpy(&link.engine, found->ai_addr, sizeof link.engine);
    freeaddrinfo(found);
    link.engine.sin_port = htons(port);
    exitCode = kExitNoReply;
    link.socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!link.socket.valid()) {
        std::fprintf(err, "radctl: cannot open a UDP socket: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    // Connecting a UDP socket fixes its peer, so send needs no address and an ICMP refusal shows
    // up as ECONNREFUSED on a later send or receive.
    if (connect(link.socket.get(), reinterpret_cast<const sockaddr*>(&link.engine), sizeof link.engine) != 0) {
        std::fprintf(err, "radctl: cannot reach %s:%u: %s\n", host.c_str(), port, std::strerror(errno));
        return std::nullopt;
    }
    return link;
}

EngineLink::EngineLink(EngineSocket socket, std::string session)
    : socket_(std::move(socket)), session_(std::move(session)), buffer_(kReceiveBufferBytes, '\0') {}

bool EngineLink::send(const std::string& text) {
    return ::send(socket_.socket.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool EngineLink::receive(int timeoutMs, std::string_view& text) {
    text = {};
    pollfd readable{socket_.socket.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, timeoutMs);
    // An interrupted poll is no socket failure: true with empty text, and the caller simply waits
    // again.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    // The socket is connected: only the engine's datagrams come in.
    ssize_t n = recv(socket_.socket.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    text = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    return true;
}

void EngineLink::drain() {
    std::string_view stale;
    // Reads without waiting until nothing is left, a read fails, or 64 datagrams were dropped, so
    // a steady stream cannot hold it here.
    for (int i = 0; i < 64 && receive(0, stale) && !stale.empty(); ++i) {
    }
}

EngineAnswer EngineLink::ask(std::span<const std::string> words, Clock::duration timeout, ProgressView* progress,
                             const volatile std::sig_atomic_t* stop) {
    EngineAnswer answer;
    Exchange exchange(false, endingOf(words));
    const Clock::time_point sentAt = Clock::now();
    const Clock::time_point deadline = sentAt + timeout;
    // If no reply has been taken by answerDue, at most kAnswerWait after sending and never past
    // the deadline, the engine counts as absent.
    const Clock::time_point answerDue = sentAt + std::min<Clock::duration>(kAnswerWait, timeout);
    const std::string poll = session_ + " ?";
    auto failed = [&]() {
        // errno of the failed send or receive decides: ECONNREFUSED means nothing listens on the
        // engine's port.
        answer.end = errno == ECONNREFUSED ? EngineAnswer::End::NoEngine : EngineAnswer::End::Failed;
        answer.error = errno;
        return answer;
    };
    if (stop != nullptr && *stop != 0) {
        answer.end = EngineAnswer::End::Stopped;
        return answer;
    }
    drain();
    if (!send(formatRequest(session_, words))) return failed();
    while (exchange.outcome() == Outcome::Pending) {
        if (stop != nullptr && *stop != 0) {
            if (progress != nullptr) progress->clearStatus();
            answer.end = EngineAnswer::End::Stopped;
            return answer;
        }
        // Each turn checks stop, the missing first answer, the deadline, a due poll and a due
        // redraw in that order; a poll or redraw restarts the turn before any wait.
        Clock::time_point now = Clock::now();
        if (!exchange.answered() && now >= answerDue) {
            answer.end = EngineAnswer::End::NoEngine;
            return answer;
        }
        if (now >= deadline) {
            answer.end = EngineAnswer::End::TimedOut;
            return answer;
        }
        std::optional<Clock::time_point> pollDue = exchange.pollDueAt();
        if (pollDue && *pollDue <= now) {
            if (!send(poll)) return failed();
            exchange.onPollSent();
            continue;
        }
        std::optional<Clock::time_point> redrawDue = progress != nullptr ? progress->redrawDueAt() : std::nullopt;
        if (redrawDue && *redrawDue <= now) {
            progress->redraw(now);
            continue;
        }
        // Waits until the earliest moment one of those checks could change; the answer window no
        // longer counts once any reply has been accepted.
        Clock::time_point wakeAt = exchange.answered() ? deadline : std::min(deadline, answerDue);
        if (pollDue) wakeAt = std::min(wakeAt, *pollDue);
        if (redrawDue) wakeAt = std::min(wakeAt, *redrawDue);
        std::string_view reply;
        if (!receive(millisUntil(wakeAt, now), reply)) return failed();
        std::optional<ReplyKind> kind = classifyReply(reply, session_);
        if (!kind) continue;
        now = Clock::now();
        // Replies the Exchange does not accept are neither shown nor kept.
        if (!exchange.onReply(*kind, now)) continue;
        if (*kind == ReplyKind::Ack) answer.acknowledged = true;
        if (*kind == ReplyKind::Progress && progress != nullptr) progress->show(reply, *kind, now);
        if (exchange.outcome() != Outcome::Pending) answer.final = reply;
    }
    if (progress != nullptr) progress->clearStatus();
    // The answer to a poll that crossed the final reply would otherwise be
    // taken for the next command's.
    if (exchange.pollOutstanding()) {
        std::string_view late;
        (void)receive(millisUntil(Clock::now() + kAnswerWait, Clock::now()), late);
    }
    answer.end = EngineAnswer::End::Final;
    answer.outcome = exchange.outcome();
    return answer;
}

}  // namespace radctl
