/*
 * Tests the pieces of radctl's request and reply protocol. Command-line words become Options, and
 * formatRequest joins them into a datagram of the form "session word word". Incoming datagrams are
 * classified into a ReplyKind only when they belong to our session. Exchange consumes those kinds
 * with timestamps and decides which replies are shown, when the next poll is due, whether our task
 * is running and what the final outcome is. The play helper replays short token scripts through an
 * Exchange so that each case reads as a sequence of replies and polls.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "RadctlProtocol.h"

using namespace radctl;
using namespace std::chrono_literals;

namespace {

// Adapts the out-parameter of parseCommandLine so callers can ignore the error text or capture it
// through a pointer.
std::optional<Options> parse(std::vector<std::string_view> args, std::string* error = nullptr) {
    std::string why;
    std::optional<Options> options = parseCommandLine(args, why);
    if (error) *error = why;
    return options;
}

using Words = std::vector<std::string>;

}  // namespace

// "S1 OK " with nothing after the verb is BareOk, while "S1 OK  " carries a one-blank text and
// counts as a full Ok. A verb only matches as a whole word, so "ACKNOWLEDGED" is Other. A matched
// session with no verb is Other too.
TEST(RadctlClassifyReply, NamesTheVerbOfOurSession) {
    struct Case {
        std::string_view datagram;
        ReplyKind kind;
    } cases[] = {
        {"S1 ACK", ReplyKind::Ack},
        {"S1 WIP step 1", ReplyKind::Progress},
        {"S1 OK 46.42v6e7r", ReplyKind::Ok},
        {"S1 OK ", ReplyKind::BareOk},
        {"S1 OK  ", ReplyKind::Ok},  // a final OK whose text is a blank
        {"S1 OK \nline 1\nline 2\n", ReplyKind::Ok},
        {"S1 ERR boom", ReplyKind::Err},
        {"S1 ERR \xe6\x8c\x87\xe4\xbb\xa4 S2 \xe5\xb0\x9a\xe6\x9c\xaa\xe7\xbb\x93\xe6\x9d\x9f", ReplyKind::Err},
        {"S1 NAK unknown command 'frob'", ReplyKind::Nak},
        {"S1 ACKNOWLEDGED", ReplyKind::Other},
        {"S1 HELLO there", ReplyKind::Other},
        {"S1 ", ReplyKind::Other},
    };
    for (const Case& c : cases) {
        std::optional<ReplyKind> kind = classifyReply(c.datagram, "S1");
        ASSERT_TRUE(kind.has_value()) << c.datagram;
        EXPECT_EQ(*kind, c.kind) << c.datagram;
    }
}

// Replies whose first word is not exactly the session give no value at all: a prefix such as
// "S10", a missing blank as in "S1OK", an empty datagram, a leading blank and a different letter
// case all fail.
TEST(RadctlClassifyReply, IgnoresOtherSessions) {
    for (std::string_view datagram : {"S2 OK x", "S10 OK x", "S OK x", "S1", "S1OK ", "", " ERR missing session",
                                      "s1 OK case matters"}) {
        EXPECT_FALSE(classifyReply(datagram, "S1").has_value()) << '"' << datagram << '"';
    }
}

TEST(RadctlCommandLine, DefaultsAndOptions) {
    std::optional<Options> defaults = parse({"version"});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->host, "127.0.0.1");
    EXPECT_EQ(defaults->port, 6062);
    EXPECT_EQ(defaults->session, "S1");
    // The timeout is given in seconds and may be fractional, so "1.5" below becomes 1500 ms.
    EXPECT_EQ(defaults->timeout, 300s);
    EXPECT_EQ(defaults->words, Words{"version"});

    std::optional<Options> all = parse({"--host", "localhost", "--port", "7000", "--session", "ui-7", "--timeout",
                                        "1.5", "measure", "rssiA", "5180"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->host, "localhost");
    EXPECT_EQ(all->port, 7000);
    EXPECT_EQ(all->session, "ui-7");
    EXPECT_EQ(all->timeout, 1500ms);
    EXPECT_EQ(all->words, (Words{"measure", "rssiA", "5180"}));
}

// The first word that is not an option ends option parsing, and every later word is passed on
// unchanged, even if it looks like an option or is empty. A "--" ends the options and is itself
// dropped. A lone "-" is taken as the command word.
TEST(RadctlCommandLine, EverythingFromTheCommandOnIsPassedOn) {
    struct Case {
        std::vector<std::string_view> args;
        Words words;
    } cases[] = {
        {{"setprop", "--port", "1"}, {"setprop", "--port", "1"}},
        {{"--", "--odd"}, {"--odd"}},
        {{"--session", "S2", "--", "version"}, {"version"}},
        {{"-", "x"}, {"-", "x"}},
        {{"getprop", "", "x"}, {"getprop", "", "x"}},
    };
    for (const Case& c : cases) {
        std::optional<Options> options = parse(c.args);
        ASSERT_TRUE(options) << c.args.front();
        EXPECT_EQ(options->words, c.words) << c.args.front();
    }
}

TEST(RadctlCommandLine, RejectsBadUsage) {
    const std::string longSession(64, 's');
    // "S1 x " is 5 bytes, so this argument makes the request exactly one byte longer than
    // kMaxRequestBytes.
    const std::string longArg(kMaxRequestBytes - std::string_view("S1 x ").size() + 1, 'a');
    std::vector<std::vector<std::string_view>> cases = {
        {},
        {"--port", "6062"},
        {"--"},
        {""},
        {"--bogus", "version"},
        {"-x", "version"},
        {"--host"},
        {"--host", "", "version"},
        {"--port", "0", "version"},
        {"--port", "65536", "version"},
        {"--port", "62x", "version"},
        {"--port", "-1", "version"},
        {"--timeout", "0", "version"},
        {"--timeout", "-1", "version"},
        {"--timeout", "nan", "version"},
        {"--timeout", "1s", "version"},
        {"--session", "", "version"},
        {"--session", "S 1", "version"},
        {"--session", "S\n1", "version"},
        {"--session", longSession, "version"},
        {"x", longArg},
    };
    // Each rejection must also produce a non-empty error message. The cases cover a missing or
    // empty command, unknown options, an option with no value, an empty host, ports outside 1 to
    // 65535 or not plain digits, a timeout that is non-positive, NaN or carries a unit, and a
    // session that is empty, holds a blank or line feed, or is 64 bytes long.
    for (const auto& args : cases) {
        std::string error;
        EXPECT_FALSE(parse(args, &error)) << (args.empty() ? "<no args>" : args.back());
        EXPECT_FALSE(error.empty());
    }
}

TEST(RadctlCommandLine, RequestMayFillTheEngineBuffer) {
    // 5 bytes of "S1 x " plus kMaxRequestBytes - 5 bytes of argument gives a request of exactly
    // the limit, and that is accepted.
    const std::string arg(kMaxRequestBytes - std::string_view("S1 x ").size(), 'a');
    std::optional<Options> options = parse({"x", arg});
    ASSERT_TRUE(options);
    EXPECT_EQ(formatRequest(options->session, options->words).size(), kMaxRequestBytes);
}

TEST(RadctlCommandLine, HelpNeedsNoCommand) {
    for (std::string_view flag : {"-h", "--help"}) {
        // Help is accepted without any command word, even after other options.
        std::optional<Options> options = parse({"--port", "7000", flag});
        ASSERT_TRUE(options);
        EXPECT_TRUE(options->help);
    }
}

TEST(RadctlCommandLine, PollAsksAsTheQuestionMark) {
    // Only "poll" in the command position is rewritten to "?", so the request becomes "S2 ?".
    std::optional<Options> poll = parse({"--session", "S2", "poll"});
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->words, Words{"?"});
    EXPECT_EQ(formatRequest(poll->session, poll->words), "S2 ?");
    std::optional<Options> argument = parse({"getprop", "poll"});
    ASSERT_TRUE(argument);
    EXPECT_EQ(argument->words, (Words{"getprop", "poll"})) << "only the command word is an alias";
}

TEST(RadctlEnding, CommandsWhoseAnswerEndsEarly) {
    struct Case {
        Words words;
        Ending ending;
    } cases[] = {
        {{"reset", "eth0", "SN1"}, Ending::Ack},
        {{"reset", "eth0", "SN1", "more"}, Ending::Ack},
        {{"reset", "eth0"}, Ending::FinalReply},  // refused after the ACK
        {{"reset"}, Ending::FinalReply},
        {{"check", "acpower"}, Ending::Ack},
        {{"check", "peak"}, Ending::Ack},
        {{"check", "read", "x"}, Ending::Ack},
        {{"check"}, Ending::FinalReply},
        {{"check", "analyzer"}, Ending::FinalReply},
        {{"check", "target"}, Ending::FinalReply},
        {{"check", "Peak"}, Ending::FinalReply},
        {{"ta1"}, Ending::Nothing},
        {{"ta2", "x"}, Ending::Nothing},
        {{"ta3", "x", "y"}, Ending::Nothing},
        {{"ta4", "x"}, Ending::FinalReply},
        {{"measure", "rssiA", "5180"}, Ending::FinalReply},
        {{"?"}, Ending::FinalReply},
    };
    // Per these cases, reset ends at the ACK only when given at least two more words. check ends
    // at the ACK for acpower, peak or read, and the match is case-sensitive, so "Peak" does not.
    // ta1, ta2 and ta3 expect nothing, while ta4 and the other commands wait for a final reply.
    for (const Case& c : cases) {
        EXPECT_EQ(endingOf(c.words), c.ending) << formatRequest("S1", c.words);
    }
}

TEST(RadctlFormatRequest, JoinsWordsWithSingleBlanks) {
    EXPECT_EQ(formatRequest("S1", Words{"version"}), "S1 version");
    EXPECT_EQ(formatRequest("S7", Words{"measure", "rssiA", "5180"}), "S7 measure rssiA 5180");
    // Word bytes are copied as they are, with no encoding checks or escaping.
    EXPECT_EQ(formatRequest("S1", Words{"\xe4\xb8\xad"}), "S1 \xe4\xb8\xad");
}

namespace {

struct Played {
    Outcome outcome;
    // Each token name is appended when onReply returned true for it, which is how a test sees what
    // would be displayed.
    std::string shown;  // kinds of the replies shown, blank separated
    std::string failure;
};

// Plays a script of replies and polls: "poll" sends the poll that is due
// (failing if none is), any other token is a reply of that kind.
Played play(bool requestIsPoll, const std::string& script, Ending ending = Ending::FinalReply) {
    // Tokens not in this table match no entry and are skipped, although they still advance the
    // clock.
    static const std::pair<std::string_view, ReplyKind> kinds[] = {
        {"ACK", ReplyKind::Ack}, {"WIP", ReplyKind::Progress}, {"OK", ReplyKind::Ok}, {"BARE", ReplyKind::BareOk},
        {"ERR", ReplyKind::Err}, {"NAK", ReplyKind::Nak},      {"OTHER", ReplyKind::Other},
    };
    Exchange exchange(requestIsPoll, ending);
    Clock::time_point now{};
    Played run{};
    std::istringstream tokens(script);
    int position = 0;
    for (std::string token; tokens >> token; ++position) {
        // Each token moves time forward by 1 ms, so replies arrive with strictly increasing
        // timestamps.
        now += 1ms;
        if (token == "poll") {
            std::optional<Clock::time_point> due = exchange.pollDueAt();
            if (!due) {
                run.failure = "no poll due at token " + std::to_string(position);
                break;
            }
            // The poll is sent no earlier than it is due, so time may jump forward to the due time
            // before onPollSent.
            now = std::max(now, *due);
            exchange.onPollSent();
            continue;
        }
        for (const auto& [name, kind] : kinds) {
            if (token != name) continue;
            if (exchange.onReply(kind, now)) run.shown += (run.shown.empty() ? "" : " ") + token;
        }
    }
    run.outcome = exchange.outcome();
    return run;
}

}  // namespace

// Per these cases, a bare OK that answers an outstanding poll is hidden and does not end the
// exchange. A bare OK arriving with no poll outstanding ends it as Ok and is shown. Progress and
// full replies are shown whether or not a poll is outstanding. An unknown verb is shown but leaves
// the outcome Pending. After the end, nothing is shown or counted. For a poll command, the first
// reply decides the outcome: a bare OK or progress gives Ok, and an ERR gives Err.
TEST(RadctlExchange, FollowsTheCommandToItsFinalReply) {
    struct Case {
        const char* name;
        bool requestIsPoll;
        std::string script;
        Outcome outcome;
        std::string shown;
    } cases[] = {
        {"inline OK", false, "ACK OK", Outcome::Ok, "ACK OK"},
        {"inline ERR", false, "ACK ERR", Outcome::Err, "ACK ERR"},
        {"busy ERR without ACK", false, "ERR", Outcome::Err, "ERR"},
        {"NAK without ACK", false, "NAK", Outcome::Nak, "NAK"},
        {"inline empty OK, before any poll", false, "ACK BARE", Outcome::Ok, "ACK BARE"},
        {"unknown verb", false, "ACK OTHER", Outcome::Pending, "ACK OTHER"},
        {"empty poll answers and progress", false, "ACK poll BARE poll WIP poll BARE poll BARE", Outcome::Pending,
         "ACK WIP"},
        {"pushed empty OK ahead of the poll answer", false, "ACK poll BARE poll BARE BARE", Outcome::Ok, "ACK BARE"},
        {"pushed OK with text while polling", false, "ACK poll BARE poll OK", Outcome::Ok, "ACK OK"},
        {"deposited ERR as a poll answer", false, "ACK poll WIP poll ERR", Outcome::Err, "ACK WIP ERR"},
        {"pushed ERR while polling (an interrupted task)", false, "ACK poll WIP poll ERR BARE", Outcome::Err,
         "ACK WIP ERR"},
        {"progress with no poll outstanding", false, "ACK WIP poll BARE", Outcome::Pending, "ACK WIP"},
        {"duplicate ACK", false, "ACK poll ACK BARE poll BARE", Outcome::Pending, "ACK ACK"},
        {"nothing counts after the end", false, "ACK OK ERR BARE", Outcome::Ok, "ACK OK"},
        {"a poll command: empty answer", true, "BARE", Outcome::Ok, "BARE"},
        {"a poll command: deposited progress", true, "WIP", Outcome::Ok, "WIP"},
        {"a poll command: deposited ERR", true, "ERR BARE", Outcome::Err, "ERR"},
    };
    for (const Case& c : cases) {
        Played run = play(c.requestIsPoll, c.script);
        EXPECT_EQ(run.failure, "") << c.name;
        EXPECT_EQ(run.outcome, c.outcome) << c.name;
        EXPECT_EQ(run.shown, c.shown) << c.name;
    }
}

TEST(RadctlExchange, ACommandThatEndsAtTheAckEndsThere) {
    // With Ending::Ack the ACK alone ends the exchange as Ok, so the later OK is not shown. An ERR
    // or NAK that arrives instead of the ACK is still shown and does not give Ok.
    Played run = play(false, "ACK OK", Ending::Ack);
    EXPECT_EQ(run.outcome, Outcome::Ok);
    EXPECT_EQ(run.shown, "ACK");
    for (const char* refusal : {"ERR", "NAK"}) {
        Played refused = play(false, refusal, Ending::Ack);
        EXPECT_NE(refused.outcome, Outcome::Ok) << refusal;
        EXPECT_EQ(refused.shown, refusal);
    }
}

// Ctrl-C interrupts only a task known to be ours: acknowledged and still
// running when a poll was answered.
TEST(RadctlExchange, KnowsWhenItsTaskRuns) {
    struct Case {
        const char* script;
        bool running;
    } cases[] = {
        {"", false},
        {"ACK", false},
        {"ACK poll", false},
        {"ACK poll BARE", true},
        {"ACK poll WIP", true},
        {"ACK WIP", true},
        {"ACK poll BARE OK", false},
        {"ACK poll BARE poll ERR", false},
        {"ERR", false},
    };
    for (const Case& c : cases) {
        Exchange exchange(false);
        Clock::time_point now{};
        std::istringstream tokens(c.script);
        for (std::string token; tokens >> token;) {
            now += 1ms;
            if (token == "poll") {
                exchange.onPollSent();
            } else {
                // Any token other than the four listed names is fed in as Err.
                exchange.onReply(token == "ACK"    ? ReplyKind::Ack
                                 : token == "BARE" ? ReplyKind::BareOk
                                 : token == "WIP"  ? ReplyKind::Progress
                                 : token == "OK"   ? ReplyKind::Ok
                                                   : ReplyKind::Err,
                                 now);
            }
        }
        // Per these cases, the task counts as running after an ACK followed by a poll answer or by
        // progress, and stops counting once a final OK or ERR arrives.
        EXPECT_EQ(exchange.taskRunning(), c.running) << '"' << c.script << '"';
        // answered() should be true exactly when the script holds a reply token. The script is
        // scanned for any character outside the letters of "poll" and the blank.
        EXPECT_EQ(exchange.answered(), std::string_view(c.script).find_first_not_of("pol ") != std::string_view::npos)
            << '"' << c.script << '"';
    }
    Exchange poll(true);
    poll.onReply(ReplyKind::Progress, Clock::time_point{});
    // A poll command starts no task, so even progress leaves taskRunning false.
    EXPECT_FALSE(poll.taskRunning()) << "a poll command starts no task";
}

TEST(RadctlExchange, KeepsOnePollOutstandingAndPacesThem) {
    Exchange exchange(false);
    const Clock::time_point t0 = Clock::time_point{} + 1s;
    EXPECT_FALSE(exchange.pollDueAt()) << "polled before the ACK";

    exchange.onReply(ReplyKind::Ack, t0);
    ASSERT_TRUE(exchange.pollDueAt());
    // The first poll waits kFirstPollDelay after the ACK. Later polls wait kPollInterval after the
    // reply that answered the previous poll.
    EXPECT_EQ(*exchange.pollDueAt(), t0 + kFirstPollDelay);

    exchange.onPollSent();
    EXPECT_FALSE(exchange.pollDueAt()) << "a second poll while one is outstanding";
    // While a poll is outstanding, a repeated ACK must not schedule another poll.
    exchange.onReply(ReplyKind::Ack, t0 + 60ms);
    EXPECT_FALSE(exchange.pollDueAt()) << "a late ACK restarted the polling";

    exchange.onReply(ReplyKind::BareOk, t0 + 70ms);
    ASSERT_TRUE(exchange.pollDueAt());
    EXPECT_EQ(*exchange.pollDueAt(), t0 + 70ms + kPollInterval);

    exchange.onPollSent();
    exchange.onReply(ReplyKind::Progress, t0 + 200ms);
    ASSERT_TRUE(exchange.pollDueAt());
    EXPECT_EQ(*exchange.pollDueAt(), t0 + 200ms + kPollInterval);

    // A final OK stops polling entirely.
    exchange.onReply(ReplyKind::Ok, t0 + 250ms);
    EXPECT_FALSE(exchange.pollDueAt()) << "polled after the end";
}

TEST(RadctlExchange, APollCommandIsNotFollowedByPolls) {
    Exchange exchange(true);
    // Even after an ACK, a poll command schedules no further polls.
    exchange.onReply(ReplyKind::Ack, Clock::time_point{});
    EXPECT_FALSE(exchange.pollDueAt());
}
