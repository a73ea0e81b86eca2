#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProxyFixture.h"
#include "device/tsp_ump.h"
#include "proxy/ProxyEvents.h"
#include "util/TimeUtil.h"

namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

// A task whose behaviour on each tick is scripted by the test.
struct ScriptedRunner {
    Runner runner;
    int finishOnTick;        // 0: never
    int code;
    const char* finalText;
    const char* progressText;  // written on every running tick when set
    int ticksSeen;
};

int scriptedRunnerOnTimer(void* context) {
    auto* self = static_cast<ScriptedRunner*>(context);
    ++self->runner.ticks;
    ++self->ticksSeen;
    if (self->progressText != nullptr) setRunnerProgress(&self->runner, self->progressText);
    if (self->finishOnTick != 0 && self->ticksSeen >= self->finishOnTick) {
        presetRunner(&self->runner, self->code, self->finalText);
        submitRunner(&self->runner);
    }
    return self->runner.result;
}

int scriptedRunnerOnTestResponse(void* context, const char* response) {
    auto* self = static_cast<ScriptedRunner*>(context);
    presetRunner(&self->runner, 1, response);
    submitRunner(&self->runner);
    return self->runner.result;
}

class ServiceLoopTest : public ProxyFixture {
protected:
    void start(const char* session, int finishOnTick, int code, const char* finalText,
               const char* progressText = nullptr) {
        task = ScriptedRunner{};
        task.runner.context = &task;
        task.runner.onTimer = scriptedRunnerOnTimer;
        task.runner.onTestResponse = scriptedRunnerOnTestResponse;
        initRunnerSession(&task.runner, session, nullptr, "scripted");
        task.finishOnTick = finishOnTick;
        task.code = code;
        task.finalText = finalText;
        task.progressText = progressText;
        server->curRunner = &task.runner;
    }

    void tick() { proxyServerOnTimer(server.get()); }

    ScriptedRunner task;
};

TEST_F(ServiceLoopTest, ProgressReachesThePollOnce) {
    start("S2", 0, 0, nullptr, "step 1");
    tick();
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 WIP step 1");
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 OK ");
    request("S9 ?");
    EXPECT_EQ(reply(), "S9 OK ");
}

TEST_F(ServiceLoopTest, FinalReplyIsSentAtOnceWhenTheTaskAsksForIt) {
    start("S2", 2, 1, "-48 21");
    tick();
    EXPECT_EQ(replies(), Replies{});
    EXPECT_EQ(server->curRunner, &task.runner);
    tick();
    EXPECT_EQ(reply(), "S2 OK -48 21");
    EXPECT_EQ(server->curRunner, nullptr);
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 OK ");
}

// A second UI client on a loopback socket of its own, beside the fixture's.
class OtherClient {
public:
    // `engine` is read at each send: the fixture learns its port in SetUp.
    explicit OtherClient(const sockaddr_in* engine) : engine_(engine) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socket_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }

    // Sends one request and lets the engine receive it.
    void send(ProxyServer* server, const std::string& text) {
        sendto(socket_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(engine_),
               sizeof *engine_);
        onUiPacket(server);
    }

    // Every datagram that reached this client until the line goes quiet.
    Replies replies() {
        Replies all;
        timeval tv{0, 50000};
        setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        for (ssize_t n; (n = recv(socket_.get(), buf, sizeof buf, 0)) >= 0;)
            all.emplace_back(buf, static_cast<std::size_t>(n));
        return all;
    }

private:
    const sockaddr_in* engine_;
    UniqueFd socket_;
};

// Clients are told apart by their address and port, not by the session word
// they use: two shells running radctl send the same default session.
class ReplyRoutingTest : public ServiceLoopTest {
protected:
    // A scripted task started by `starter`, as the dispatcher starts one.
    void startFrom(OtherClient& starter, const char* session, int finishOnTick, const char* finalText,
                   const char* progressText = nullptr) {
        starter.send(server.get(), std::string(session) + " version");
        starter.replies();
        start(session, finishOnTick, 1, finalText, progressText);
        rememberTaskPeer(server.get());
    }

    OtherClient a{&serverAddr};
    OtherClient b{&serverAddr};
    OtherClient c{&serverAddr};
};

