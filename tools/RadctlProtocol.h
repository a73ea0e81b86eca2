#pragma once
// radctl's side of the UI exchange, free of sockets and clocks of its own:
// the command line, the request text, what a reply datagram is, and when the
// task is over.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace radctl {

using Clock = std::chrono::steady_clock;

// The engine reads at most this much of a request datagram.
constexpr std::size_t kMaxRequestBytes = 6143;
// The engine keeps at most this much of the session word; a longer one would
// come back cut and never match.
constexpr std::size_t kMaxSessionBytes = 63;

constexpr auto kFirstPollDelay = std::chrono::milliseconds(50);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The engine answers every request at once (an ACK, a refusal or a poll
// answer): silence this long means that no engine is there.
constexpr auto kAnswerWait = std::chrono::seconds(2);
// A command that has no reply at all is taken as done after this long
// without a refusal.
constexpr auto kNoReplyGrace = std::chrono::milliseconds(300);
// After Ctrl-C, how long to wait for the end of the interrupted task.
constexpr auto kInterruptWait = std::chrono::seconds(3);

constexpr int kExitOk = 0;
constexpr int kExitErr = 1;
constexpr int kExitNak = 2;
constexpr int kExitUsage = 2;
// Time-out, no engine, or the socket failed: no final reply either way.
constexpr int kExitNoReply = 2;
// Stopped by Ctrl-C, the shell's own code for it.
constexpr int kExitInterrupted = 130;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 6062;
    std::string session = "S1";
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    bool help = false;
    std::vector<std::string> words;  // the command word and its arguments
};

extern const char* const kUsage;

// Reads the arguments after the program name. On failure returns nothing and
// says why in `error`.
std::optional<Options> parseCommandLine(std::span<const std::string_view> args, std::string& error);

// How the engine's answer to a command ends.
enum class Ending {
    FinalReply,  // an OK, ERR or NAK, inline or at the end of the task it starts
    Ack,         // nothing follows the ACK: `reset`, `check acpower|peak|read`
    Nothing,     // no reply at all, not even an ACK: `ta1`-`ta3`
};

// `words` as sent, the command word first.
Ending endingOf(std::span<const std::string> words);

// The request datagram: session and words joined by single blanks.
std::string formatRequest(std::string_view session, std::span<const std::string> words);
// The words as typed, one blank between them.
std::string joinWords(std::span<const std::string> words);

enum class ReplyKind {
    Ack,
    Progress,  // WIP
    Ok,        // OK with a text, a listing included
    BareOk,    // exactly "<session> OK ": nothing pending, or a final OK with no text
    Err,
    Nak,
    Other,  // our session, but a verb radctl does not know
};

// What a datagram is, or nothing when its first word is not `session`.
std::optional<ReplyKind> classifyReply(std::string_view datagram, std::string_view session);

enum class Outcome { Pending, Ok, Err, Nak };

int exitCodeFor(Outcome outcome);

// Follows one command to its final reply. A "?" answer and a pushed final
// can both be the bare OK, so the polls are counted: at most one is ever
// outstanding and each gets exactly one answer; a bare OK with no poll
// outstanding can only be the final reply.
class Exchange {
public:
    // `requestIsPoll`: the command itself is "?", whose single answer ends it.
    explicit Exchange(bool requestIsPoll, Ending ending = Ending::FinalReply)
        : requestIsPoll_(requestIsPoll), ending_(ending) {}

    // Takes a reply of our session; returns whether to show it to the operator
    // (an empty poll answer is not worth a line).
    bool onReply(ReplyKind kind, Clock::time_point now);

    // When the next poll is due; nothing while a poll is outstanding, before
    // the ACK and after the end.
    std::optional<Clock::time_point> pollDueAt() const;
    void onPollSent();

    Outcome outcome() const { return outcome_; }

    // Whether the engine has answered anything of our session yet.
    bool answered() const { return answered_; }

    // Whether a task of ours is running: acknowledged, and a poll answered
    // without its end. An inline command has its final reply sent with the
    // ACK, before the engine reads the poll.
    bool taskRunning() const { return taskSeen_ && outcome_ == Outcome::Pending; }

    // Whether a poll sent is still to be answered: after the end, its answer
    // is yet to come.
    bool pollOutstanding() const { return pollOutstanding_; }

private:
    void pollAnswered(Clock::time_point now);

    bool requestIsPoll_;
    Ending ending_;
    bool answered_ = false;
    bool taskSeen_ = false;
    bool acked_ = false;
    bool pollOutstanding_ = false;
    Clock::time_point nextPoll_{};
    Outcome outcome_ = Outcome::Pending;
};

}  // namespace radctl
