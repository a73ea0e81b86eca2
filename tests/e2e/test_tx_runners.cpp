// The transmit calibration and signal runners against the simulated
// analyzer with scripted readings, a stand-in device socket and a clock the
// test moves.

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/FabConfig.h"
#include "e2e/RunnerFixture.h"
#include "e2e/Station.h"
#include "instrument/Analyzer.h"
#include "runner/AgingRunner.h"
#include "runner/PhaseNoiseRunner.h"
#include "runner/TssiChPRunner.h"
#include "runner/TssiRunner.h"
#include "runner/TssiSteps.h"
#include "runner/TxSpectrumRunner.h"
#include "runner/TxToneRunner.h"
#include "unit/FakeDevice.h"
#include "util/TimeUtil.h"

namespace {

// Address the simulated analyzer listens on; the fixture connects to it, and the analyzer is
// initialised against the server on it.
constexpr char kAnalyzerIp[] = "127.0.0.21";
using Opers = std::vector<std::string>;

// Builds the device's answer to test_get_tssi, with sar10 and sar_avg both set to `sar`. For
// example, 576 gives VALUE:{"sar10":576,"sar_avg":576,"bb_ag":12,"rf_ag":4}. An answer holding
// only sar_avg is refused, as TimeOutsAndUnusableAnswers shows.
std::string tssiReading(int sar) {
    return "VALUE:{\"sar10\":" + std::to_string(sar) + ",\"sar_avg\":" + std::to_string(sar) +
           ",\"bb_ag\":12,\"rf_ag\":4}";
}

// Path A starts from the configured initial gains, 3 + 12 as the
// configuration stores them.
std::string openRequest(int maxRf) {
    return "test_run_tssi ctrl=open&freq=5180&max_rf=" + std::to_string(maxRf) + "&a_gain=15&b_gain=15";
}

// Expected closed-loop request, with tssi_period=1 and max_rf=2 fixed. ref_code is 0 when the open
// loop closes before any code has been learned, as in OpenLoopClosesBetweenTheTwoBestGains.
std::string closeRequest(int refCode, int initGain, int aGain, int bGain) {
    return "test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=" + std::to_string(refCode) +
           "&init_gain=" + std::to_string(initGain) + "&a_gain=" + std::to_string(aGain) +
           "&b_gain=" + std::to_string(bGain);
}

// Fixture for every transmit runner: InstrumentRunnerTest supplies the simulated analyzer server,
// the device link and the config. `analyzer` is the client the runners are given.
class TxRunners : public InstrumentRunnerTest {
protected:
    TxRunners() : InstrumentRunnerTest(InstrumentKind::kAnalyzer, kAnalyzerIp) {}
    void SetUp() override {
        InstrumentRunnerTest::SetUp();
        initAnalyzer(&analyzer);
    }
    void closeInstrument() override {
        // The close is guarded because a test may already have closed the analyzer itself, as the
        // channel-power test does to force a new link.
        if (isAnalyzerOpen(&analyzer)) closeAnalyzer(&analyzer);
    }

    // Sets the simulated analyzer's ACP answer: carrier power in dBm, then lower and upper
    // adjacent channels in dBc. The model is changed only inside `paused`.
    void setAcp(double power, double lower = -41, double upper = -39) {
        paused([&](InstrumentServer& s) { s.model().analyzer.acp = AcpValues{power, lower, upper}; });
    }