// Whoever else talks while a task runs (the same session's poll from another
// shell, another session's poll, junk) must not receive the task's final
// reply: only the client that started it does.
TEST_F(ReplyRoutingTest, AFinalReplyGoesOnlyToTheStarter) {
    deliver("S1 clean");  // a real task, started by the fixture's client
    ASSERT_EQ(reply(), "S1 ACK");
    ASSERT_NE(server->curRunner, nullptr);
    b.send(server.get(), "S1 ?");
    b.send(server.get(), "X9 ?");
    b.send(server.get(), "junk");
    EXPECT_EQ(b.replies(), (Replies{"S1 OK ", "X9 OK ", " ERR UI指令不完整"}));
    tick();
    EXPECT_EQ(reply(), "S1 ERR target device not ready");
    EXPECT_EQ(b.replies(), Replies{});

    // The same with a task that reports progress and leaves its final reply
    // for the poll.
    startFrom(a, "S2", 3, "done", "step");
    task.runner.needReply = 0;
    tick();
    b.send(server.get(), "S2 ?");
    EXPECT_EQ(b.replies(), Replies{"S2 OK "});
    a.send(server.get(), "S2 ?");
    EXPECT_EQ(a.replies(), Replies{"S2 WIP step"});
    tick();
    tick();
    EXPECT_EQ(server->curRunner, nullptr);
    b.send(server.get(), "S2 ?");
    EXPECT_EQ(b.replies(), Replies{"S2 OK "});
    a.send(server.get(), "S2 ?");
    EXPECT_EQ(a.replies(), Replies{"S2 OK done"});
    EXPECT_EQ(reply(50), "<none>");
}

// The client that started an interrupted task gets its final ERR; the one
// that interrupted it gets the OK. The starter, still polling, never takes
// the reply of a task started after it.
TEST_F(ReplyRoutingTest, AnInterruptedTasksStarterIsToldAndTakesNoLaterReply) {
    fs::path dir = fs::temp_directory_path() / ("loop-interrupt-" + std::to_string(::getpid()));
    config.logDir.assign(dir.string());
    startFrom(a, "S1", 0, nullptr, "step");
    tick();
    testing::internal::CaptureStdout();
    b.send(server.get(), "S1 interrupt");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.replies(), (Replies{"S1 ACK", "S1 OK 任务 S1 已被中断"}));
    EXPECT_EQ(a.replies(), Replies{"S1 ERR task interrupted"});
    EXPECT_EQ(server->curRunner, nullptr);
    EXPECT_NE(console.find(": task finished with code -20 and reply S1 ERR task interrupted\n"), std::string::npos)
        << console;
    std::ifstream results(dir / "results.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(results, line));
    EXPECT_NE(line.find("\"result\":-20,\"reply\":\"S1 ERR task interrupted\""), std::string::npos) << line;
    fs::remove_all(dir);

    // A later task of the same session, by another client: the old starter's
    // polls get the empty answer, its progress and final reply go to C.
    startFrom(c, "S1", 3, "measured", "working");
    tick();
    a.send(server.get(), "S1 ?");
    EXPECT_EQ(a.replies(), Replies{"S1 OK "});
    tick();
    a.send(server.get(), "S1 ?");
    tick();
    a.send(server.get(), "S1 ?");
    EXPECT_EQ(a.replies(), (Replies{"S1 OK ", "S1 OK "}));
    EXPECT_EQ(c.replies(), Replies{"S1 OK measured"});
}

TEST_F(ServiceLoopTest, SendersOutsideUiClientsAreIgnored) {
    ASSERT_TRUE(parseUiClientNet("127.0.0.9/32", &config.uiClients.nets[0]));
    config.uiClients.count = 1;
    QuietConsole quiet;
    deliver("S1 version");
    EXPECT_EQ(reply(), "<none>");
    ASSERT_TRUE(parseUiClientNet("127.0.0.0/24", &config.uiClients.nets[0]));
    deliver("S1 ?");
    EXPECT_EQ(reply(), "S1 OK ");
}

TEST_F(ServiceLoopTest, ControlBytesOfARequestNeverReachTheConsole) {
    testing::internal::CaptureStdout();
    deliver("S1 \x1b[2Jx\x07");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply(), "S1 NAK unknown command '?[2Jx?'");
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_EQ(console.find('\x07'), std::string::npos) << console;
}

TEST_F(ServiceLoopTest, FinalReplyWaitsForThePollWithoutNeedReply) {
    start("S2", 1, -12, "超时");
    task.runner.needReply = 0;
    tick();
    EXPECT_EQ(replies(), Replies{});
    EXPECT_EQ(server->curRunner, nullptr);
    request("S3 ?");
    EXPECT_EQ(reply(), "S3 OK ");
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 ERR 超时");
}

