/*
 * Turns radctl's command line into Options, builds request datagrams, sorts reply datagrams by
 * session word and verb, and follows one command through Exchange until it ends. parseCommandLine
 * reads leading options, then takes everything after them as the command words, rewriting `poll`
 * to "?" and checking the length of the finished datagram. After the ACK, the caller feeds each
 * classified reply to Exchange::onReply and sends polls when pollDueAt says, calling onPollSent
 * each time. exitCodeFor then maps the final Outcome to the exit status.
 */
#include "RadctlProtocol.h"

#include <charconv>
#include <cmath>

namespace radctl {

// NAK, a usage error and no reply all share status 2, so the usage text lists them on one line.
const char* const kUsage =
    "usage: radctl [--host H] [--port P] [--session S] [--timeout SEC] COMMAND [ARG...]\n"
    "  --host H       engine address (default 127.0.0.1)\n"
    "  --port P       engine UI port (default 6062)\n"
    "  --session S    session word of the request (default S1)\n"
    "  --timeout SEC  give up after SEC seconds without a final reply (default 300)\n"
    "  COMMAND poll is ? (the poll) without the shell's quoting\n"
    "exit status: 0 OK, 1 ERR, 2 NAK, usage error, time-out or no engine, 130 Ctrl-C\n"
    "Ctrl-C while a task of this command runs sends interrupt and waits for its end;\n"
    "a second Ctrl-C ends radctl at once\n"
    "\n"
    "       radctl help [COMMAND [SUB-WORD]]\n"
    "  lists the engine's commands, their arguments and replies, in English\n"
    "\n"
    "       radctl results --config FILE [--session S] [--last N]\n"
    "  prints the record of every finished task from results.jsonl in the log\n"
    "  directory of the configuration FILE, of session S only, the last N only\n"
    "  exit status: 0 when the log was read, 2 when the configuration or the log\n"
    "  cannot be read\n"
    "\n"
    "       radctl duts (--config FILE | --file DUTS.JSONL) [--last N] [--since TIME]\n"
    "  prints the device passes of duts.jsonl in the log directory of the\n"
    "  configuration FILE (or of DUTS.JSONL), since TIME only, the last N only,\n"
    "  then the first-pass yield and the fail Pareto by step of the passes shown;\n"
    "  TIME is a date 2026-12-13, a local time 2026-12-13T08:00 or an age 30m, 2h, 1d\n"
    "  exit status: 0 when the log was read, 2 when the configuration or the log\n"
    "  cannot be read\n"
    "\n"
    "       radctl [--host H] [--port P] [--session S] plan check PLAN [--set NAME=VALUE...]\n"
    "       radctl [--host H] [--port P] [--session S] plan run PLAN [--set NAME=VALUE...]\n"
    "              [--continue] (--out FILE | --config FILE)\n"
    "  checks the test plan PLAN, or runs it as one device pass: each step's command,\n"
    "  its record's values against the step's limits, a verdict; the pass's record is\n"
    "  appended to FILE or to duts.jsonl in the log directory of the configuration\n"
    "  exit status: 0 the device passed, 1 it failed, 2 a bad plan, no engine, a busy\n"
    "  engine or another fault that is not the device's\n";

namespace {

// Requiring ptr to reach the end rejects trailing text such as "80x". from_chars takes no sign or
// leading blank, so "+80" fails too; 0 is refused as well as anything above 65535.
bool parsePort(std::string_view text, uint16_t& port) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Fixed format stops at an exponent, so "1e3" fails the end check. !(seconds > 0) also rejects
// NaN, and infinity fails the one-week cap. ceil keeps a tiny value from becoming 0 ms: 0.0004 s
// is 0.4 ms and rounds up to 1 ms.
bool parseTimeout(std::string_view text, std::chrono::milliseconds& timeout) {
    constexpr double kMaxSeconds = 7 * 24 * 3600.0;
    double seconds = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end || !(seconds > 0) || seconds > kMaxSeconds) return false;
    timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
    return true;
}

// The engine splits requests at blanks, line feeds and carriage returns, and
// echoes the session word at the start of every reply.
bool isValidSession(std::string_view session) {
    // A word like "S 1" would be split by the engine, and one over 63 bytes would come back cut,
    // so neither could ever match a reply.
    return !session.empty() && session.size() <= kMaxSessionBytes && session.find_first_of(" \n\r") == session.npos;
}

}  // namespace

