// radctl: sends one command to the engine's UI port, prints the replies and
// follows a started task by polling until its final reply arrives; or, as
// `radctl results`, prints the engine's results log; or, as `radctl duts`,
// the log of device passes with their yield; or, as `radctl help`,
// explains the engine's commands without asking it.
//
// Exit status (kExit* in RadctlProtocol.h):
//   0    the final reply is OK, or the ACK of a command that ends there
//   1    the final reply is ERR (a refusal before the ACK included)
//   2    NAK (unknown command), a usage error, or no final reply: no engine
//        answered, the time-out passed, or the socket failed (a message on
//        standard error says which)
//   130  stopped by Ctrl-C

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RadctlDuts.h"
#include "RadctlEngineLink.h"
#include "RadctlHelp.h"
#include "RadctlPlanRun.h"
#include "RadctlProgress.h"
#include "RadctlProtocol.h"
#include "RadctlResults.h"
#include "ReplyMeanings.h"
#include "util/TimeUtil.h"
#include "util/UniqueFd.h"

namespace {

using namespace radctl;

// Larger than any UDP payload, so no reply is ever cut.
constexpr std::size_t kReceiveBufferBytes = 65536;

// Ctrl-C is counted by the handler and acted on in the loop. SIGINT stays
// blocked except while radctl waits in ppoll, so a press is never lost
// between a check and the wait.
volatile std::sig_atomic_t g_ctrlCPressed = 0;
sigset_t g_waitMask;

void onCtrlCSignal(int) {
    if (g_ctrlCPressed < 2) g_ctrlCPressed = g_ctrlCPressed + 1;
}

void onSigint(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void catchCtrlC() {
    onSigint(onCtrlCSignal);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
}

int ctrlCPressed() { return g_ctrlCPressed; }

// A plan run: the first Ctrl-C stops the pass at its running step (which is
// interrupted and recorded), a second one ends radctl at once.
void onPlanCtrlCSignal(int) {
    if (g_ctrlCPressed != 0) _exit(kExitInterrupted);
    g_ctrlCPressed = 1;
}

int waitReadable(pollfd& readable, int timeoutMs) {
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    return ::ppoll(&readable, 1, &timeout, &g_waitMask);
}

bool isFrom(const sockaddr_in& source, const sockaddr_in& engine) {
    return source.sin_family == AF_INET && source.sin_port == engine.sin_port &&
           source.sin_addr.s_addr == engine.sin_addr.s_addr;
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

Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) { return b && *b < a ? *b : a; }

class Client {
public:
    Client(UniqueFd socket, const sockaddr_in& engine, const Options& options, bool terminal)
        : socket_(std::move(socket)),
          engine_(engine),
          options_(options),
          request_(formatRequest(options.session, options.words)),
          ending_(endingOf(options.words)),
          exchange_(options.words.front() == "?", ending_),
          progress_(stdout, terminal, request_, Clock::now()),
          buffer_(kReceiveBufferBytes) {}

    int run() {
        const Clock::time_point sentAt = Clock::now();
        const Clock::time_point deadline = sentAt + options_.timeout;
        const Clock::time_point answerDue = sentAt + std::min<Clock::duration>(kAnswerWait, options_.timeout);
        if (!sendText(request_)) return kExitNoReply;
        const std::string poll = options_.session + " ?";

        while (exchange_.outcome() == Outcome::Pending) {
            Clock::time_point now = Clock::now();
            if (int code = onCtrlC(now); code >= 0) return code;
            if (interruptDue_ && now >= *interruptDue_) {
                progress_.clearStatus();
                std::fprintf(stderr, "radctl: no answer to the interrupt within %lld s\n",
                             static_cast<long long>(std::chrono::seconds(kInterruptWait).count()));
                return kExitInterrupted;
            }
            if (!exchange_.answered()) {
                if (ending_ == Ending::Nothing && now >= sentAt + kNoReplyGrace) {
                    std::fprintf(stderr, "radctl: %s has no reply; its result is on the engine's console\n",
                                 options_.words.front().c_str());
                    return kExitOk;
                }
                if (now >= answerDue) return noEngine();
            }
            if (now >= deadline) {
                progress_.clearStatus();
                std::fprintf(stderr, "radctl: no final reply from %s:%u within %g s\n", options_.host.c_str(),
                             options_.port, static_cast<double>(options_.timeout.count()) / 1000.0);
                return kExitNoReply;
            }
            std::optional<Clock::time_point> pollDue = exchange_.pollDueAt();
            if (pollDue && *pollDue <= now) {
                if (!sendText(poll)) return failure();
                exchange_.onPollSent();
                continue;
            }
            std::optional<Clock::time_point> redrawDue = progress_.redrawDueAt();
            if (redrawDue && *redrawDue <= now) {
                progress_.redraw(now);
                continue;
            }
            Clock::time_point wakeAt = earliest(deadline, pollDue);
            wakeAt = earliest(wakeAt, redrawDue);
            wakeAt = earliest(wakeAt, interruptDue_);
            if (!exchange_.answered()) {
                wakeAt = earliest(wakeAt, ending_ == Ending::Nothing ? sentAt + kNoReplyGrace : answerDue);
            }
            if (!awaitReply(millisUntil(wakeAt, now))) return failure();
        }
        progress_.clearStatus();
        return interruptDue_ ? kExitInterrupted : exitCodeFor(exchange_.outcome());
    }

private:
    // Ctrl-C: the first one interrupts our own running task and waits for its
    // end; before the task is known to run, or the second time, radctl ends at
    // once. Returns the exit code when radctl is to end, else -1.
    int onCtrlC(Clock::time_point now) {
        int pressed = ctrlCPressed();
        if (pressed == 0 || (pressed == 1 && interruptDue_)) return -1;
        progress_.clearStatus();
        if (pressed == 1 && exchange_.taskRunning()) {
            std::fprintf(stderr, "radctl: interrupting %s...\n", joinWords(options_.words).c_str());
            if (!sendText(options_.session + " interrupt")) return failure();
            interruptDue_ = now + kInterruptWait;
            return -1;
        }
        std::fprintf(stderr, "radctl: stopped\n");
        return kExitInterrupted;
    }

    // Waits up to `timeoutMs` for one datagram and hands it on if it is ours.
    // False only when the socket fails.
    bool awaitReply(int timeoutMs) {
        pollfd readable{socket_.get(), POLLIN, 0};
        if (waitReadable(readable, timeoutMs) < 0) return errno == EINTR;
        if ((readable.revents & (POLLIN | POLLERR)) == 0) return true;

        sockaddr_in source{};
        socklen_t sourceLen = sizeof source;
        ssize_t n = recvfrom(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&source), &sourceLen);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (sourceLen != sizeof source || !isFrom(source, engine_)) return true;

        std::string_view reply(buffer_.data(), static_cast<std::size_t>(n));
        std::optional<ReplyKind> kind = classifyReply(reply, options_.session);
        Clock::time_point now = Clock::now();
        if (!kind || !exchange_.onReply(*kind, now)) return true;
        progress_.show(reply, *kind, now);
        printEnglishMeaning(reply, options_.session);
        if (*kind == ReplyKind::Err) {
            if (std::optional<std::string> hint = subwordHint(options_.words, reply, options_.session)) {
                std::fprintf(stderr, "%s\n", hint->c_str());
            }
        }
        return true;
    }

    bool sendText(const std::string& text) {
        ssize_t sent = send(socket_.get(), text.data(), text.size(), 0);
        return sent == static_cast<ssize_t>(text.size());
    }

    // The socket is connected to the engine: a port that nobody serves
    // answers with an ICMP error, which the next send or receive reports.
    int failure() {
        if (errno == ECONNREFUSED) return noEngine();
        progress_.clearStatus();
        std::fprintf(stderr, "radctl: cannot talk to the engine at %s:%u: %s\n", options_.host.c_str(), options_.port,
                     std::strerror(errno));
        return kExitNoReply;
    }

    int noEngine() {
        progress_.clearStatus();
        std::fprintf(stderr, "radctl: no engine answers at %s:%u\n", options_.host.c_str(), options_.port);
        return kExitNoReply;
    }

    UniqueFd socket_;
    sockaddr_in engine_;
    const Options& options_;
    std::string request_;
    Ending ending_;
    Exchange exchange_;
    ProgressView progress_;
    std::optional<Clock::time_point> interruptDue_;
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
    if (!args.empty() && args.front() == "duts") {
        std::optional<DutsOptions> duts = parseDutsCommandLine(std::span<const std::string_view>(args).subspan(1),
                                                               currentMSecsSinceEpoch(), error);
        if (!duts) {
            std::fprintf(stderr, "radctl: %s\n%s", error.c_str(), kUsage);
            return kExitUsage;
        }
        return printDuts(*duts, stdout, stderr);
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
    if (options->words.front() == "plan") {
        std::optional<PlanOptions> plan =
            parsePlanCommandLine(std::span<const std::string>(options->words).subspan(1), error);
        if (!plan) {
            std::fprintf(stderr, "radctl: %s\n%s", error.c_str(), kUsage);
            return kExitUsage;
        }
        onSigint(onPlanCtrlCSignal);
        return runPlanCommand(*options, *plan, stdout, stderr, &g_ctrlCPressed);
    }
    if (options->words.front() == "help") {
        return printCommandHelp(std::span<const std::string>(options->words).subspan(1), stdout, stderr);
    }

    int failureExit = kExitNoReply;
    std::optional<EngineSocket> link = connectEngine(options->host, options->port, stderr, failureExit);
    if (!link) return failureExit;
    catchCtrlC();
    return Client(std::move(link->socket), link->engine, *options, isatty(STDOUT_FILENO) == 1).run();
}