TEST_F(ServiceLoopTest, RunnerWithoutTimerEndsWithMinus999) {
    start("S2", 0, 0, nullptr);
    task.runner.onTimer = nullptr;
    testing::internal::CaptureStdout();
    tick();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->curRunner, nullptr);
    EXPECT_EQ(task.runner.result, RUNNER_ERR_NO_TIMER);
    EXPECT_NE(console.find(": task finished with code -999 and reply \n\n"), std::string::npos) << console;
}

TEST_F(ServiceLoopTest, BusyRuleRefusesEverythingButPollAndInterrupt) {
    start("S2", 0, 0, nullptr, "working");
    request("S5 version");
    EXPECT_EQ(replies(), Replies{"S5 ERR 指令 S2 尚未结束"});
    request("S5 help");
    EXPECT_EQ(replies(), Replies{"S5 ERR 指令 S2 尚未结束"});
    request("S5 nonsense");
    EXPECT_EQ(replies(), Replies{"S5 ERR 指令 S2 尚未结束"});
    request("S5 ?");
    EXPECT_EQ(replies(), Replies{"S5 OK "});

    tick();
    request("S5 interrupt");
    // Here the task's starter and the interrupting client are one.
    EXPECT_EQ(replies(), (Replies{"S5 ACK", "S2 ERR task interrupted", "S5 OK 任务 S2 已被中断"}));
    EXPECT_EQ(server->curRunner, nullptr);
    // The interrupted task's last progress line goes with it.
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 OK ");
}

// A finished task's progress must not be handed to the polls of the next
// task of the same session.
TEST_F(ServiceLoopTest, AFinishedTasksProgressIsNotHandedOn) {
    start("S2", 2, 1, "done", "step 1");
    tick();
    tick();
    EXPECT_EQ(reply(), "S2 OK done");
    start("S2", 0, 0, nullptr);
    tick();
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 OK ");
}

// Time-outs count from the start of each task: an interrupted task's ticks
// must not shorten the wait of the next one.
TEST_F(ServiceLoopTest, EveryTaskStartsItsTimeOutsAfresh) {
    QuietConsole quiet;
    addTarget();
    request("S1 test button");
    for (int i = 0; i < 1900; ++i) tick();
    request("S1 interrupt");
    request("S1 test button");
    replies();
    for (int i = 0; i < 100; ++i) tick();
    EXPECT_EQ(replies(), Replies{});
    ASSERT_NE(server->curRunner, nullptr);
    EXPECT_EQ(server->curRunner->ticks, 100);
}

TEST_F(ServiceLoopTest, ADepositBelongsOnlyToTheRunningTasksSession) {
    start("S2", 0, 0, nullptr, "old");
    tick();
    task.progressText = nullptr;
    start("S3", 0, 0, nullptr);
    tick();
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 OK ");
}

TEST_F(ServiceLoopTest, DeviceEventsReachOnlyTheCurrentRunner) {
    EXPECT_EQ(onTestResponse(server.get(), 0, "OK"), 0);
    EXPECT_EQ(onFabResponse(server.get(), 0, "x"), 0);
    start("S2", 0, 0, nullptr);
    EXPECT_EQ(onFabResponse(server.get(), 0, "x"), 0);
    EXPECT_EQ(onTestResponse(server.get(), 7, "VALUE:1"), 1);
    tick();
    EXPECT_EQ(reply(), "S2 OK VALUE:1");
}

TEST_F(ServiceLoopTest, FinishingClosesTheRunnerLog) {
    fs::path dir = fs::temp_directory_path() / ("loop-log-" + std::to_string(::getpid()));
    start("S2", 1, 1, "done");
    ASSERT_TRUE(openRunnerLog(&task.runner, dir.c_str(), "S2"));
    tick();
    EXPECT_FALSE(task.runner.logFile);
    fs::remove_all(dir);
}