// Options are read only before the command; the first argument that does not start with '-', or
// the one after "--", starts the command words.
std::optional<Options> parseCommandLine(std::span<const std::string_view> args, std::string& error) {
    Options options;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view option = args[i];
        if (option == "--") {
            ++i;
            break;
        }
        // A lone "-" is shorter than 2 bytes, so it is taken as the command rather than an option.
        if (option.size() < 2 || option[0] != '-') break;
        if (option == "-h" || option == "--help") {
            options.help = true;
            return options;
        }
        if (option != "--host" && option != "--port" && option != "--session" && option != "--timeout") {
            error = "unknown option '" + std::string(option) + "'";
            return std::nullopt;
        }
        if (i + 1 == args.size()) {
            error = "option " + std::string(option) + " needs a value";
            return std::nullopt;
        }
        // The next argument is always taken as the value, even when it starts with '-': "--host
        // --port" sets the host to "--port".
        std::string_view value = args[++i];
        if (option == "--host") {
            if (value.empty()) {
                error = "empty host";
                return std::nullopt;
            }
            options.host = value;
        } else if (option == "--port") {
            if (!parsePort(value, options.port)) {
                error = "port must be a number from 1 to 65535, not '" + std::string(value) + "'";
                return std::nullopt;
            }
        } else if (option == "--session") {
            if (!isValidSession(value)) {
                error = "session must be one word of 1 to 63 bytes, not '" + std::string(value) + "'";
                return std::nullopt;
            }
            options.session = value;
        } else if (!parseTimeout(value, options.timeout)) {
            error = "timeout must be a positive number of seconds, not '" + std::string(value) + "'";
            return std::nullopt;
        }
    }

    // Reached with no arguments at all, with options only, or with a trailing "--".
    if (i == args.size()) {
        error = "missing COMMAND";
        return std::nullopt;
    }
    if (args[i].empty()) {
        error = "empty COMMAND";
        return std::nullopt;
    }
    options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // "?" is a pattern to the shell: `poll` asks the same without quoting.
    if (options.words.front() == "poll") options.words.front() = "?";
    // The limit applies to the whole datagram, session word and blanks included: session "S1" with
    // the words "get" "x" gives "S1 get x", which is 8 bytes.
    if (formatRequest(options.session, options.words).size() > kMaxRequestBytes) {
        error = "request longer than " + std::to_string(kMaxRequestBytes) + " bytes";
        return std::nullopt;
    }
    return options;
}

// An empty word list falls back to expecting a final reply.
Ending endingOf(std::span<const std::string> words) {
    if (words.empty()) return Ending::FinalReply;
    const std::string& command = words[0];
    if (command == "ta1" || command == "ta2" || command == "ta3") return Ending::Nothing;
    // Without its interface and serial, `reset` is refused after the ACK.
    if (command == "reset" && words.size() >= 3) return Ending::Ack;
    if (command == "check" && words.size() >= 2 &&
        (words[1] == "acpower" || words[1] == "peak" || words[1] == "read")) {
        return Ending::Ack;
    }
    return Ending::FinalReply;
}