    Analyzer analyzer{};
};

class TssiRunnerTest : public TxRunners {
protected:
    void SetUp() override {
        TxRunners::SetUp();
        // When the base set-up skipped the test, no runner is built.
        if (IsSkipped()) return;
        runner = std::make_unique<TssiRunner>();
        initTssiRunner(runner.get(), &analyzer, &config);
    }
    // Path A begins in open loop. The first tick sends the open request at max_rf=20, and the "OK"
    // accepts it. The arguments are 5180 MHz, a 16 dBm target and the -47 and -28 adjacent-channel
    // limits.
    void startA() {
        startTssiARunner(runner.get(), "T1", link.client(), 5180, 16, 21.4f, -47, -28);
        // A non-zero result means the start was refused; the reply carries the reason.
        ASSERT_EQ(runner->runner.result, 0) << runner->runner.reply.c_str();
        EXPECT_EQ(tick(1), 0);
        ASSERT_EQ(link.testOpers(), Opers{openRequest(20)});
        EXPECT_EQ(answer("OK"), 0);
    }
    // Path B starts straight in closed loop with init gain 14, code 576, gain A 3 and the given
    // gain B.
    void startB(int bGain) {
        startTssiBRunner(runner.get(), "T1", link.client(), 5180, 16, 2, 14, 576, 3, bGain, 21.4f, -47, -28);
        EXPECT_EQ(tick(1), 0);
        ASSERT_EQ(link.testOpers(), Opers{closeRequest(576, 14, 3, bGain)});
        EXPECT_EQ(answer("OK"), 0);
    }
    // Runs the timer `count` times and returns only the last result, so an earlier non-zero result
    // is not seen.
    int tick(int count) {
        int result = 0;
        for (int i = 0; i < count; ++i) result = tssiRunnerOnTimer(runner.get());
        return result;
    }
    int answer(const std::string& text) { return tssiRunnerOnTestResponse(runner.get(), text.c_str()); }
    // Open loop: `count` readings, 11 ticks apart; what the device got.
    Opers openReadings(int count) {
        // link.testOpers() hands over the requests sent since the last call; the bare calls
        // elsewhere use it just to discard them.
        for (int i = 0; i < count; ++i) tick(11);
        return link.testOpers();
    }
    // Closed loop: one TSSI request and its answer, `ms` later.
    int readTssi(int sar, int64_t ms = 100) {
        // The clock moves before the ticks, so each reading lands `ms` after the one before.
        // Stability is judged on this clock: eleven readings at 500 ms span 5.5 s.
        gNowMs += ms;
        // A reading is requested on every eleventh tick: ten quiet ticks, then test_get_tssi.
        EXPECT_EQ(tick(10), 0);
        EXPECT_TRUE(link.testOpers().empty());
        EXPECT_EQ(tick(1), 0);
        EXPECT_EQ(link.testOpers(), Opers{"test_get_tssi"});
        return answer(tssiReading(sar));
    }
    std::string reply() { return std::string(runner->runner.reply.view()); }

