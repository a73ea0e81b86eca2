// radctl against a scripted engine on loopback, and once against the real one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/Engine.h"
#include "e2e/Process.h"
#include "e2e/UdpEndpoint.h"
#include "util/UniqueFd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

namespace {

// Plays the engine's part: answers whoever sent the latest datagram.
class FakeEngine {
public:
    // This is the port radctl receives through --port; the engine socket listens on it.
    uint16_t port() const { return socket_.port(); }

    // The next request text, or "<nothing>".
    std::string receive(std::chrono::milliseconds limit = 3s) {
        // The sender's port is kept as client_, so reply() answers whoever sent the latest
        // datagram. A timeout yields the text "<nothing>", which tests compare against.
        std::optional<Datagram> datagram = socket_.receive(limit);
        if (!datagram) return "<nothing>";
        client_ = datagram->fromPort;
        return datagram->text;
    }

    // The reply goes to the client of the last receive; before any receive, client_ is 0.
    void reply(std::string_view text) { socket_.sendTo(client_, text); }

    // The same text from another port, which radctl must not take for the engine.
    void replyFromStranger(std::string_view text) { stranger_.sendTo(client_, text); }

private:
    // Two sockets on different ports, so the stranger's datagrams reach radctl from a port other
    // than the engine's.
    UdpEndpoint socket_;
    UdpEndpoint stranger_;
    uint16_t client_ = 0;
};

// --port comes first, followed by the case's own arguments.
Process startRadctl(uint16_t port, const Words& args) {
    Words argv = {RADADO_RADCTL_BIN, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv);
}

}  // namespace

TEST(Radctl, PrintsTheRepliesAndExitsByTheFinalVerb) {
    struct Line {
        std::string text;
        bool fromStranger = false;
    };
    struct Case {
        // The exit codes used are 0 for OK, 1 for ERR and 2 for NAK; elsewhere 2 also covers usage
        // errors, time-outs and an absent engine.
        const char* name;
        Words args;
        std::string request;
        std::vector<Line> replies;
        int exitCode;
        std::string output;
    } cases[] = {
        {"inline OK", {"version"}, "S1 version", {{"S1 ACK"}, {"S1 OK 46.42v6e7r"}}, 0, "S1 ACK\nS1 OK 46.42v6e7r\n"},
        {"ERR after the ACK",
         {"--session", "S7", "measure", "rssiA", "5180"},
         "S7 measure rssiA 5180",
         {{"S7 ACK"}, {"S7 ERR target device not ready"}},
         1,
         "S7 ACK\nS7 ERR target device not ready\n"},
        {"busy ERR without an ACK",
         {"prepare"},
         "S1 prepare",
         {{"S1 ERR \xe6\x8c\x87\xe4\xbb\xa4 S2 \xe5\xb0\x9a\xe6\x9c\xaa\xe7\xbb\x93\xe6\x9d\x9f"}},
         1,
         "S1 ERR \xe6\x8c\x87\xe4\xbb\xa4 S2 \xe5\xb0\x9a\xe6\x9c\xaa\xe7\xbb\x93\xe6\x9d\x9f\n"
         "  = a task of that session is still running; one task runs at a time\n"},
        {"NAK", {"frob", "x"}, "S1 frob x", {{"S1 NAK unknown command 'frob'"}}, 2, "S1 NAK unknown command 'frob'\n"},
        {"listing printed as it came",
         {"getsn"},
         "S1 getsn",
         {{"S1 ACK"}, {"S1 OK \nline 1\nline 2\n"}},
         0,
         "S1 ACK\nS1 OK \nline 1\nline 2\n"},
        {"empty OK right after the ACK", {"interrupt"}, "S1 interrupt", {{"S1 ACK"}, {"S1 OK "}}, 0, "S1 ACK\nS1 OK \n"},
        {"strangers and other sessions ignored",
         {"version"},
         "S1 version",
         {{"S1 ACK"}, {"S1 ERR spoofed", true}, {"S2 ERR other session"}, {"S10 ERR prefix"}, {"S1 OK 1"}},
         0,
         "S1 ACK\nS1 OK 1\n"},
    };
    // Each case gets a new FakeEngine, so no port or client state carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), c.args);
        ASSERT_TRUE(radctl.started());
        // radctl sends the session, S1 unless --session gives another, followed by the command
        // words.
        ASSERT_EQ(engine.receive(), c.request);
        // All replies are sent back to back after the request. In the strangers case, the line
        // from another port and those of S2 and S10 (which starts with "S1") are dropped, so only
        // "S1 OK 1" ends radctl.
        for (const Line& line : c.replies) {
            if (line.fromStranger) {
                engine.replyFromStranger(line.text);
            } else {
                engine.reply(line.text);
            }
        }
        EXPECT_EQ(radctl.wait(3s), c.exitCode);
        EXPECT_EQ(radctl.output(), c.output);
    }
}

