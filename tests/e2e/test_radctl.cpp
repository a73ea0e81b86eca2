// radctl against a scripted engine on loopback, and once against the real one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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
    uint16_t port() const { return socket_.port(); }

    // The next request text, or "<nothing>".
    std::string receive(std::chrono::milliseconds limit = 3s) {
        std::optional<Datagram> datagram = socket_.receive(limit);
        if (!datagram) return "<nothing>";
        client_ = datagram->fromPort;
        return datagram->text;
    }

    void reply(std::string_view text) { socket_.sendTo(client_, text); }

    // The same text from another port, which radctl must not take for the engine.
    void replyFromStranger(std::string_view text) { stranger_.sendTo(client_, text); }

private:
    UdpEndpoint socket_;
    UdpEndpoint stranger_;
    uint16_t client_ = 0;
};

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        Process radctl = startRadctl(engine.port(), c.args);
        ASSERT_TRUE(radctl.started());
        ASSERT_EQ(engine.receive(), c.request);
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

    auto nextPoll = [&](std::chrono::milliseconds minGap) {
        ASSERT_EQ(engine.receive(), "S1 ?");
        EXPECT_GE(Clock::now() - answeredAt, minGap) << "polled too soon";
        EXPECT_TRUE(radctl.running()) << "ended before the final reply";
    };
    nextPoll(40ms);
    for (std::string_view answer : {"S1 WIP step 1", "S1 OK ", "S1 OK ", "S1 OK "}) {
        engine.reply(answer);
        answeredAt = Clock::now();
        nextPoll(90ms);
    }

    EXPECT_EQ(engine.receive(300ms), "<nothing>") << "a second poll while one is outstanding";
    EXPECT_TRUE(radctl.running()) << "ended before the final reply";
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
    for (std::string_view answer : {"S1 WIP step 1", "S1 OK ", "S1 ERR boom"}) {
        ASSERT_EQ(engine.receive(), "S1 ?");
        engine.reply(answer);
    }
    EXPECT_EQ(radctl.wait(2s), 1);
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 WIP step 1\nS1 ERR boom\n");
}

TEST(Radctl, GivesUpAfterTheTimeout) {
    struct Case {
        const char* name;
        bool acceptsTheCommand;  // ACK, then every poll answered with the bare OK
    } cases[] = {{"engine silent", false}, {"task never ends", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine;
        const Clock::time_point start = Clock::now();
        Process radctl = startRadctl(engine.port(), {"--timeout", "1", "prepare"});
        ASSERT_TRUE(radctl.started());
        ASSERT_EQ(engine.receive(), "S1 prepare");
        if (c.acceptsTheCommand) engine.reply("S1 ACK");
        while (radctl.running() && Clock::now() - start < 5s) {
            if (engine.receive(20ms) == "S1 ?") engine.reply("S1 OK ");
        }
        EXPECT_EQ(radctl.wait(0ms), 2);
        EXPECT_GE(Clock::now() - start, 1s);
        EXPECT_LT(Clock::now() - start, 3s);
        EXPECT_NE(radctl.errors().find("no final reply"), std::string::npos) << radctl.errors();
    }
}

TEST(Radctl, RefusesBadUsageWithoutSending) {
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

    Process radctl({RADADO_RADCTL_BIN, "--timeout", "5", "version"});
    EXPECT_EQ(radctl.wait(10s), 0) << radctl.errors();
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 OK 46.42v6e7r\n");
}

// A final reply in the system's own Chinese gets its English meaning on the
// next line; an English one, and the progress before it, get none.
TEST(Radctl, PrintsTheEnglishMeaningUnderAChineseFinalReply) {
    struct Case {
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
    EXPECT_EQ(radctl.output(), "S1 ACK\nS1 ERR 测量指令缺少待测功能!\n  = `measure` needs a function\n");
}