    std::unique_ptr<TssiRunner> runner;
};

TEST_F(TssiRunnerTest, OpenLoopStepsTheGainByTheShortfall) {
    // Pairs of shortfall (16 minus the measured power) and the max_rf then requested, starting
    // from 20. 2.5 dB short gives 17, 0.3 and 0 dB over give 21, and 2.5 dB over gives 23.
    const std::pair<double, int> cases[] = {{2.5, 17}, {-0.3, 21}, {0.0, 21}, {-2.5, 23}};
    for (const auto& [deltaP, maxRf] : cases) {
        // The same runner is restarted for each case, so a start must reset its counters:
        // operations is back to 1 after each request.
        startA();
        setAcp(16 - deltaP);
        EXPECT_TRUE(openReadings(4).empty()) << deltaP;  // five readings make an average
        EXPECT_EQ(openReadings(1), Opers{openRequest(maxRf)}) << deltaP;
        EXPECT_EQ(runner->operations, 1);
        EXPECT_EQ(runner->count, 0);
    }
}

// Observations are counted over the whole run, across control changes; the
// progress shows the control they were taken under.
TEST_F(TssiRunnerTest, EachObservationIsShownWithItsControlAndPower) {
    startA();
    EXPECT_EQ(reply(), "");
    setAcp(13.5);
    EXPECT_TRUE(openReadings(1).empty());
    // The progress shows the control in force when the reading was taken, with the power to two
    // decimals.
    EXPECT_EQ(reply(), "T1 WIP observation 1, open loop: maxGain 20 gainA 15 gainB 15, power 13.50 dBm");
    EXPECT_EQ(openReadings(4), Opers{openRequest(17)});
    EXPECT_EQ(reply(), "T1 WIP observation 5, open loop: maxGain 20 gainA 15 gainB 15, power 13.50 dBm");
    EXPECT_EQ(answer("OK"), 0);
    setAcp(15.25);
    EXPECT_TRUE(openReadings(1).empty());
    // After the change to maxGain 17 the count goes on at 6 rather than restarting.
    EXPECT_EQ(reply(), "T1 WIP observation 6, open loop: maxGain 17 gainA 15 gainB 15, power 15.25 dBm");

    // A new start resets the count and the reply; the next reading is observation 1 again.
    startB(5);
    EXPECT_EQ(reply(), "");
    setAcp(15.0);
    EXPECT_EQ(readTssi(576), 0);
    EXPECT_EQ(reply(), "T1 WIP observation 1, closed loop: initGain 14 code 576 gainA 3 gainB 5, power 15.00 dBm");
}

TEST_F(TssiRunnerTest, OpenLoopClosesBetweenTheTwoBestGains) {
    struct Case {
        float downDelta;
        double power;
        int chosen;
    };
    // up (12, 0.4) against down (13, -0.6): 0.4 > 0.6 is false, up wins;
    // up (12, 0.7) against down (13, -0.2): down wins.
    const Case cases[] = {{-0.6f, 15.6, 12}, {-0.2f, 15.3, 13}};
    for (const Case& c : cases) {
        startA();
        // Both gain candidates are forced, so the fifth reading has a pair to compare. maxRf 12
        // stands for the up side.
        runner->control.maxRf = 12;
        runner->down = {13, c.downDelta};
        setAcp(c.power);
        // Closing keeps gains A and B at 15 and uses the winning gain as init_gain.
        EXPECT_EQ(openReadings(5), Opers{closeRequest(0, c.chosen, 15, 15)});
        EXPECT_EQ(runner->closeLoop, 1);
        EXPECT_EQ(runner->runner.status, TSSI_CLOSE_REQUESTED);
    }
}

TEST_F(TssiRunnerTest, ClosedLoopLearnsTheCodeCorrectsItAndAnswers) {
    startA();
    runner->control.maxRf = 12;
    runner->down = {13, -0.6f};
    setAcp(15.6);
    ASSERT_EQ(openReadings(5), Opers{closeRequest(0, 12, 15, 15)});
    EXPECT_EQ(answer("OK"), 0);

    // Ten readings make the first average: the code is learned from the
    // first positive sar.
    for (int i = 0; i < 9; ++i) readTssi(i == 0 ? 0 : 576);
    readTssi(580);
    // After ten readings the request carries the learned code 576.
    EXPECT_EQ(link.testOpers(), Opers{closeRequest(576, 12, 15, 15)});
    EXPECT_EQ(answer("OK"), 0);

    setAcp(15.2);  // 0.8 dB short: the code goes up by 5
    for (int i = 0; i < 10; ++i) readTssi(576);
    EXPECT_EQ(link.testOpers(), Opers{closeRequest(581, 12, 15, 15)});
    // A correction counts as one convergence step.
    EXPECT_EQ(runner->convergence, 1);
    EXPECT_EQ(answer("OK"), 0);

    // In band: no change; stable once more than ten readings are held and
    // 5 s have passed since the change.
    setAcp(16.1, -40.5, -38.25);
    // Eleven readings at 500 ms give 5.5 s of readings, more than ten held and past 5 s since the
    // last change.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(readTssi(581, 500), 0) << i;
    EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
    EXPECT_EQ(runner->runner.status, TSSI_STOPPING);
    // An answer of 1 to the stop marks the task finished.
    EXPECT_EQ(answer("OK"), 1);
    // The fields are target power, max gain 2, init gain 12, code 581, gains A and B, then the
    // adjacent dBc values from the last setAcp.
    EXPECT_EQ(reply(), "T1 OK 16 2 12 581 15 15 -40.500000 -38.250000 ");
    EXPECT_EQ(taskValues(runner->runner),
              "power_dbm=16 max_gain=2 init_gain=12 code=581 gain_a=15 gain_b=15 adjacent_low_dbc=-40.500000 "
              "adjacent_high_dbc=-38.250000");
    // Three control changes: the close, the learned code and the correction.
    EXPECT_EQ(runner->operations, 3);
}

TEST_F(TssiRunnerTest, PathBMovesItsGainAndMustEndInBand) {
    startB(5);
    setAcp(15.0);  // 1 dB short, with 11 dB of DBC margin
    // Seven readings at 1 dB short change nothing; the eighth makes the runner raise gain B from 5
    // to 6.
    for (int i = 0; i < 7; ++i) readTssi(576);
    EXPECT_TRUE(link.testOpers().empty());
    readTssi(576);
    EXPECT_EQ(link.testOpers(), Opers{closeRequest(576, 14, 3, 6)});

    // At the bottom of its range the gain cannot lower the power: stable,
    // but out of band.
    startB(3);
    setAcp(17.0);
    // Nine readings 700 ms apart, 6.3 s in all, meet the time and count for stability, so the
    // runner stops.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(readTssi(576, 700), 0);
    EXPECT_EQ(readTssi(576, 700), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
    // The stop confirmation then turns into -18 because the power never came into band.
    EXPECT_EQ(answer("OK"), -18);
    EXPECT_EQ(reply(), "T1 ERR B路无法校正到指定范围");
}

TEST_F(TssiRunnerTest, TheSixtyFirstControlChangeEndsTheRun) {
    startA();
    // With 60 changes already counted, the change this reading calls for would be the sixty-first.
    // The runner stops the device instead and fails with -17.
    runner->operations = 60;
    setAcp(13.5);
    EXPECT_EQ(openReadings(5), Opers{"test_stop"});
    EXPECT_EQ(answer("OK"), -17);
    EXPECT_EQ(reply(), "T1 ERR 设备操作次数过多！配置错误导致不收敛？");
}

TEST_F(TssiRunnerTest, TimeOutsAndUnusableAnswers) {
    startTssiARunner(runner.get(), "T1", link.client(), 5180, 16, 21.4f, -47, -28);
    // With no answer to the open request, ticks 1 to 101 return 0 and tick 102 times out.
    EXPECT_EQ(tick(101), 0);
    EXPECT_EQ(tick(1), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(reply(), "T1 ERR 开环TX操作超时");
    link.testOpers();

    startTssiBRunner(runner.get(), "T1", link.client(), 5180, 16, 2, 14, 576, 3, 3, 21.4f, -47, -28);
    EXPECT_EQ(tick(1), 0);
    // An answer that cannot be parsed fails path B at once.
    EXPECT_EQ(answer("garbage"), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "T1 ERR TX结果解析错误");
    link.testOpers();

    startB(3);
    EXPECT_EQ(tick(11), 0);
    // test_get_tssi goes out on tick 11. After 301 more ticks with no reading, the runner asks for
    // test_stop.
    EXPECT_EQ(tick(301), 0);
    EXPECT_EQ(link.testOpers(), (Opers{"test_get_tssi", "test_stop"}));
    EXPECT_EQ(tick(300), 0);
    // A stop then unanswered for 300 ticks fails on the 301st.
    EXPECT_EQ(tick(1), TSSI_ERR_STOP_TIMEOUT);
    EXPECT_EQ(reply(), "T1 ERR 停止tssi测试超时");

    struct Case {
        const char* answer;
        const char* reply;
    };
    const Case readingCases[] = {
        {"what", "T1 ERR 设备应答信息解析错误"},
        {"ERROR:no tx", "T1 ERR 设备操作失败"},
        {"VALUE:{\"sar_avg\":5}", "T1 ERR 无法解析tssi操作结果"},
    };
    for (const Case& c : readingCases) {
        startB(3);
        tick(11);
        link.testOpers();
        // A reading that is unusable does not fail at once. It returns 0 and asks for test_stop,
        // and the failure is reported when the stop is confirmed, as a negative result.
        EXPECT_EQ(answer(c.answer), 0) << c.answer;
        EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
        EXPECT_LT(answer("OK"), 0);
        EXPECT_EQ(reply(), c.reply);
    }
    const Case stopCases[] = {{"ERROR:busy", "T1 ERR tssi测试停止失败"}, {"??", "T1 ERR T停止测试果解析错误"}};
    for (const Case& c : stopCases) {
        startB(3);
        tick(11);
        // The "what" reading puts the runner into its stop, so the next answer is taken as the
        // stop's answer.
        answer("what");
        link.testOpers();
        EXPECT_LT(answer(c.answer), 0) << c.answer;
        EXPECT_EQ(reply(), c.reply);
    }
}

// The same TssiRunner object is re-initialised as the channel-power variant, which reads carrier
// and adjacent channels separately and takes one adjacent limit (-47).
class TssiChPRunnerTest : public TssiRunnerTest {
protected:
    void SetUp() override {
        TssiRunnerTest::SetUp();
        if (IsSkipped()) return;
        initTssiChPRunner(runner.get(), &analyzer, &config);
    }
    // The neighbours at 5140 and 5220 sit 55 and 54 dB below the carrier, so they read -55 and -54
    // dBc.
    void setChannelPower(double carrier) {
        paused([&](InstrumentServer& s) {
            s.model().analyzer.channelPowerByCentre[5180] = carrier;
            s.model().analyzer.channelPowerByCentre[5140] = carrier - 55;
            s.model().analyzer.channelPowerByCentre[5220] = carrier - 54;
        });
    }
    void startChPB(int bGain) {
        startTssiChPBRunner(runner.get(), "T1", link.client(), 5180, 16, 2, 14, 576, 3, bGain, 21.4f, -47);
        EXPECT_EQ(tssiChPRunnerOnTimer(runner.get()), 0);
        ASSERT_EQ(link.testOpers(), Opers{closeRequest(576, 14, 3, bGain)});
        EXPECT_EQ(answer("OK"), 0);
    }
};

TEST_F(TssiChPRunnerTest, AdjacentChannelsAreReadOnlyInBandAndTheSetUpGoesOnceALink) {
    setChannelPower(15.8);
    for (int run = 0; run < 3; ++run) {
        // A new link (the old one failed, or the analyzer restarted) needs
        // the set-up again.
        if (run == 2) closeAnalyzer(&analyzer);
        startChPB(3);
        EXPECT_EQ(IS_STABLE, 0);
        readTssi(576);  // out of band unknown yet: carrier only, then in band
        EXPECT_EQ(IS_STABLE, 1);
        EXPECT_EQ(runner->observations[0].high, 0.0f);
        readTssi(576);
        EXPECT_FLOAT_EQ(runner->observations[1].high, -54.0f);
        EXPECT_FLOAT_EQ(runner->observations[1].low, -55.0f);
        // Stable by time and count, and read while in band: done.
        for (int i = 0; i < 7; ++i) ASSERT_EQ(readTssi(576, 800), 0) << i;
        EXPECT_EQ(link.testOpers(), Opers{"test_stop"});
        EXPECT_EQ(answer("OK"), 1);
        EXPECT_EQ(reply(), "T1 OK 16 2 14 576 3 3 -55.000000 -54.000000 ");
    }
    // The set-up went out twice: on the first link and again after the close, never on the reused
    // link.
    EXPECT_EQ(occurrences(logText(), "BANDwidth:RESolution 300kHz"), 2u) << logText();
}

TEST_F(TssiChPRunnerTest, EachObservationIsShownWithItsControlAndPower) {
    setChannelPower(14.0);
    startChPB(5);
    for (int i = 1; i <= 8; ++i) {
        readTssi(576);
        EXPECT_EQ(reply(), "T1 WIP observation " + std::to_string(i) +
                               ", closed loop: initGain 14 code 576 gainA 3 gainB 5, power 14.00 dBm");
    }
    // Eight readings at 2 dB short raise gain B from 5 to 6. The count then goes on at 9 under the
    // new control.
    EXPECT_EQ(link.testOpers(), Opers{closeRequest(576, 14, 3, 6)});
    EXPECT_EQ(answer("OK"), 0);
    setChannelPower(16.4);
    readTssi(576);
    EXPECT_EQ(reply(), "T1 WIP observation 9, closed loop: initGain 14 code 576 gainA 3 gainB 6, power 16.40 dBm");
}

TEST_F(TssiChPRunnerTest, PathBRaisesWithoutAdjacentReadingsAndHoldsInBand) {
    setChannelPower(14.0);  // 2 dB short from the start: never in band
    startChPB(5);
    for (int i = 0; i < 7; ++i) readTssi(576);
    EXPECT_TRUE(link.testOpers().empty());
    readTssi(576);  // eight readings, no adjacent channel read: raise whatever the limit
    EXPECT_EQ(link.testOpers(), Opers{closeRequest(576, 14, 3, 6)});
    EXPECT_EQ(answer("OK"), 0);

    setChannelPower(16.4);
    readTssi(576);
    EXPECT_EQ(IS_STABLE, 1);
    setChannelPower(17.5);  // out of band, but read while in band: the gain holds
    readTssi(576);
    EXPECT_EQ(IS_STABLE, 0);
    EXPECT_TRUE(link.testOpers().empty());
    // The reading out of band causes no request and gain B stays at 6.
    EXPECT_EQ(runner->control.bGain, 6);
}

class SignalRunnersTest : public TxRunners {
protected:
    // A phase-noise task started, its tone confirmed, then `ticks` ticks.
    void runPhaseNoise(PhaseNoiseRunner* phaseNoise, int ticks) {
        initPhaseNoiseRunner(phaseNoise, &analyzer, &config);
        startPhaseNoiseRunner(phaseNoise, "T4", link.client(), &config.phaseNoise);
        phaseNoiseRunnerOnTimer(phaseNoise);
        EXPECT_EQ(phaseNoiseRunnerOnTestResponse(phaseNoise, "OK"), 0);
        for (int i = 0; i < ticks; ++i) ASSERT_EQ(phaseNoiseRunnerOnTimer(phaseNoise), 0) << i;
    }
};

TEST_F(SignalRunnersTest, AgingAndSpectrumEndOnTheConfirmation) {
    AgingRunner aging;
    initAgingRunner(&aging, &config);
    startAgingRunner(&aging, "T2", link.client(), &config.aging);
    EXPECT_EQ(agingRunnerOnTimer(&aging), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_run_tssi ctrl=open&freq=5500&max_rf=20&duty_ratio=50"});
    // Aging ends with 1 on the first confirmation; the reply is just "T2 OK".
    EXPECT_EQ(agingRunnerOnTestResponse(&aging, "OK"), 1);
    EXPECT_EQ(std::string(aging.runner.reply.view()), "T2 OK");

    TxSpectrumRunner spectrum;
    initTxSpectrumRunner(&spectrum, &analyzer, &config);
    startTxSpectrumRunner(&spectrum, "T2", link.client(), "flatness", &config.flatness, 23.5f);
    EXPECT_EQ(txSpectrumRunnerOnTimer(&spectrum), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_run_tssi freq=5500&output=18&duty_ratio=50"});
    // An answer other than "OK" to the spectrum request fails the task. The analyzer was already
    // tuned to 5500 MHz, as the log check below shows.
    EXPECT_EQ(txSpectrumRunnerOnTestResponse(&spectrum, "junk"), RUNNER_ERR_PARSE);
    EXPECT_EQ(std::string(spectrum.runner.reply.view()), "T2 ERR 设备操作结果解析失败");
    EXPECT_NE(logText().find("FREQ:CENT 5500MHz"), std::string::npos) << logText();

    startTxSpectrumRunner(&spectrum, "T2", link.client(), "flatness", &config.flatness, 23.5f);
    // Unanswered, the spectrum start runs 101 ticks, then times out on the 102nd.
    for (int i = 0; i < 101; ++i) EXPECT_EQ(txSpectrumRunnerOnTimer(&spectrum), 0);
    EXPECT_EQ(txSpectrumRunnerOnTimer(&spectrum), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(spectrum.runner.reply.view()), "T2 ERR 启动频谱发射失败");
}

TEST_F(SignalRunnersTest, ToneSettlesThenTunesTheAnalyzer) {
    TxToneRunner tone;
    initTxToneRunner(&tone, &analyzer, &config);
    startTxToneRunner(&tone, "T3", link.client(), "freqBias", &config.freqBias);
    EXPECT_EQ(txToneRunnerOnTimer(&tone), 0);
    EXPECT_EQ(link.testOpers(), Opers{"test_singletune freq=5180&max_rf=20&a_gain=12&b_gain=12"});
    EXPECT_EQ(txToneRunnerOnTestResponse(&tone, "OK"), 0);
    // 300 ticks of settling pass, the "settling 3 s" of the progress. The analyzer is not started
    // until the next tick, which finishes the task with 1.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(txToneRunnerOnTimer(&tone), 0);
    EXPECT_EQ(logText().find(":INIT:CONT ON"), std::string::npos);
    EXPECT_EQ(txToneRunnerOnTimer(&tone), 1);
    EXPECT_EQ(std::string(tone.runner.reply.view()), "T3 OK");
    EXPECT_NE(logText().find("INST:SEL PNOISE"), std::string::npos);
    EXPECT_NE(logText().find(":INIT:CONT ON"), std::string::npos);
}

TEST_F(SignalRunnersTest, PhaseNoiseReadsBothTracesAndStopsTheTone) {
    std::vector<double> noise;
    // Trace 6 holds 40 points, -80 down to -119, so point i reads -80 - i.
    for (int i = 0; i < 40; ++i) noise.push_back(-80.0 - i);
    for (bool shortTrace : {false, true}) {
        paused([&](InstrumentServer& s) {
            // The short trace has 17 points, too few for point 17. Trace 1's second value, -12.5,
            // is the carrier.
            s.model().analyzer.logPlotByTrace[6] = shortTrace ? std::vector<double>(17, -90.0) : noise;
            s.model().analyzer.logPlotByTrace[1] = {5180.0, -12.5, 0, 0, 0, 0, 0, 0};
        });
        PhaseNoiseRunner phaseNoise;
        // 601 ticks cover the 6 s tone settling and 400 the 4 s sweep. The next tick reads the
        // traces and sends test_stop.
        runPhaseNoise(&phaseNoise, 601 + 400);
        int result = phaseNoiseRunnerOnTimer(&phaseNoise);
        EXPECT_EQ(link.testOpers(), (Opers{"test_singletune freq=5180&max_rf=20&a_gain=12&b_gain=12", "test_stop"}));
        if (shortTrace) {
            // With too few points the task fails with -13 and records no values.
            EXPECT_EQ(result, -13);
            EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 ERR 频谱仪Trace数据不足");
            EXPECT_EQ(taskValues(phaseNoise.runner), "");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(phaseNoiseRunnerOnTestResponse(&phaseNoise, "OK"), 1);
            // Points 9, 13 and 17 of trace 6 give -89, -93 and -97.
            EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 OK -12.50 -89.00 -93.00 -97.00");
            EXPECT_EQ(taskValues(phaseNoise.runner),
                      "carrier=-12.50 noise_point_9=-89.00 noise_point_13=-93.00 noise_point_17=-97.00");
        }
    }
}

TEST_F(SignalRunnersTest, ToneTasksShowTheirWaits) {
    TxToneRunner tone;
    initTxToneRunner(&tone, &analyzer, &config);
    startTxToneRunner(&tone, "T3", link.client(), "freqBias", &config.freqBias);
    EXPECT_EQ(txToneRunnerOnTimer(&tone), 0);
    EXPECT_EQ(txToneRunnerOnTestResponse(&tone, "OK"), 0);
    // After the confirmation the tone task reports its 3 s settle before any analyzer step.
    EXPECT_EQ(std::string(tone.runner.reply.view()), "T3 WIP tone on, settling 3 s");

    paused([&](InstrumentServer& s) {
        s.model().analyzer.logPlotByTrace[6] = std::vector<double>(40, -90.0);
        s.model().analyzer.logPlotByTrace[1] = {5180.0, -12.5, 0, 0, 0, 0, 0, 0};
    });
    PhaseNoiseRunner phaseNoise;
    runPhaseNoise(&phaseNoise, 600);
    // After 600 ticks the phase-noise task still reports its 6 s settle. One more tick starts the
    // sweep, and 401 after that read the traces.
    EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 WIP tone on, settling 6 s");
    EXPECT_EQ(phaseNoiseRunnerOnTimer(&phaseNoise), 0);
    EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 WIP analyzer sweeping, reading in 4 s");
    for (int i = 0; i < 401; ++i) ASSERT_EQ(phaseNoiseRunnerOnTimer(&phaseNoise), 0) << i;
    EXPECT_EQ(phaseNoiseRunnerOnTestResponse(&phaseNoise, "OK"), 1);
    EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 OK -12.50 -90.00 -90.00 -90.00");
}

TEST_F(SignalRunnersTest, PhaseNoiseGivesUpOnAStopNeverConfirmed) {
    paused([&](InstrumentServer& s) {
        s.model().analyzer.logPlotByTrace[6] = std::vector<double>(40, -90.0);
        s.model().analyzer.logPlotByTrace[1] = {5180.0, -12.5, 0, 0, 0, 0, 0, 0};
    });
    PhaseNoiseRunner phaseNoise;
    runPhaseNoise(&phaseNoise, 601 + 401);
    EXPECT_EQ(link.testOpers(), (Opers{"test_singletune freq=5180&max_rf=20&a_gain=12&b_gain=12", "test_stop"}));
    // The device never answers the stop: about 3 s, then an ERR over the
    // values already read.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(phaseNoiseRunnerOnTimer(&phaseNoise), 0) << i;
    // After 300 unanswered ticks the stop fails on the next one, even though the traces were
    // already read.
    EXPECT_EQ(phaseNoiseRunnerOnTimer(&phaseNoise), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(phaseNoise.runner.reply.view()), "T4 ERR 停止单音发射未确认");
    // A confirmation arriving after the timeout still returns the timeout.
    EXPECT_EQ(phaseNoiseRunnerOnTestResponse(&phaseNoise, "OK"), RUNNER_ERR_TIMEOUT);  // too late
}

}  // namespace