// The task's final reply is pushed while a poll is under way and reaches
// radctl just before the poll's answer; both are the bare OK.
TEST(Radctl, PollsUntilThePushedFinalReply) {
    FakeEngine engine;
    Process radctl = startRadctl(engine.port(), {"measure", "rssiA", "5180"});
    ASSERT_TRUE(radctl.started());
    ASSERT_EQ(engine.receive(), "S1 measure rssiA 5180");
    engine.reply("S1 ACK");
    Clock::time_point answeredAt = Clock::now();

    // Each poll must arrive no sooner than minGap after the last answer, while radctl is still
    // running: 40 ms after the ACK, 90 ms after each poll's answer.
    auto nextPoll = [&](std::chrono::milliseconds minGap) {
        ASSERT_EQ(engine.receive(), "S1 ?");
        EXPECT_GE(Clock::now() - answeredAt, minGap) << "polled too soon";
        EXPECT_TRUE(radctl.running()) << "ended before the final reply";
    };
    nextPoll(40ms);
    // Bare OKs answering single polls keep radctl polling without printing anything; only the WIP
    // line is printed.
    for (std::string_view answer : {"S1 WIP step 1", "S1 OK ", "S1 OK ", "S1 OK "}) {
        engine.reply(answer);
        answeredAt = Clock::now();
        nextPoll(90ms);
    }

    // No second poll may come while one is still unanswered.
    EXPECT_EQ(engine.receive(300ms), "<nothing>") << "a second poll while one is outstanding";
    EXPECT_TRUE(radctl.running()) << "ended before the final reply";
    // Two bare OKs arrive while one poll is outstanding; radctl then ends with 0 and prints OK
    // only once.
    engine.reply("S1 OK ");  // the push
    engine.reply("S1 OK ");  // the poll's answer
    EXPECT_EQ(radctl.wait(2s), 0);
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 WIP step 1\nS1 OK \n");
}

TEST(Radctl, TakesADepositedErrorFromAPoll) {
    FakeEngine engine;
    Process radctl = startRadctl(engine.port(), {"prepare"});
    ASSERT_TRUE(radctl.started());
    ASSERT_EQ(engine.receive(), "S1 prepare");
    engine.reply("S1 ACK");
    // An ERR answering a poll is taken as the final reply, giving exit 1.
    for (std::string_view answer : {"S1 WIP step 1", "S1 OK ", "S1 ERR boom"}) {
        ASSERT_EQ(engine.receive(), "S1 ?");
        engine.reply(answer);
    }
    EXPECT_EQ(radctl.wait(2s), 1);
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 WIP step 1\nS1 ERR boom\n");
}

TEST(Radctl, GivesUpAfterTheTimeout) {
    FakeEngine engine;
    const Clock::time_point start = Clock::now();
    Process radctl = startRadctl(engine.port(), {"--timeout", "1", "prepare"});
    ASSERT_TRUE(radctl.started());
    ASSERT_EQ(engine.receive(), "S1 prepare");
    engine.reply("S1 ACK");
    // The loop keeps answering polls with a bare OK until radctl gives up, or for up to 5 s, so
    // the task never ends within the 1 s time-out.
    while (radctl.running() && Clock::now() - start < 5s) {
        if (engine.receive(20ms) == "S1 ?") engine.reply("S1 OK ");
    }
    EXPECT_EQ(radctl.wait(0ms), 2);
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(radctl.errors().find("no final reply"), std::string::npos) << radctl.errors();
}

