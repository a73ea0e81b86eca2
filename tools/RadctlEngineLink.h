#pragma once
// A UDP socket connected to the engine's UI port, and one command followed
// to its final reply over it: what `radctl plan run` does for each step.

#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "RadctlProgress.h"
#include "RadctlProtocol.h"
#include "util/UniqueFd.h"

namespace radctl {

struct EngineSocket {
    UniqueFd socket;
    sockaddr_in engine;
};

// Resolves `host` and connects a socket to it; on failure says why on `err`
// and returns nothing, with radctl's exit status in `exitCode`.
std::optional<EngineSocket> connectEngine(const std::string& host, uint16_t port, std::FILE* err, int& exitCode);

// How one command ended.
struct EngineAnswer {
    enum class End {
        Final,     // `final` is the OK, ERR or NAK
        TimedOut,  // no final reply within the time given; the task may still run
        NoEngine,  // nothing answered
        Failed,    // the socket failed; `error` is its errno
        Stopped,   // the operator asked to stop (Ctrl-C); the task may still run
    };
    End end = End::NoEngine;
    Outcome outcome = Outcome::Pending;
    std::string final;  // the whole datagram
    bool acknowledged = false;
    int error = 0;
};

class EngineLink {
public:
    EngineLink(EngineSocket socket, std::string session);

    // Sends `words` and follows them to the final reply, polling a running
    // task; each reply worth showing goes to `progress` when there is one.
    // Once `stop` (a flag a signal handler sets) is non-zero, it ends with
    // End::Stopped instead of waiting on.
    EngineAnswer ask(std::span<const std::string> words, Clock::duration timeout, ProgressView* progress = nullptr,
                     const volatile std::sig_atomic_t* stop = nullptr);

    const std::string& session() const { return session_; }

private:
    bool send(const std::string& text);
    // The next datagram of the engine within `timeoutMs`; false only when the
    // socket fails. `text` is empty when none came.
    bool receive(int timeoutMs, std::string_view& text);
    // Drops what came in after the last command's end: late answers to it.
    void drain();

    EngineSocket socket_;
    std::string session_;
    std::string buffer_;
};

}  // namespace radctl