std::string joinWords(std::span<const std::string> words) {
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

std::string formatRequest(std::string_view session, std::span<const std::string> words) {
    std::string request(session);
    for (const std::string& word : words) {
        request += ' ';
        request += word;
    }
    return request;
}

// The session must be followed by a blank, so session "S1" does not claim a reply starting "S10
// OK". A datagram that is exactly the session word is rejected by the size check.
std::optional<ReplyKind> classifyReply(std::string_view datagram, std::string_view session) {
    if (datagram.size() <= session.size() || !datagram.starts_with(session) || datagram[session.size()] != ' ') {
        return std::nullopt;
    }
    std::string_view rest = datagram.substr(session.size() + 1);
    // Only the exact text "OK " is bare. "OK" with no trailing blank reaches the verb test below
    // and is Ok.
    if (rest == "OK ") return ReplyKind::BareOk;
    std::string_view verb = rest.substr(0, rest.find_first_of(" \n\r"));
    if (verb == "ACK") return ReplyKind::Ack;
    if (verb == "WIP") return ReplyKind::Progress;
    if (verb == "OK") return ReplyKind::Ok;
    if (verb == "ERR") return ReplyKind::Err;
    if (verb == "NAK") return ReplyKind::Nak;
    return ReplyKind::Other;
}

// Pending means no final reply ever came: a time-out, no engine or a socket failure.
int exitCodeFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok:
        return kExitOk;
    case Outcome::Err:
        return kExitErr;
    case Outcome::Nak:
        return kExitNak;
    case Outcome::Pending:
        break;
    }
    return kExitNoReply;
}

// Once an outcome is set, every later reply is ignored and not shown.
bool Exchange::onReply(ReplyKind kind, Clock::time_point now) {
    if (outcome_ != Outcome::Pending) return false;
    answered_ = true;
    switch (kind) {
    case ReplyKind::Ack:
        // For Ack-ending commands the ACK is the end. Otherwise only the first ACK starts polling,
        // 50 ms later; a repeated ACK does not push the first poll back.
        if (ending_ == Ending::Ack) {
            outcome_ = Outcome::Ok;
        } else if (!acked_) {
            acked_ = true;
            nextPoll_ = now + kFirstPollDelay;
        }
        return true;
    case ReplyKind::Progress:
        // When the request is "?", a WIP is the answer to it and ends the command without marking
        // a task of ours as seen.
        taskSeen_ = !requestIsPoll_;
        if (requestIsPoll_) {
            outcome_ = Outcome::Ok;
        } else if (pollOutstanding_) {
            pollAnswered(now);
        }
        return true;
    case ReplyKind::BareOk:
        if (pollOutstanding_) {
            // Either the empty answer to our poll or a pushed final with no
            // text; if it was the push, the poll's own answer comes next with
            // no poll outstanding and ends the task with the same text.
            pollAnswered(now);
            return false;
        }
        outcome_ = Outcome::Ok;
        return true;
    case ReplyKind::Ok:
        outcome_ = Outcome::Ok;
        return true;
    case ReplyKind::Err:
        outcome_ = Outcome::Err;
        return true;
    case ReplyKind::Nak:
        outcome_ = Outcome::Nak;
        return true;
    // An unknown verb is shown but changes no state apart from answered_.
    case ReplyKind::Other:
        return true;
    }
    return true;
}

// The next poll is timed 100 ms after the answer, not after the send, so a slow engine is never
// sent polls faster than it answers them.
void Exchange::pollAnswered(Clock::time_point now) {
    taskSeen_ = true;
    pollOutstanding_ = false;
    nextPoll_ = now + kPollInterval;
}

// No poll is sent while one is unanswered; this is what lets a bare OK with no poll outstanding
// count as the final reply.
std::optional<Clock::time_point> Exchange::pollDueAt() const {
    if (requestIsPoll_ || !acked_ || pollOutstanding_ || outcome_ != Outcome::Pending) return std::nullopt;
    return nextPoll_;
}

// This must be called for every poll sent; otherwise the poll's bare-OK answer would be taken as
// the task's end.
void Exchange::onPollSent() {
    pollOutstanding_ = true;
}

}  // namespace radctl