// Nobody on the port: the port-unreachable error ends radctl at once. A port
// that takes the request and never answers: radctl waits about 2 s. A
// time-out shorter than that wins.
TEST(Radctl, SaysWhenNoEngineAnswers) {
    struct Case {
        const char* name;
        bool listening;
        Words options;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    } cases[] = {
        {"nothing on the port", false, {}, 0ms, 1s},
        {"a port that drops the request", true, {}, 1800ms, 3500ms},
        {"a shorter time-out", true, {"--timeout", "0.5"}, 500ms, 1500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is made first to learn its port. Resetting it closes the socket, so in the
        // first case nothing listens there and radctl gets port-unreachable.
        std::optional<FakeEngine> engine(std::in_place);
        const uint16_t port = engine->port();
        if (!c.listening) engine.reset();
        Words args = c.options;
        args.push_back("version");
        const Clock::time_point start = Clock::now();
        Process radctl = startRadctl(port, args);
        ASSERT_TRUE(radctl.started());
        EXPECT_EQ(radctl.wait(5s), 2);
        EXPECT_GE(Clock::now() - start, c.atLeast);
        EXPECT_LT(Clock::now() - start, c.below);
        // Nothing goes to standard output; the message on standard error names the address and the
        // port.
        EXPECT_EQ(radctl.output(), "");
        EXPECT_NE(radctl.errors().find("no engine answers at 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << radctl.errors();
    }
}

// `reset`, `check acpower|peak|read` get only the ACK; `ta1` to `ta3` get no
// reply at all unless they are refused.
TEST(Radctl, EndsWhereTheCommandsAnswerEnds) {
    struct Case {
        // Commands whose answer is only an ACK, or no reply at all, end without polling; an ERR in
        // place of the expected end still gives exit 1.
        Words args;
        std::vector<std::string> replies;
        int exitCode;
        std::string output;
    } cases[] = {
        {{"reset", "eth0", "SN1"}, {"S1 ACK"}, 0, "S1 ACK\n"},
        {{"check", "acpower"}, {"S1 ACK"}, 0, "S1 ACK\n"},
        {{"check", "peak"}, {"S1 ACK"}, 0, "S1 ACK\n"},
        {{"check", "read"}, {"S1 ACK"}, 0, "S1 ACK\n"},
        {{"ta1", "x"}, {}, 0, ""},
        {{"ta3"}, {}, 0, ""},
        {{"ta2", "x"}, {"S1 ERR busy"}, 1, "S1 ERR busy\n"},
        {{"reset"}, {"S1 ACK", "S1 ERR missing"}, 1, "S1 ACK\nS1 ERR missing\n"},
        {{"check", "analyzer"}, {"S1 ACK", "S1 OK name"}, 0, "S1 ACK\nS1 OK name\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), c.args);
        ASSERT_TRUE(radctl.started());
        // Only that some request arrived is checked, not its text.
        ASSERT_NE(engine.receive(), "<nothing>");
        for (const std::string& reply : c.replies) engine.reply(reply);
        EXPECT_EQ(radctl.wait(1s), c.exitCode) << radctl.errors();
        EXPECT_EQ(radctl.output(), c.output);
        // Nothing may arrive after radctl has ended: no poll follows the last answer.
        EXPECT_EQ(engine.receive(100ms), "<nothing>") << "polled after the end";
    }
}

// Not on a terminal: one line for each new WIP text, none for a repeated one.
TEST(Radctl, ShowsEachNewProgressTextOnce) {
    FakeEngine engine;
    Process radctl = startRadctl(engine.port(), {"measure", "rssiA", "5180"});
    ASSERT_TRUE(radctl.started());
    ASSERT_EQ(engine.receive(), "S1 measure rssiA 5180");
    engine.reply("S1 ACK");
    // The repeated WIP and the bare OK print nothing; the second WIP text and the final OK print
    // one line each.
    for (std::string_view answer : {"S1 WIP reading 1", "S1 WIP reading 1", "S1 OK ", "S1 WIP reading 2", "S1 OK 42"}) {
        ASSERT_EQ(engine.receive(), "S1 ?");
        engine.reply(answer);
    }
    EXPECT_EQ(radctl.wait(2s), 0);
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 WIP reading 1\nS1 WIP reading 2\nS1 OK 42\n");
}

TEST(Radctl, PollIsTheQuestionMark) {
    FakeEngine engine;
    Process radctl = startRadctl(engine.port(), {"--session", "S4", "poll"});
    ASSERT_TRUE(radctl.started());
    // poll sends only "?" after the session and prints the one answer it gets.
    ASSERT_EQ(engine.receive(), "S4 ?");
    engine.reply("S4 WIP step 2");
    EXPECT_EQ(radctl.wait(2s), 0);
    EXPECT_EQ(radctl.output(), "S4 WIP step 2\n");
}

namespace {

// radctl following a task that the fake engine has acknowledged and keeps
// running: every poll is answered with the bare OK.
struct RunningTask {
    // Members are initialised in declaration order, so the engine exists before radctl is started
    // with its port.
    FakeEngine engine;
    Process radctl = startRadctl(engine.port(), {"measure", "rssiA", "5180"});

    // Acknowledges the request and answers the first poll; the second poll
    // shows that radctl has taken that answer, so it knows its task runs.
    void start() {
        ASSERT_EQ(engine.receive(), "S1 measure rssiA 5180");
        engine.reply("S1 ACK");
        ASSERT_EQ(engine.receive(), "S1 ?");
        engine.reply("S1 OK ");
        ASSERT_EQ(engine.receive(), "S1 ?");
        engine.reply("S1 OK ");
    }

    // Answers polls until anything else arrives.
    std::string nextNonPoll(std::chrono::milliseconds limit = 2s) {
        // Polls are answered with a bare OK in 50 ms slices so the task stays running. Anything
        // else is returned, and "<nothing>" comes back when the limit passes.
        const Clock::time_point until = Clock::now() + limit;
        for (std::string text; Clock::now() < until;) {
            text = engine.receive(50ms);
            if (text == "S1 ?") {
                engine.reply("S1 OK ");
            } else if (text != "<nothing>") {
                return text;
            }
        }
        return "<nothing>";
    }
};

}  // namespace

TEST(Radctl, CtrlCInterruptsItsOwnTask) {
    RunningTask task;
    task.start();

    // SIGINT makes radctl send "S1 interrupt" and keep running until the interrupt's ACK and final
    // reply arrive. It prints both, adds the hint line, and exits with 130.
    task.radctl.signal(SIGINT);
    EXPECT_EQ(task.nextNonPoll(), "S1 interrupt");
    EXPECT_TRUE(task.radctl.running()) << "ended before the task did";
    task.engine.reply("S1 ACK");
    task.engine.reply("S1 OK \xe4\xbb\xbb\xe5\x8a\xa1 S1 \xe5\xb7\xb2\xe8\xa2\xab\xe4\xb8\xad\xe6\x96\xad");
    EXPECT_EQ(task.radctl.wait(2s), 130);
    EXPECT_NE(task.radctl.errors().find("interrupting measure rssiA 5180..."), std::string::npos)
        << task.radctl.errors();
    EXPECT_EQ(task.radctl.output(),
              "S1 ACK\nS1 ACK\nS1 OK \xe4\xbb\xbb\xe5\x8a\xa1 S1 \xe5\xb7\xb2\xe8\xa2\xab\xe4\xb8\xad\xe6\x96\xad\n"
              "  = the task of that session was interrupted\n");
}

TEST(Radctl, CtrlCEndsAtOnceWhenNoTaskOfItsOwnRunsOrIsPressedTwice) {
    {
        // Before the ACK radctl does not yet own a task, so SIGINT ends it with 130 and no
        // interrupt is sent.
        SCOPED_TRACE("before the ACK");
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), {"measure", "rssiA", "5180"});
        ASSERT_EQ(engine.receive(), "S1 measure rssiA 5180");
        radctl.signal(SIGINT);
        EXPECT_EQ(radctl.wait(1s), 130);
        EXPECT_EQ(engine.receive(200ms), "<nothing>") << "interrupted a task that may be another's";
    }
    {
        // A second SIGINT while the interrupt is still unanswered ends radctl at once.
        SCOPED_TRACE("twice");
        RunningTask task;
        task.start();
        task.radctl.signal(SIGINT);
        ASSERT_EQ(task.nextNonPoll(), "S1 interrupt");
        task.radctl.signal(SIGINT);
        EXPECT_EQ(task.radctl.wait(1s), 130);
    }
    {
        // With the interrupt never answered, radctl still ends with 130 within 5 s and reports it
        // on standard error.
        SCOPED_TRACE("the interrupt unanswered");
        RunningTask task;
        task.start();
        task.radctl.signal(SIGINT);
        ASSERT_EQ(task.nextNonPoll(), "S1 interrupt");
        EXPECT_EQ(task.radctl.wait(5s), 130);
        EXPECT_NE(task.radctl.errors().find("no answer to the interrupt"), std::string::npos) << task.radctl.errors();
    }
}

TEST(Radctl, RefusesBadUsageWithoutSending) {
    // The three are no command at all, a time-out that is not a number, and a session with a
    // space. Each exits with 2, prints usage, and sends nothing.
    for (const Words& args : {Words{}, Words{"--timeout", "soon", "version"}, Words{"--session", "a b", "version"}}) {
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), args);
        ASSERT_TRUE(radctl.started());
        EXPECT_EQ(radctl.wait(3s), 2);
        EXPECT_NE(radctl.errors().find("usage"), std::string::npos) << radctl.errors();
        EXPECT_EQ(engine.receive(100ms), "<nothing>");
    }
}

