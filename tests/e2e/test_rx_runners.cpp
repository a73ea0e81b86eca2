// The RSSI and sensitivity runners against the simulated generator, with a
// stand-in device socket and a clock the test moves.

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/FabConfig.h"
#include "e2e/RunnerFixture.h"
#include "e2e/Station.h"
#include "instrument/Generator.h"
#include "runner/RssiRunner.h"
#include "runner/SenseRunner.h"
#include "unit/FakeDevice.h"
#include "util/TimeUtil.h"

namespace {

// Drives the RSSI and sensitivity runners through whole tasks against the simulated signal
// generator. Each test starts a runner, steps its timer one tick at a time, reads the device
// operations it queued on the link, and feeds back the device's text answers. It then checks the
// reply string, the task values, the generator model and the session log. Request pacing is
// counted in ticks, while time-based rules only see `gNowMs`, which the tests move by hand to hit
// each limit exactly.
constexpr char kGeneratorIp[] = "127.0.0.20";
using Opers = std::vector<std::string>;

// Builds a device answer to test_get_rssi with a fixed snr of 31; reading(-79, -110) gives
// VALUE:{"fch":1,"snr":31,"rssi_a":-79,"rssi_b":-110,"wrong":0,"total":1000}. Tests pass fch 0 for
// a reading the runners treat as not ready, and wrong/total as the packet errors shown in
// progress.
std::string reading(int a, int b, int fch = 1, int wrong = 0, int total = 1000) {
    // 160 bytes hold the fixed text plus six ints of at most eleven characters each.
    char text[160];
    std::snprintf(text, sizeof text,
                  "VALUE:{\"fch\":%d,\"snr\":31,\"rssi_a\":%d,\"rssi_b\":%d,\"wrong\":%d,\"total\":%d}", fch, a, b,
                  wrong, total);
    return text;
}

// Shared fixture: the base runs the simulated generator at kGeneratorIp, and this class owns the
// Generator handle given to the runners, closing it at teardown only if a runner left it open.
class RxRunners : public InstrumentRunnerTest {
protected:
    RxRunners() : InstrumentRunnerTest(InstrumentKind::kGenerator, kGeneratorIp) {}
    void SetUp() override {
        InstrumentRunnerTest::SetUp();
        // The handle is initialised after the base setup, so each test's runner starts from a
        // fresh handle.
        initGenerator(&generator);
    }
    void closeInstrument() override {
        if (isGeneratorOpen(&generator)) closeGenerator(&generator);
    }

    GeneratorModel generatorModel() {
        GeneratorModel copy;
        // The model is read through `paused` and returned as a copy, so later commands cannot
        // change what the test compares.
        paused([&](InstrumentServer& s) { copy = s.model().generator; });
        return copy;
    }

    // Each session logs to its own file named after the session id, so "S1" reads logDir/S1.log.
    std::string logFile(const char* session) { return readFile(logDir / (std::string(session) + ".log")); }

    Generator generator{};
};

class RssiRunnerTest : public RxRunners {
protected:
    // Re-initialises the runner, so looped cases share no state, then starts S1 at 5180 MHz, power
    // -60, expect -50, load 22.7. Setting the generator happens inside startRssiRunner, so a
    // failure there already carries a reply; one tick then sends the start request.
    void start(int path = 'A') {
        initRssiRunner(&rssi, &generator, &config);
        startRssiRunner(&rssi, "S1", link.client(), path, 5180, -60, -50, 22.7f);
        ASSERT_EQ(rssi.runner.result, 0) << rssi.runner.reply.c_str();
        EXPECT_EQ(tick(1), 0);
        ASSERT_EQ(link.testOpers(), Opers{"test_run_rssi freq=5180"});
        EXPECT_EQ(answer("OK"), 0);
    }
    // Returns only the last tick's result; tests size `count` so that the final tick lands on the
    // event they check.
    int tick(int count) {
        int result = 0;
        for (int i = 0; i < count; ++i) result = rssiRunnerOnTimer(&rssi);
        return result;
    }
    int answer(const std::string& text) { return rssiRunnerOnTestResponse(&rssi, text.c_str()); }
    // Waits out the reading interval, `ms` later, and answers the request.
    int read(int64_t ms, const std::string& text) {
        // Time rules see only gNowMs, while requests are paced in ticks: the next 80 ticks must
        // queue nothing and the 81st sends test_get_rssi, whatever `ms` is.
        gNowMs += ms;
        EXPECT_EQ(tick(80), 0);
        EXPECT_TRUE(link.testOpers().empty());
        EXPECT_EQ(tick(1), 0);
        EXPECT_EQ(link.testOpers(), Opers{"test_get_rssi"});
        return answer(text);
    }
    // The device confirms the stop; the task's result.
    int confirmStop() {
        // The answer that ended the run has already queued test_stop; answering OK returns the
        // task result, 1 on success or the error the run ended with.
        EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
        return answer("OK");
    }
    std::string reply() { return std::string(rssi.runner.reply.view()); }