// A reply that carries a secret reaches the UI, and neither the console nor
// the results log.
TEST_F(ServiceLoopTest, ASecretReplyGoesToTheUiOnly) {
    fs::path dir = fs::temp_directory_path() / ("loop-secret-" + std::to_string(::getpid()));
    config.logDir.assign(dir.string());
    start("S2", 1, 1, "5ec7e7c0ffee");
    task.runner.secretReply = 1;
    testing::internal::CaptureStdout();
    tick();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply(), "S2 OK 5ec7e7c0ffee");
    EXPECT_NE(console.find("reply <secret withheld>"), std::string::npos) << console;
    std::ifstream results(dir / "results.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(results, line));
    EXPECT_NE(line.find("\"reply\":\"<secret withheld>\""), std::string::npos) << line;
    EXPECT_EQ((console + line).find("5ec7e7c0ffee"), std::string::npos);
    fs::remove_all(dir);
}

// The record keeps the request that started the task, without its session
// word, and how long the task ran; a task started otherwise has no command.
TEST_F(ServiceLoopTest, TheRecordHoldsTheCommandAsTypedAndTheDuration) {
    fs::path dir = fs::temp_directory_path() / ("loop-command-" + std::to_string(::getpid()));
    config.logDir.assign(dir.string());
    QuietConsole quiet;
    request("S4 led 7");  // no target: the task ends on its first tick
    ASSERT_NE(server->curRunner, nullptr);
    tick();
    start("S5", 1, 1, "done");
    tick();
    std::ifstream results(dir / "results.jsonl");
    std::string typed;
    std::string scripted;
    ASSERT_TRUE(std::getline(results, typed));
    ASSERT_TRUE(std::getline(results, scripted));
    EXPECT_NE(typed.find("\"session\":\"S4\""), std::string::npos) << typed;
    EXPECT_NE(typed.find(",\"command\":\"led 7\",\"duration_ms\":0}"), std::string::npos) << typed;
    EXPECT_NE(scripted.find(",\"command\":\"\",\"duration_ms\":"), std::string::npos) << scripted;
    fs::remove_all(dir);
}

