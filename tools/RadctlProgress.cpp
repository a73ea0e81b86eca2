#include "RadctlProgress.h"

#include <chrono>

namespace radctl {

namespace {

// Moves to the start of the line and erases it.
constexpr std::string_view kEraseLine = "\r\033[K";

// A status line is one line: line breaks in a WIP text become blanks.
std::string oneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

void ProgressView::show(std::string_view reply, ReplyKind kind, Clock::time_point now) {
    if (kind != ReplyKind::Progress) {
        clearStatus();
        printLine(reply);
        return;
    }
    if (reply == latestProgress_) return;
    latestProgress_ = reply;
    if (terminal_) {
        redraw(now);
    } else {
        printLine(reply);
    }
}

std::optional<Clock::time_point> ProgressView::redrawDueAt() const {
    if (!terminal_) return std::nullopt;
    return statusShown_ ? nextRedraw_ : sentAt_ + kStatusRedrawInterval;
}

void ProgressView::redraw(Clock::time_point now) {
    if (!terminal_) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - sentAt_).count();
    std::string status = oneLine(latestProgress_.empty() ? std::string_view(what_) : latestProgress_);
    std::fprintf(out_, "%.*s%s[%lld s] %s", static_cast<int>(kEraseLine.size()), kEraseLine.data(), label_.c_str(),
                 static_cast<long long>(seconds), status.c_str());
    std::fflush(out_);
    statusShown_ = true;
    nextRedraw_ = sentAt_ + std::chrono::seconds(seconds) + kStatusRedrawInterval;
}

void ProgressView::clearStatus() {
    if (!statusShown_) return;
    std::fwrite(kEraseLine.data(), 1, kEraseLine.size(), out_);
    std::fflush(out_);
    statusShown_ = false;
}

// One reply a line; a listing already ends with its own newline.
void ProgressView::printLine(std::string_view reply) {
    std::fwrite(reply.data(), 1, reply.size(), out_);
    if (reply.empty() || reply.back() != '\n') std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace radctl