    RssiRunner rssi{};
};

// -79 is 29 dB under expect, so the level goes from -60 to -31; a later -51 nudges it to -30; once
// 4 s pass with no change, the run settles on the last reading.
TEST_F(RssiRunnerTest, SteersTheLevelThenAnswersROnceQuiet) {
    start();
    // The load 22.7 is kept as the whole number 22.
    EXPECT_EQ(rssi.rx.load, 22);
    GeneratorModel model = generatorModel();
    EXPECT_EQ(model.frequencyMhz, 5180);
    // The start power reaches the generator before the first reading.
    EXPECT_EQ(model.levelDbm, -60);

    EXPECT_EQ(read(1000, reading(-79, -110)), 0);
    EXPECT_EQ(generatorModel().levelDbm, -31);  // -60 + (-50 - -79)
    // A reading on target changes nothing, so the quiet time keeps counting from the last change.
    EXPECT_EQ(read(1000, reading(-50, -80)), 0);
    EXPECT_EQ(read(1000, reading(-51, -80)), 0);  // within 4 s of the change: steered on
    // -31 + (-50 - -51) = -30.
    EXPECT_EQ(generatorModel().levelDbm, -30);
    // 3999 ms after the last change is not yet quiet.
    EXPECT_EQ(read(3999, reading(-50, -80)), 0);
    EXPECT_EQ(read(4000, reading(-49, -80)), 0);  // 4 s quiet: stable, whatever the reading
    EXPECT_EQ(confirmStop(), 1);
    EXPECT_EQ(reply(), "S1 OK -3 31");  // -30 - 22 - -49
    EXPECT_EQ(taskValues(rssi.runner), "R=-3 SNR=31");
    // Three commands: the start's -60, then -31 and -30.
    EXPECT_EQ(generatorModel().levelCommands, 3);

    // The log records the start parameters, the first steer, why the run settled and the stop
    // answer.
    std::string log = logFile("S1");
    EXPECT_NE(log.find("start rssi test - freq=5180MHz load=22 power=-60 expect=-50"), std::string::npos) << log;
    EXPECT_NE(log.find("set power to -31"), std::string::npos) << log;
    EXPECT_NE(log.find("stable after long no-operation"), std::string::npos) << log;
    EXPECT_NE(log.find("got response OK, task finished"), std::string::npos) << log;
}

// Each reading shows as progress with the level it was taken at; the
// outcome replaces the last one only once the receiver is stopped.
TEST_F(RssiRunnerTest, EachReadingIsShownAsProgress) {
    start();
    EXPECT_EQ(reply(), "");  // starting the receiver is no reading
    EXPECT_EQ(read(1000, reading(-79, -110)), 0);
    EXPECT_EQ(reply(), "S1 WIP reading 1: generator -60 dBm, device -79, expect -50");
    EXPECT_EQ(read(1000, reading(-100, -100, 0)), 0);  // not ready: no new reading
    EXPECT_EQ(reply(), "S1 WIP reading 1: generator -60 dBm, device -79, expect -50");
    // This reading comes 6 s after the steer to -31, more than 4 s, so it settles the run.
    EXPECT_EQ(read(5000, reading(-50, -80)), 0);
    EXPECT_EQ(reply(), "S1 WIP reading 2: generator -31 dBm, device -50, expect -50");
    EXPECT_EQ(confirmStop(), 1);
    // -31 - 22 - -50 = -3; the outcome replaces the last progress line.
    EXPECT_EQ(reply(), "S1 OK -3 31");
    // Progress lines also go to the log, indented under a WIP prefix.
    EXPECT_NE(logFile("S1").find("    WIP: reading 2: generator -31 dBm"), std::string::npos);
}

TEST_F(RssiRunnerTest, LevelChangesAreSpacedMoreThan300Ms) {
    start();
    gNowMs -= 700;  // the first reading comes 300 ms after the start
    EXPECT_EQ(read(1000, reading(-79, -110)), 0);
    // Only the start's command: 300 ms after the start level is too soon to steer.
    EXPECT_EQ(generatorModel().levelCommands, 1);
    EXPECT_EQ(read(1, reading(-79, -110)), 0);  // 301 ms
    // One more millisecond makes the gap 301 ms, and the steer to -31 goes out.
    EXPECT_EQ(generatorModel().levelDbm, -31);
}

TEST_F(RssiRunnerTest, LevelOutsideTheLimitsIsLeftAlone) {
    start();
    EXPECT_EQ(read(1000, reading(-100, -130)), 0);  // would be -10, above -20
    EXPECT_EQ(read(1000, reading(-140, -150)), 0);  // would be +30
    // Neither out-of-range level was sent; only the start's -60 was.
    EXPECT_EQ(generatorModel().levelCommands, 1);
    // 4 s after the start with no change, this reading settles the run.
    EXPECT_EQ(read(2000, reading(-100, -130)), 0);
    EXPECT_EQ(confirmStop(), 1);
    // -60 - 22 - -100 = 18, taken at the untouched start level.
    EXPECT_EQ(reply(), "S1 OK 18 31");
}

TEST_F(RssiRunnerTest, OscillationEndsAfterEightSeconds) {
    start();
    // Readings alternate so that the level changes every time; only the
    // repeat rule can end the run, and only after 8 s.
    int readings[] = {-52, -48, -52, -48, -52, -48, -52, -48, -52};
    // Each of the first eight readings steers the level, so none can settle the run.
    int n = 0;
    for (; n < 8; ++n) ASSERT_EQ(read(1000, reading(readings[n], -120)), 0) << n;
    // The ninth ends the run by the repeat rule instead of steering again.
    EXPECT_EQ(read(1000, reading(readings[n], -120)), 0);
    EXPECT_EQ(confirmStop(), 1);
    // The ninth reading's steer to -58 is not made, so the result is -60 - 22 - -52 = -30.
    EXPECT_EQ(rssi.rx.level, -60);
    EXPECT_EQ(reply(), "S1 OK -30 31");
}

// Path A needs rssi_a not below rssi_b, and path B the reverse; unparseable text, a device error
// and JSON without the reading keys each have their own reply.
TEST_F(RssiRunnerTest, FailuresAfterTheStartStopTheReceiver) {
    struct Case {
        int path;
        std::string answer;
        const char* reply;
    };
    const Case cases[] = {
        {'A', reading(-60, -59), "S1 ERR A路rssi小于B路，射频线接错？"},
        {'B', reading(-59, -60), "S1 ERR B路rssi小于A路，射频线接错？"},
        {'A', "nonsense", "S1 ERR RSSI解析错误"},
        {'A', "ERROR:rx", "S1 ERR RSSI读取操作失败"},
        {'A', "VALUE:{\"fch\":1}", "S1 ERR 未知RSSI结果"},
    };
    for (const Case& c : cases) {
        start(c.path);
        EXPECT_EQ(read(1000, c.answer), 0) << c.answer;
        // A failed reading is kept as presetResult and test_stop is queued; only the stop
        // confirmation returns that error.
        EXPECT_EQ(confirmStop(), c.reply[3] == 'O' ? 1 : rssi.runner.presetResult) << c.answer;
        EXPECT_EQ(reply(), c.reply) << c.answer;
    }
    // Equal readings pass on either path.
    start('B');
    // Equal readings count as a normal reading, and the runner goes on waiting for the next one.
    EXPECT_EQ(read(1000, reading(-60, -60)), 0);
    EXPECT_EQ(rssi.runner.status, RX_WAITING);
}

TEST_F(RssiRunnerTest, EleventhNotReadyReadingEndsTheRun) {
    start();
    // Ten not-ready readings are tolerated, and each leaves the run going.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(read(100, reading(0, 0, 0)), 0) << i;
    EXPECT_EQ(read(100, reading(0, 0, 0)), 0);
    // The eleventh ends the run, and -14 comes back with the stop confirmation.
    EXPECT_EQ(confirmStop(), -14);
    EXPECT_EQ(reply(), "S1 ERR 太多无效rssi读数");
}

TEST_F(RssiRunnerTest, SilentDeviceTimesOut) {
    initRssiRunner(&rssi, &generator, &config);
    startRssiRunner(&rssi, "S1", link.client(), 'A', 5180, -60, -50, 22);
    // With no answer to test_run_rssi, the runner waits 201 ticks and the 202nd times out; no stop
    // is sent, since the receiver never started.
    EXPECT_EQ(tick(201), 0);
    EXPECT_EQ(tick(1), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(link.testOpers(), Opers{"test_run_rssi freq=5180"});
    EXPECT_EQ(reply(), "S1 ERR RX oper timed out");

    start();
    // The 81st tick after the start answer sends the reading request.
    EXPECT_EQ(tick(81), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_get_rssi"});
    // An unanswered reading is given up within 301 ticks by stopping the receiver, not by failing
    // at once.
    EXPECT_EQ(tick(301), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
    // The stop also has 300 ticks; the 301st fails the task with -13.
    EXPECT_EQ(tick(300), 0);
    EXPECT_EQ(tick(1), -13);
    EXPECT_EQ(reply(), "S1 ERR stop rssi timed out");
}

TEST_F(RssiRunnerTest, StartFailuresEndTheTaskAtOnce) {
    start();
    // After the OK, the runner no longer waits for a start answer, so a late error is ignored.
    EXPECT_EQ(answer("ERROR:busy"), 0);  // not waiting for a start answer any more
    // Restarts the same runner without initRssiRunner.
    startRssiRunner(&rssi, "S1", link.client(), 'A', 5180, -60, -50, 22);
    tick(1);
    // Drops the queued start request, so the next check sees only what follows.
    link.testOpers();
    // An error answer to the start ends the task at once with no stop sent.
    EXPECT_EQ(answer("ERROR:busy"), RUNNER_ERR_DEVICE);
    EXPECT_EQ(reply(), "S1 ERR 启动RX失败！");
    EXPECT_TRUE(link.testOpers().empty());

    startRssiRunner(&rssi, "S1", link.client(), 'A', 5180, -60, -50, 22);
    tick(1);
    link.testOpers();
    // An unreadable start answer, unlike an error, returns 0 and queues test_stop; the parse error
    // comes back with the stop confirmation.
    EXPECT_EQ(answer("what"), 0);
    EXPECT_EQ(confirmStop(), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "S1 ERR RX结果解析错误");
}

TEST_F(RssiRunnerTest, RefusedLevelStopsTheRunWithMinus11) {
    start();
    // The generator now fails its power command, so the first steer fails.
    setFault(InstrumentKind::kGenerator, "close@:POW");
    EXPECT_EQ(read(1000, reading(-79, -110)), 0);
    // The instrument failure still stops the receiver before the task ends.
    EXPECT_EQ(confirmStop(), RUNNER_ERR_INSTRUMENT);
    EXPECT_EQ(reply(), "S1 ERR 设置信号发生器功率、频率失败！");
}

// The task that meets a dropped or overdue generator answer fails; the next
// task opens a new link by itself, with no `check generator` in between.
TEST_F(RssiRunnerTest, TheTaskAfterAGeneratorFaultOpensANewLink) {
    // A dropped frequency answer, a 4 s late one, and a dropped power answer each fail
    // startRssiRunner itself, before any tick.
    for (const char* fault : {"close@:FREQ", "late:4000@:FREQ", "close@:POW"}) {
        setFault(InstrumentKind::kGenerator, fault);
        initRssiRunner(&rssi, &generator, &config);
        startRssiRunner(&rssi, "S1", link.client(), 'A', 5180, -60, -50, 22.7f);
        EXPECT_EQ(rssi.runner.result, RUNNER_ERR_INSTRUMENT) << fault;
        EXPECT_EQ(reply(), "S1 ERR 设置信号发生器功率、频率失败！") << fault;
        // Nothing reaches the device when the generator could not be set.
        EXPECT_TRUE(link.testOpers().empty()) << fault;

        setFault(InstrumentKind::kGenerator, "none");
        // Clearing the fault is all the next task needs; start() asserts that it succeeds.
        start();  // the generator is set and the receive test requested
    }
}

TEST_F(RssiRunnerTest, StopAnswersDecideTheReply) {
    // Both stop failures give negative results, each with its own reply.
    const std::pair<const char*, const char*> cases[] = {
        {"ERROR:no", "S1 ERR stop device rssi failed"},
        {"??", "S1 ERR 停止测试结果解析错误"},
    };
    for (const auto& [answerText, replyText] : cases) {
        start();
        // Five seconds with a reading on target settles the run on this first reading.
        read(5000, reading(-50, -80));
        EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
        EXPECT_LT(answer(answerText), 0);
        EXPECT_EQ(reply(), replyText);
    }
}

// The sensitivity runner holds the generator at one level and counts good and bad readings; its
// start request goes out only on the 51st tick.
class SenseRunnerTest : public RxRunners {
protected:
    void start(int path = 'A') {
        initSenseRunner(&sense, &generator, &config);
        // Session S2 at 5180 MHz with generator level -80 and load 22.
        startSenseRunner(&sense, "S2", link.client(), path, 5180, -80, 0, 22);
        ASSERT_EQ(sense.runner.result, 0) << sense.runner.reply.c_str();
        EXPECT_EQ(tick(50), 0);
        EXPECT_TRUE(link.testOpers().empty());
        EXPECT_EQ(tick(1), 0);
        ASSERT_EQ(link.testOpers(), Opers{"test_run_rssi freq=5180"});
        EXPECT_EQ(answer("OK"), 0);
    }
    int tick(int count) {
        int result = 0;
        for (int i = 0; i < count; ++i) result = senseRunnerOnTimer(&sense);
        return result;
    }
    int answer(const std::string& text) { return senseRunnerOnTestResponse(&sense, text.c_str()); }
    // Readings are paced by ticks alone: 100 idle ticks, then the request on the 101st; the clock
    // is never moved.
    int read(const std::string& text) {
        EXPECT_EQ(tick(100), 0);
        EXPECT_EQ(tick(1), 0);
        EXPECT_EQ(link.testOpers(), Opers{"test_get_rssi"});
        return answer(text);
    }
    // Expects the stop queued by the deciding reading and returns the task result.
    int finish() {
        EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
        return answer("OK");
    }
    std::string reply() { return std::string(sense.runner.reply.view()); }

    SenseRunner sense{};
};

TEST_F(SenseRunnerTest, GoodReadingsPassAtTheInputLevel) {
    start();
    // 3 errors in 300 counts as good while 3 in 299 counts as bad, so one error per hundred is the
    // most a good reading may have; 0 of 0 is good too.
    EXPECT_EQ(read(reading(-100, -130, 1, 3, 300)), 0);
    EXPECT_EQ(read(reading(-100, -130, 1, 3, 299)), 0);  // bad, counted apart
    EXPECT_EQ(read(reading(-100, -130, 1, 0, 0)), 0);
    EXPECT_EQ(read(reading(-100, -130, 1, 1, 1000)), 0);
    // With the default counts, the third good reading ends the run.
    EXPECT_EQ(finish(), 1);
    // Generator level less the load: -80 - 22 = -102.
    EXPECT_EQ(reply(), "S2 OK -102");
    EXPECT_EQ(taskValues(sense.runner), "level_dbm=-102");
    // The one bad reading stays counted even though the run passed.
    EXPECT_EQ(sense.badCount, 1);
    GeneratorModel model = generatorModel();
    // The level is set once at the start and never stepped.
    EXPECT_EQ(model.levelCommands, 1);
    EXPECT_EQ(model.levelDbm, -80);
}

TEST_F(SenseRunnerTest, EachReadingIsShownWithItsGoodAndBadCounts) {
    config.sensitivity.goodCount = 2;
    config.sensitivity.badCount = 3;
    start();
    struct Step {
        std::string answer;
        const char* progress;
    };
    // 11/1000 counts as bad and 2/1000 as good; each line shows the running counts against the
    // configured limits.
    const Step steps[] = {
        {reading(-100, -130, 1, 11, 1000),
         "S2 WIP reading 1: generator -80 dBm, device -100, errors 11/1000, good 0 of 2, bad 1 of 3"},
        {reading(-101, -130, 1, 0, 1000),
         "S2 WIP reading 2: generator -80 dBm, device -101, errors 0/1000, good 1 of 2, bad 1 of 3"},
        {reading(-102, -130, 1, 2, 1000),
         "S2 WIP reading 3: generator -80 dBm, device -102, errors 2/1000, good 2 of 2, bad 1 of 3"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(read(step.answer), 0) << step.progress;
        EXPECT_EQ(reply(), step.progress);
    }
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(reply(), "S2 OK -102");
}

TEST_F(SenseRunnerTest, TooManyBadReadingsFail) {
    config.sensitivity.goodCount = 2;
    config.sensitivity.badCount = 3;
    start();
    EXPECT_EQ(read(reading(-100, -130, 1, 11, 1000)), 0);
    EXPECT_EQ(read(reading(-100, -130, 1, 0, 1000)), 0);
    EXPECT_EQ(read(reading(-100, -130, 1, 500, 1000)), 0);
    EXPECT_EQ(read(reading(-100, -130, 1, 1000, 1000)), 0);
    // Bad readings reach the limit of 3 before a second good one, so the stop returns -17 and the
    // reply quotes both counts.
    EXPECT_EQ(finish(), -17);
    EXPECT_EQ(reply(), "S2 ERR 0 - 失败次数过多，不合格！ good=1 bad=3");
}

TEST_F(SenseRunnerTest, CablingAndStartAnswers) {
    start('B');
    // On path B, rssi_b -100 lies below rssi_a -90, which fails the cabling check with -18.
    EXPECT_EQ(read(reading(-90, -100)), 0);
    EXPECT_EQ(finish(), -18);
    EXPECT_EQ(reply(), "S2 ERR B路rssi小于A路，射频线接错？");

    // An unreadable start answer ends the task at once, with nothing sent.
    initSenseRunner(&sense, &generator, &config);
    startSenseRunner(&sense, "S2", link.client(), 'A', 5180, -80, 0, 22);
    // 51 ticks send the start request, which is then cleared from the link.
    tick(51);
    link.testOpers();
    // Unlike the RSSI runner, an unreadable start answer fails the task here at once.
    EXPECT_EQ(answer("what"), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "S2 ERR RX结果解析错误");
    EXPECT_TRUE(link.testOpers().empty());

    startSenseRunner(&sense, "S2", link.client(), 'A', 5180, -80, 0, 22);
    // After the request on the 51st tick, the answer is awaited for 100 ticks; the next tick times
    // out.
    EXPECT_EQ(tick(51 + 100), 0);
    EXPECT_EQ(tick(1), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(reply(), "S2 ERR RX oper timed out");
}

}  // namespace