// A steady stream of polls must not hold back the ticks that drive every
// runner's time-outs.
TEST_F(ServiceLoopTest, TicksKeepComingUnderAStreamOfDatagrams) {
    start("S2", 0, 0, nullptr);
    server->nextTickMicros = monotonicMicros() + kTickMicros;
    int64_t end = monotonicMicros() + 300000;
    while (monotonicMicros() < end) {
        sockaddr_in to = serverAddr;
        sendto(client.get(), "S9 ?", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        serveProxyPass(server.get());
    }
    EXPECT_GE(task.ticksSeen, 5);
    EXPECT_LE(task.ticksSeen, 31);
}

// A device that stands in for the target: a loopback socket that reads the
// test operations the engine sends.
class RadioStopTest : public ServiceLoopTest {
protected:
    void SetUp() override {
        ServiceLoopTest::SetUp();
        addTarget(UCS_AS_OLD_DEV);
        sockaddr_in any = loopback();
        device.reset(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_EQ(bind(device.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t len = sizeof any;
        getsockname(device.get(), reinterpret_cast<sockaddr*>(&any), &len);
        server->umpManager.target->peer = any;
    }

    std::vector<std::string> testOpers() {
        std::vector<std::string> texts;
        uint8_t frame[2048];
        // The engine sends before it returns: whatever it sent is waiting.
        for (ssize_t n; (n = recv(device.get(), frame, sizeof frame, MSG_DONTWAIT)) >= 18;) {
            if (readLe16(&frame[4]) == TSP_TEST_OPER)
                texts.emplace_back(reinterpret_cast<char*>(frame) + 16, static_cast<std::size_t>(n) - 18);
        }
        return texts;
    }

    UniqueFd device;
};

enum class TaskEnd { Interrupted, Failed, Succeeded };

struct RadioStopCase {
    const char* task;
    Runner* (*record)(ProxyServer*);
    TaskEnd end;
    bool stopSent;
};

int failAtOnce(void* context) {
    auto* runner = static_cast<Runner*>(context);
    abortRunner(runner, RUNNER_ERR_INSTRUMENT, "analyzer lost");
    return runner->result;
}

int succeedAtOnce(void* context) {
    auto* runner = static_cast<Runner*>(context);
    presetRunner(runner, RUNNER_OK, "");
    submitRunner(runner);
    return runner->result;
}

TEST_F(RadioStopTest, ATransmitOrReceiveTaskThatEndsEarlyStopsTheRadio) {
    const RadioStopCase cases[] = {
        {"tssi", [](ProxyServer* s) { return &s->tssiARunner.runner; }, TaskEnd::Interrupted, true},
        {"rssi", [](ProxyServer* s) { return &s->rssiRunner.runner; }, TaskEnd::Interrupted, true},
        {"sense", [](ProxyServer* s) { return &s->senseRunner.runner; }, TaskEnd::Failed, true},
        {"phase noise", [](ProxyServer* s) { return &s->phaseNoiseRunner.runner; }, TaskEnd::Failed, true},
        {"tone", [](ProxyServer* s) { return &s->txToneRunner.runner; }, TaskEnd::Failed, true},
        // A tone that started keeps transmitting until `stop tone`.
        {"tone", [](ProxyServer* s) { return &s->txToneRunner.runner; }, TaskEnd::Succeeded, false},
        {"clean", [](ProxyServer* s) { return &s->cleanRunner.runner; }, TaskEnd::Interrupted, false},
        {"clean", [](ProxyServer* s) { return &s->cleanRunner.runner; }, TaskEnd::Failed, false},
    };
    QuietConsole quiet;
    for (const RadioStopCase& c : cases) {
        Runner* runner = c.record(server.get());
        initRunnerSession(runner, "S1", server->umpManager.target, c.task);
        runner->context = runner;
        runner->onTimer = c.end == TaskEnd::Succeeded ? succeedAtOnce : failAtOnce;
        server->curRunner = runner;
        if (c.end == TaskEnd::Interrupted)
            request("S1 interrupt");
        else
            tick();
        replies();
        EXPECT_EQ(server->curRunner, nullptr);
        std::vector<std::string> expected;
        if (c.stopSent) expected.push_back("test_stop");
        EXPECT_EQ(testOpers(), expected) << c.task << " " << static_cast<int>(c.end);
    }
}

}  // namespace

namespace {

// Ticks keep a fixed cadence: a short stall is made up tick by tick, a long
// one (a blocking instrument call) is not replayed as a burst.
TEST_F(ServiceLoopTest, ShortStallsAreMadeUpLongOnesDropped) {
    int64_t now = monotonicMicros();
    server->nextTickMicros = now - 5 * kTickMicros;
    uint64_t before = server->tickCount;
    for (int pass = 0; pass < 6; ++pass) serveProxyPass(server.get());
    EXPECT_GE(server->tickCount - before, 6u);  // each pass had a tick due
    EXPECT_GT(server->nextTickMicros, now);

    now = monotonicMicros();
    server->nextTickMicros = now - 3 * kMaxTickCatchUpMicros;
    before = server->tickCount;
    serveProxyPass(server.get());
    EXPECT_EQ(server->tickCount - before, 1u);
    EXPECT_GE(server->nextTickMicros, now + kTickMicros);
}

}  // namespace

namespace {

int64_t gTestMicros = 0;
int64_t testMonotonic() { return gTestMicros; }

// The loop takes its time from the clock seam: on a clock that stands still
// it ticks once and then only serves the sockets, each 10 ms moved on is one
// more tick, and a long stall is not made up in a burst.
TEST_F(ProxyFixture, TheLoopTicksOnTheClockItIsGiven) {
    QuietConsole quiet;
    gTestMicros = 5'000'000;
    setMonotonicClock(testMonotonic);
    server->nextTickMicros = gTestMicros;
    uint64_t start = server->tickCount;
    EXPECT_EQ(serveProxyPassWithin(server.get(), 0), 0);
    EXPECT_EQ(serveProxyPassWithin(server.get(), 0), 0);
    EXPECT_EQ(server->tickCount, start + 1);
    gTestMicros += kTickMicros;
    serveProxyPassWithin(server.get(), 0);
    EXPECT_EQ(server->tickCount, start + 2);
    gTestMicros += 100 * kTickMicros;
    for (int i = 0; i < 5; ++i) serveProxyPassWithin(server.get(), 0);
    EXPECT_EQ(server->tickCount, start + 3);
    EXPECT_EQ(server->nextTickMicros, gTestMicros + kTickMicros);
    setMonotonicClock(nullptr);
    EXPECT_GT(monotonicMicros(), 0);
    EXPECT_NE(monotonicMicros(), gTestMicros);
}

TEST(TickQuantities, MillisecondsAndTicksMeetAtTheTenMillisecondTick) {
    static_assert(ticksFromMs(15000) == 1500);
    static_assert(ticksFromMs(1) == 1);
    static_assert(ticksFromMs(0) == 0);
    static_assert(msFromTicks(299) == 2990);
    EXPECT_EQ(kTickMicros, msFromTicks(1) * 1000);
}

}  // namespace
