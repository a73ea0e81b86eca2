#pragma once
// How radctl shows the replies of a running task: every reply on a line of
// its own, except progress. On a terminal the elapsed time and the latest
// WIP text share one status line that is redrawn in place; elsewhere (a log,
// a pipe) each new WIP text gets one line, a repeated one none.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "RadctlProtocol.h"

namespace radctl {

constexpr auto kStatusRedrawInterval = std::chrono::seconds(1);

class ProgressView {
public:
    // `what`: the request as sent, shown until the first WIP text;
    // `label`: what leads the status line, such as a plan's step.
    ProgressView(std::FILE* out, bool terminal, std::string_view what, Clock::time_point sentAt,
                 std::string_view label = {})
        : out_(out), terminal_(terminal), what_(what), label_(label), sentAt_(sentAt) {}

    // Shows one reply that the exchange let through.
    void show(std::string_view reply, ReplyKind kind, Clock::time_point now);

    // When the status line is next redrawn: only on a terminal.
    std::optional<Clock::time_point> redrawDueAt() const;
    void redraw(Clock::time_point now);

    // Takes the status line away, before a line of radctl's own.
    void clearStatus();

private:
    void printLine(std::string_view reply);

    std::FILE* out_;
    bool terminal_;
    std::string what_;
    std::string label_;
    Clock::time_point sentAt_;
    std::string latestProgress_;
    bool statusShown_ = false;
    Clock::time_point nextRedraw_{};
};

}  // namespace radctl