TEST(Radctl, AsksTheRealEngineForItsVersion) {
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();

    // No --port is given, so radctl uses its default, which the started engine serves.
    Process radctl({RADADO_RADCTL_BIN, "--timeout", "5", "version"});
    EXPECT_EQ(radctl.wait(10s), 0) << radctl.errors();
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 OK 46.42v6e7r\n");
}

TEST(Radctl, HelpComesFromRadctlItself) {
    FakeEngine engine;
    // help is answered by radctl itself, and nothing goes to the engine.
    Process radctl = startRadctl(engine.port(), {"help", "measure"});
    EXPECT_EQ(radctl.wait(3s), 0) << radctl.errors();
    EXPECT_NE(radctl.output().find("  measure rssiA <MHz>\n"), std::string::npos) << radctl.output();
    EXPECT_EQ(engine.receive(100ms), "<nothing>");
}

// The hint goes to standard error: standard output keeps the engine's lines.
TEST(Radctl, ListsTheValidWordsUnderARefusedSubword) {
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();

    // Standard output holds the engine's lines plus the hint line, while the list of valid words
    // goes to standard error.
    Process radctl({RADADO_RADCTL_BIN, "--timeout", "5", "check", "gen"});
    EXPECT_EQ(radctl.wait(10s), 1) << radctl.errors();
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 ERR \xe6\x9c\xaa\xe7\x9f\xa5\xe8\xae\xbe\xe5\xa4\x87'gen'!\n"
                               "  = `check` does not know that target\n");
    EXPECT_NE(radctl.errors().find("'check' takes one of: target, generator, analyzer, acpower, peak, read"),
              std::string::npos)
        << radctl.errors();
}

// The search for a device runs for seconds with none on the network.
TEST(Radctl, CtrlCInterruptsTheRealEnginesTask) {
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();

    // check target runs for seconds with no device on the network; the 500 ms sleep makes sure it
    // is under way before SIGINT.
    Process radctl({RADADO_RADCTL_BIN, "--timeout", "30", "check", "target"});
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(radctl.running()) << radctl.output() << radctl.errors();
    radctl.signal(SIGINT);
    EXPECT_EQ(radctl.wait(5s), 130) << radctl.errors();
    EXPECT_TRUE(radctl.output().starts_with("S1 ACK\n")) << radctl.output();
    EXPECT_NE(radctl.errors().find("interrupting check target..."), std::string::npos) << radctl.errors();

    // A version request that succeeds within 10 s shows the engine has ended the interrupted task.
    Process after({RADADO_RADCTL_BIN, "--timeout", "5", "version"});
    EXPECT_EQ(after.wait(10s), 0) << "the task still runs: " << after.output();
}

// A final reply in the system's own Chinese gets its English meaning on the
// next line; an English one, and the progress before it, get none.
TEST(Radctl, PrintsTheEnglishMeaningUnderAChineseFinalReply) {
    struct Case {
        // Only a known final reply gets its English line. A WIP line, an English reply and an
        // unknown reply get none, whatever language they are in.
        const char* name;
        std::string_view final;
        std::string_view expected;
    } cases[] = {
        {"Chinese ERR", "S1 ERR 等待重启超时",
         "S1 ACK\nS1 WIP 开始重启 ...\nS1 ERR 等待重启超时\n  = the device did not come back after its restart in time\n"},
        {"English ERR", "S1 ERR TIMEOUT", "S1 ACK\nS1 WIP 开始重启 ...\nS1 ERR TIMEOUT\n"},
        {"the device's own words", "S1 ERR 设备自己的话", "S1 ACK\nS1 WIP 开始重启 ...\nS1 ERR 设备自己的话\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), {"reboot"});
        ASSERT_TRUE(radctl.started());
        ASSERT_EQ(engine.receive(), "S1 reboot");
        engine.reply("S1 ACK");
        for (std::string_view answer : {std::string_view("S1 WIP 开始重启 ..."), c.final}) {
            ASSERT_EQ(engine.receive(), "S1 ?");
            engine.reply(answer);
        }
        EXPECT_EQ(radctl.wait(2s), 1);
        EXPECT_EQ(radctl.output(), c.expected);
    }
}

TEST(Radctl, ExplainsTheRealEnginesChineseRefusal) {
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();

    Process radctl({RADADO_RADCTL_BIN, "--timeout", "5", "measure"});
    EXPECT_EQ(radctl.wait(10s), 1) << radctl.errors();
    // The real engine's refusal of measure without a function gets its English hint line.
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 ERR 测量指令缺少待测功能!\n  = `measure` needs a function\n");
}
