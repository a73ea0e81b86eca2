// The engine's generator and analyzer drivers against the simulated
// instruments: what reaches the instruments, what the drivers make of the
// replies, and which failures close the instrument.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lxi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.h"
#include "e2e/ServedInstruments.h"
#include "instrument/Analyzer.h"
#include "instrument/Generator.h"
#include "instruments/InstrumentServer.h"
#include "util/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The generator and the analyzer listen on separate loopback addresses, and kGeneratorIp is also
// the address probed to decide whether instruments can be served at all. kGeneratorIdn is the
// identity that GeneratorOpensOnceAndStoresItsIdentity expects back, stored with a trailing line
// feed.
constexpr char kGeneratorIp[] = "127.0.0.20";
constexpr char kAnalyzerIp[] = "127.0.0.21";
constexpr char kGeneratorIdn[] = "Radado,SimGen-100,SN0001,1.0";


// The generator and the analyzer served in-process on a thread; the loop is
// stopped whenever the test reads or changes the server.
class InstrumentDrivers : public ::testing::Test, public ServedInstruments {
protected:
    // The steps run in order: skip the test where port 111 cannot be bound, call lxi_init before
    // any driver call, add both instruments and start serving them, then initialise both driver
    // structs so that every test begins with both instruments closed.
    void SetUp() override {
        if (!canServeInstrumentsOn(kGeneratorIp))
            GTEST_SKIP() << "port 111 on " << kGeneratorIp << " cannot be bound (not root in a private namespace)";
        lxi_init();
        std::string error;
        ASSERT_TRUE(add(InstrumentKind::kGenerator, kGeneratorIp, &error)) << error;
        ASSERT_TRUE(add(InstrumentKind::kAnalyzer, kAnalyzerIp, &error)) << error;
        start();
        initGenerator(&generator_);
        initAnalyzer(&analyzer_);
    }
    // Only what is still open gets closed, since several tests end with a driver that a fault has
    // already closed; the server stops last.
    void TearDown() override {
        if (isGeneratorOpen(&generator_)) closeGenerator(&generator_);
        if (isAnalyzerOpen(&analyzer_)) closeAnalyzer(&analyzer_);
        stop();
    }

    // The fault texts used in this file are "none", "close@<command>", "silent@<command>",
    // "garbage@<command>" and "late:<ms>@<command>", each acting on commands that begin with the
    // text after the @.
    void setAnalyzerFault(const std::string& text) { setFault(InstrumentKind::kAnalyzer, text); }
    // The mutex is taken because the serving thread appends to the log while it runs; clearing it
    // before a call leaves logText() holding only that call's traffic.
    void clearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }
    // A failed ASSERT here returns from this helper only, not from the test, so the test carries
    // on and its later expectations fail as well.
    void openAnalyzerOrFail() {
        ASSERT_GE(checkOpenAnalyzer(&analyzer_, kAnalyzerIp), 0);
        ASSERT_TRUE(isAnalyzerOpen(&analyzer_));
    }

    Generator generator_{};
    Analyzer analyzer_{};
};

// Where a command reached an instrument in the server's log, npos if never.
std::size_t commandAt(const std::string& log, const std::string& command) {
    // The server logs each command it receives as <- "text", so searching with both quotes matches
    // the whole command. For example ":POWer:LEVel -4" does not match a logged ":POWer:LEVel
    // -42DBM". The returned position lets tests compare the order of two commands.
    return log.find("<- \"" + command + "\"");
}

// ================================================================ generator

TEST_F(InstrumentDrivers, GeneratorOpensOnceAndStoresItsIdentity) {
    // A handle of 0 or more means the open succeeded, and the driver stores that handle in the
    // struct.
    int handle = checkOpenGenerator(&generator_, kGeneratorIp);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(generator_.handle, handle);
    EXPECT_TRUE(isGeneratorOpen(&generator_));
    // Open already: 0, not the handle, and no new session.
    clearLog();
    // A second open on a generator that is already open returns 0 and reuses the stored handle;
    // the empty log shows that no new link was made.
    EXPECT_EQ(checkOpenGenerator(&generator_, kGeneratorIp), 0);
    EXPECT_EQ(generator_.handle, handle);
    EXPECT_EQ(logText().find("create_link"), std::string::npos) << logText();

    // queryGeneratorName reports success as 1, not 0; GeneratorNotOpenSendsNothing shows 0 for a
    // closed generator.
    EXPECT_EQ(queryGeneratorName(&generator_), 1);
    EXPECT_EQ(std::string(generator_.identity), std::string(kGeneratorIdn) + "\n");
    EXPECT_NE(commandAt(logText(), "*IDN?"), std::string::npos) << logText();
    EXPECT_TRUE(isGeneratorOpen(&generator_));
}

// Identities set on the program's command line; the stored text is the
// reply (with its line feed) cut at 127 characters.
TEST(InstrumentDriversProgram, GeneratorIdentityIsCutAt127Characters) {
    // Each case starts its own simulator process, so this test does without the fixture's
    // in-process server but still needs port 111.
    if (!canServeInstrumentsOn(kGeneratorIp)) GTEST_SKIP() << "port 111 cannot be bound (not root in a private namespace)";
    lxi_init();
    // The alphabet has 63 characters, so the loop stops at 315, the first multiple of 63 that
    // reaches 300.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789,";
    std::string longText;
    while (longText.size() < 300) longText += alphabet;
    // The stored identity is the first 127 characters of the reply, including its line feed. A
    // 126-character identity plus its line feed makes 127 and keeps the line feed. A 127-character
    // one loses the line feed, and longer ones are cut to 127.
    struct Case {
        const char* ip;
        std::string identity;
        std::string stored;
    } cases[] = {
        {"127.0.0.31", "Maker,Model-7,SN77,2.1", "Maker,Model-7,SN77,2.1\n"},
        {"127.0.0.32", longText.substr(0, 126), longText.substr(0, 126) + "\n"},
        {"127.0.0.33", longText.substr(0, 127), longText.substr(0, 127)},
        {"127.0.0.34", longText.substr(0, 200), longText.substr(0, 127)},
        {"127.0.0.35", longText, longText.substr(0, 127)},
    };
    for (const Case& c : cases) {
        Process sim({RADADO_SIM_INSTRUMENTS_BIN, "--generator", c.ip, "--set", "generator.identity=" + c.identity});
        // The loop waits up to 5 s for "ready" on the simulator's output. The ASSERT below catches
        // a simulator that exited early, while one still running without "ready" goes on to the
        // open.
        auto deadline = Clock::now() + 5s;
        while (sim.running() && sim.output().find("ready") == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(sim.running()) << sim.output() << sim.errors();
        Generator generator{};
        initGenerator(&generator);
        ASSERT_GE(checkOpenGenerator(&generator, c.ip), 0) << c.ip;
        EXPECT_EQ(queryGeneratorName(&generator), 1) << c.ip;
        EXPECT_EQ(std::string(generator.identity), c.stored) << c.ip << " identity of " << c.identity.size();
        EXPECT_TRUE(isGeneratorOpen(&generator));
        closeGenerator(&generator);
        EXPECT_FALSE(isGeneratorOpen(&generator));
    }
}

TEST_F(InstrumentDrivers, GeneratorGetsFrequencyThenLevel) {
    // Each case pairs a frequency and a level with the exact SCPI texts the driver must send for
    // them.
    struct Case {
        int freqMhz, levelDbm;
        const char* freqCommand;
        const char* levelCommand;
    } cases[] = {
        {5180, -60, ":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM"},
        {2412, 5, ":FREQ:FIXed 2412MHz", ":POWer:LEVel 5DBM"},
        {5825, -127, ":FREQ:FIXed 5825MHz", ":POWer:LEVel -127DBM"},
        {2437, 0, ":FREQ:FIXed 2437MHz", ":POWer:LEVel 0DBM"},
        {6115, -9, ":FREQ:FIXed 6115MHz", ":POWer:LEVel -9DBM"},
    };
    ASSERT_GE(checkOpenGenerator(&generator_, kGeneratorIp), 0);
    for (const Case& c : cases) {
        clearLog();
        EXPECT_GE(setGeneratorPowerFreq(&generator_, c.freqMhz, c.levelDbm), 0) << c.freqCommand;
        std::string log = logText();
        std::size_t freq = commandAt(log, c.freqCommand);
        std::size_t level = commandAt(log, c.levelCommand);
        ASSERT_NE(freq, std::string::npos) << log;
        ASSERT_NE(level, std::string::npos) << log;
        // Both commands must appear, with the frequency command first: the driver sets the
        // frequency and then the level.
        EXPECT_LT(freq, level) << log;
        // paused stops the server loop while the lambda reads the model, so the read cannot race
        // the serving thread.
        paused([&](InstrumentServer& s) {
            EXPECT_DOUBLE_EQ(s.model().generator.frequencyMhz, c.freqMhz);
            EXPECT_DOUBLE_EQ(s.model().generator.levelDbm, c.levelDbm);
        });
        EXPECT_TRUE(isGeneratorOpen(&generator_));
    }
    // The level alone.
    clearLog();
    // setGeneratorPower sends only the level command; the search for ":FREQ:FIXed" shows that no
    // frequency goes out.
    EXPECT_GE(setGeneratorPower(&generator_, -42), 0);
    EXPECT_NE(commandAt(logText(), ":POWer:LEVel -42DBM"), std::string::npos) << logText();
    EXPECT_EQ(logText().find(":FREQ:FIXed"), std::string::npos) << logText();
    paused([](InstrumentServer& s) { EXPECT_DOUBLE_EQ(s.model().generator.levelDbm, -42.0); });
}

// A dropped connection or an answer later than the call's bound fails the
// call and closes the generator; once the fault has cleared, the next
// checkOpenGenerator opens a new link and every command works again, with
// the answers of that link (the late one never shows up).
TEST_F(InstrumentDrivers, GeneratorRecoversFromADroppedOrLateAnswer) {
    enum class Call { kPowerFreq, kPower, kName };
    // fails tells whether the call must fail and close the generator. A 4000 ms late answer is
    // beyond the call's bound, while a 1000 ms late answer on the level is within it and succeeds.
    struct Case {
        const char* fault;
        Call call;
        bool fails;
    } cases[] = {
        {"close@:FREQ", Call::kPowerFreq, true},
        {"close@:POW", Call::kPower, true},
        {"close@*IDN", Call::kName, true},
        {"late:4000@:FREQ", Call::kPowerFreq, true},
        {"late:4000@*IDN", Call::kName, true},
        {"late:1000@:POW", Call::kPower, false},
    };
    for (const Case& c : cases) {
        // Each case starts with no fault and a freshly opened generator, because the previous case
        // closed it at the end.
        setFault(InstrumentKind::kGenerator, "none");
        ASSERT_GE(checkOpenGenerator(&generator_, kGeneratorIp), 0) << c.fault;
        setFault(InstrumentKind::kGenerator, c.fault);
        // Standard output is captured so that the driver's console lines appear in the failure
        // message of a failing case.
        testing::internal::CaptureStdout();
        int result = 0;
        switch (c.call) {
            case Call::kPowerFreq: result = setGeneratorPowerFreq(&generator_, 5180, -50); break;
            case Call::kPower: result = setGeneratorPower(&generator_, -50); break;
            // The name query's 1 or 0 is turned into 0 or -1, so that result < 0 means failure for
            // every call.
            case Call::kName: result = queryGeneratorName(&generator_) == 1 ? 0 : -1; break;
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result < 0, c.fails) << c.fault << "\n" << out;
        EXPECT_EQ(isGeneratorOpen(&generator_), !c.fails) << c.fault << "\n" << out;

        setFault(InstrumentKind::kGenerator, "none");
        // The *IDN? reply is set to the fault text, so an identity equal to that text must come
        // from the new link and not from a late answer on the old one.
        paused([&](InstrumentServer& s) { s.setReply(InstrumentKind::kGenerator, "*IDN?", c.fault); });
        ASSERT_GE(checkOpenGenerator(&generator_, kGeneratorIp), 0) << c.fault;
        EXPECT_GE(setGeneratorPowerFreq(&generator_, 5300, -33), 0) << c.fault;
        paused([&](InstrumentServer& s) {
            EXPECT_DOUBLE_EQ(s.model().generator.frequencyMhz, 5300) << c.fault;
            EXPECT_DOUBLE_EQ(s.model().generator.levelDbm, -33) << c.fault;
        });
        ASSERT_EQ(queryGeneratorName(&generator_), 1) << c.fault;
        EXPECT_EQ(std::string(generator_.identity), std::string(c.fault) + "\n");
        // Closing here makes the next case's open start a new link.
        closeGenerator(&generator_);
    }
}

// On a closed generator both setters and the name query return 0, print "generator is not open",
// and never reach the server, whose frequency and level stay unset.
TEST_F(InstrumentDrivers, GeneratorNotOpenSendsNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(setGeneratorPowerFreq(&generator_, 5180, -60), 0);
    EXPECT_EQ(setGeneratorPower(&generator_, -60), 0);
    EXPECT_EQ(queryGeneratorName(&generator_), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("generator is not open"), std::string::npos) << out;
    EXPECT_FALSE(isGeneratorOpen(&generator_));
    paused([](InstrumentServer& s) {
        EXPECT_FALSE(s.model().generator.frequencySet);
        EXPECT_FALSE(s.model().generator.levelSet);
    });
}

// ================================================================ analyzer

TEST_F(InstrumentDrivers, AnalyzerSpectrumSetUpAndAcpReading) {
    struct Case {
        // low and high are the smaller and the larger of the two adjacent values. For example
        // {-12.5, -38.0, -41.25} gives low -41.25 and high -38.0.
        int centreMhz;
        float lossDb;
        AcpValues acp;
        float low, high;
    } cases[] = {
        {5200, 33.5f, {-12.5, -38.0, -41.25}, -41.25f, -38.0f},
        {5180, 30.0f, {-10.0, -47.5, -45.0}, -47.5f, -45.0f},
        {2412, 0.25f, {3.75, -40.0, -40.0}, -40.0f, -40.0f},
        {5825, 12.0f, {-20.125, -30.5, -52.0}, -52.0f, -30.5f},
    };
    openAnalyzerOrFail();
    for (const Case& c : cases) {
        paused([&](InstrumentServer& s) {
            // The mode starts as PNOISE so the check below shows that setSpectrumAnalysis switches
            // the analyzer to SA.
            s.model().analyzer.mode = "PNOISE";
            s.model().analyzer.acp = c.acp;
        });
        EXPECT_EQ(setSpectrumAnalysis(&analyzer_, c.centreMhz, c.lossDb), 0) << c.centreMhz;
        EXPECT_EQ(analyzer_.centre, c.centreMhz);
        EXPECT_FLOAT_EQ(analyzer_.loss, c.lossDb);
        paused([&](InstrumentServer& s) {
            const AnalyzerModel& a = s.model().analyzer;
            EXPECT_EQ(a.mode, "SA");
            EXPECT_DOUBLE_EQ(a.centreMhz, c.centreMhz);
            // The external gain sent is the negated loss: a 33.5 dB loss becomes -33.5 dB of gain.
            EXPECT_DOUBLE_EQ(a.externalGainDb, -static_cast<double>(c.lossDb));
        });
        // The reading is prefilled with 1, 2 and 3, so each field must be overwritten to match.
        AcpReading reading{1, 2, 3};
        EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &reading), 0) << c.centreMhz;
        EXPECT_FLOAT_EQ(reading.power, static_cast<float>(c.acp.power)) << c.centreMhz;
        EXPECT_FLOAT_EQ(reading.low, c.low) << c.centreMhz;
        EXPECT_FLOAT_EQ(reading.high, c.high) << c.centreMhz;
        EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
    }
}

// Replies that arrive but cannot be read leave the analyzer open.
TEST_F(InstrumentDrivers, AnalyzerAcpRepliesThatCannotBeRead) {
    struct Case {
        // An empty reply or one with fewer than three fields is kMissingFields. A field that is
        // text or empty is kNotANumber, so "-1.0E+01,," counts as three fields. Spaces after
        // commas are accepted, and fields past the third are ignored: "-8,-33,-35,..." gives low
        // -35 and high -33.
        const char* reply;
        int result;
        float power = 0, low = 0, high = 0;  // on success
    } cases[] = {
        {"-1.0E+01,-4.0E+01", kAnalyzerReplyMissingFields},
        {"-1.0E+01", kAnalyzerReplyMissingFields},
        {"", kAnalyzerReplyMissingFields},
        {"power,-4.0E+01,-3.0E+01", kAnalyzerReplyNotANumber},
        {"-1.0E+01,low,-3.0E+01", kAnalyzerReplyNotANumber},
        {"-1.0E+01,-4.0E+01,high", kAnalyzerReplyNotANumber},
        {"-1.0E+01,,", kAnalyzerReplyNotANumber},
        {"-1.5E+01, -3.0E+01, -4.5E+01", 0, -15.0f, -45.0f, -30.0f},
        {"-8,-33,-35,-60,-62", 0, -8.0f, -35.0f, -33.0f},
    };
    openAnalyzerOrFail();
    for (const Case& c : cases) {
        paused([&](InstrumentServer& s) { s.setReply(InstrumentKind::kAnalyzer, "FETC:ACPower?", c.reply); });
        AcpReading reading{};
        EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &reading), c.result) << c.reply;
        // On failure the reading's contents are not checked; only the result code and the open
        // state are.
        if (c.result == 0) {
            EXPECT_FLOAT_EQ(reading.power, c.power) << c.reply;
            EXPECT_FLOAT_EQ(reading.low, c.low) << c.reply;
            EXPECT_FLOAT_EQ(reading.high, c.high) << c.reply;
        }
        EXPECT_TRUE(isAnalyzerOpen(&analyzer_)) << c.reply;
    }
}

TEST_F(InstrumentDrivers, AnalyzerChannelPowerAtTheCentreAndForty) {
    // A centre that has no entry in channelPowerByCentre reads channelPowerDbm, which is -20 here.
    paused([](InstrumentServer& s) {
        AnalyzerModel& a = s.model().analyzer;
        a.channelPowerDbm = -20.0;
        a.channelPowerByCentre = {{5160, -50.0}, {5200, -11.5}, {5240, -52.5}, {2372, -70.25}, {2412, 4.75}};
    });
    struct Case {
        // Only stat 1 fills low and high, each as the power 40 MHz away minus the centre's power.
        // At 5200 this gives low -50 - (-11.5) = -38.5 and high -52.5 - (-11.5) = -41.0. Stats 0,
        // 2 and -1 leave the prefilled 111 and 222 as they were. At 5500 all three readings are
        // the -20 default, so low and high are 0.
        int centreMhz, stat;
        float power, low, high;
    } cases[] = {
        {5200, 0, -11.5f, 111.0f, 222.0f},
        {5200, 2, -11.5f, 111.0f, 222.0f},
        {5200, -1, -11.5f, 111.0f, 222.0f},
        {5200, 1, -11.5f, -38.5f, -41.0f},
        {2412, 1, 4.75f, -75.0f, -24.75f},  // 2452 has no entry: -20
        {5500, 1, -20.0f, 0.0f, 0.0f},
        {5160, 0, -50.0f, 111.0f, 222.0f},
    };
    openAnalyzerOrFail();
    // The channel-power set-up runs once, before any of the queries.
    ASSERT_EQ(setCHPowerInterface(&analyzer_), 0);
    for (const Case& c : cases) {
        AcpReading reading{333.0f, 111.0f, 222.0f};
        EXPECT_EQ(queryAnalyzerCHPower(&analyzer_, &reading, c.centreMhz, c.stat), 0) << c.centreMhz << " " << c.stat;
        EXPECT_FLOAT_EQ(reading.power, c.power) << c.centreMhz << " " << c.stat;
        EXPECT_FLOAT_EQ(reading.low, c.low) << c.centreMhz << " " << c.stat;
        EXPECT_FLOAT_EQ(reading.high, c.high) << c.centreMhz << " " << c.stat;
        EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
    }
}

TEST_F(InstrumentDrivers, AnalyzerLogPlotRespectsCapacity) {
    paused([](InstrumentServer& s) {
        AnalyzerModel& a = s.model().analyzer;
        a.logPlot = {-80.5, -90.25, -100.0, -110.75, -120.5};
        // Trace 1 returns logPlot, while traces 2 and 3 have their own values.
        a.logPlotByTrace[2] = {-91.0, -92.0, -93.5};
        a.logPlotByTrace[3] = {1.5e-3, -2.25e2};
    });
    struct Case {
        int trace, capacity;
        std::vector<double> values;
    } cases[] = {
        {1, 10, {-80.5, -90.25, -100.0, -110.75, -120.5}},
        {1, 5, {-80.5, -90.25, -100.0, -110.75, -120.5}},
        {1, 3, {-80.5, -90.25, -100.0}},
        {1, 1, {-80.5}},
        {1, 0, {}},
        {2, 8, {-91.0, -92.0, -93.5}},
        {3, 8, {1.5e-3, -2.25e2}},
    };
    openAnalyzerOrFail();
    constexpr double kUntouched = 12345.0;
    for (const Case& c : cases) {
        // The 12 slots hold a sentinel value. The count returned is the smaller of the capacity
        // and the trace's length, so 5 values with capacity 3 give 3. Every slot past the count
        // must keep the sentinel, and capacity 0 writes nothing.
        std::vector<double> values(12, kUntouched);
        int n = queryLogPlot(&analyzer_, c.trace, values.data(), c.capacity);
        ASSERT_EQ(n, static_cast<int>(c.values.size())) << c.trace << " " << c.capacity;
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_DOUBLE_EQ(values[i], c.values[i]) << i;
        for (std::size_t i = c.values.size(); i < values.size(); ++i) EXPECT_EQ(values[i], kUntouched) << i;
        EXPECT_TRUE(isAnalyzerOpen(&analyzer_));
    }
}

// Faults on one command each: the result, whether the analyzer is still
// open, and the console line.
TEST_F(InstrumentDrivers, AnalyzerFailuresAndWhichCloseIt) {
    enum class Call { kSpectrum, kAcp, kLogPlot, kChPower };
    // The codes show which step failed: -10, -11 and -12 for the three spectrum set-up steps, -22
    // for a failed ACP or log-plot read, -24 and -28 for the channel-power steps. A garbage reply
    // leaves the analyzer open, while a silent or closed connection closes it.
    struct Case {
        const char* fault;
        Call call;
        int result;
        bool openAfter;
        const char* console;
    } cases[] = {
        {"garbage@FETC:ACP", Call::kAcp, kAnalyzerReplyMissingFields, true, "un-expected output: #!garbage?%"},
        {"silent@FETC:ACP", Call::kAcp, -22, false, "Fail to read ACPower"},
        {"close@FETC:ACP", Call::kAcp, -22, false, "Fail to read ACPower"},
        {"garbage@:FETCH:LPL", Call::kLogPlot, -1, true, nullptr},
        {"silent@:FETCH:LPL", Call::kLogPlot, -22, false, "Fail to read log-plot"},
        {"close@:FETCH:LPL", Call::kLogPlot, -22, false, "Fail to read log-plot"},
        {"silent@INST:SEL", Call::kSpectrum, -10, false, "Fail to set spectrum analysis mode"},
        {"silent@FREQ:CENT", Call::kSpectrum, -11, false, "Fail to set frequency"},
        {"silent@CORR:SA:GAIN", Call::kSpectrum, -12, false, "Fail to set external gain"},
        {"garbage@:FETCH:CHP", Call::kChPower, kAnalyzerReplyNotANumber, true, nullptr},
        {"silent@:FETCH:CHP", Call::kChPower, -28, false, "Fail to read CHPower"},
        {"silent@:FREQuency:CENTer", Call::kChPower, -24, false, "Fail to set center frequency"},
    };
    for (const Case& c : cases) {
        setAnalyzerFault("none");
        // The struct is re-initialised because the previous case may have left it closed with
        // handle kInstrumentClosed.
        initAnalyzer(&analyzer_);
        openAnalyzerOrFail();
        setAnalyzerFault(c.fault);
        testing::internal::CaptureStdout();
        auto start = Clock::now();
        int result = 0;
        AcpReading reading{};
        std::vector<double> values(8);
        switch (c.call) {
            case Call::kSpectrum: result = setSpectrumAnalysis(&analyzer_, 5200, 33.5f); break;
            case Call::kAcp: result = queryAnalyzerACPower(&analyzer_, &reading); break;
            case Call::kLogPlot:
                result = queryLogPlot(&analyzer_, 1, values.data(), static_cast<int>(values.size()));
                break;
            case Call::kChPower: result = queryAnalyzerCHPower(&analyzer_, &reading, 5200, 1); break;
        }
        auto took = Clock::now() - start;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.fault << "\n" << out;
        EXPECT_EQ(isAnalyzerOpen(&analyzer_), c.openAfter) << c.fault << "\n" << out;
        if (!c.openAfter) {
            // A closed analyzer must also show kInstrumentClosed as its handle, not just report
            // itself closed.
            EXPECT_EQ(analyzer_.handle, kInstrumentClosed) << c.fault;
        }
        if (c.console) {
            EXPECT_NE(out.find(c.console), std::string::npos) << c.fault << "\n" << out;
        }
        // Each call is bounded: 3000 ms, 6000 ms for the log plot, and a little.
        EXPECT_LT(took, c.call == Call::kLogPlot ? 7s : 4s) << c.fault;
        // Closing here lets the next case start from a fresh open.
        if (isAnalyzerOpen(&analyzer_)) closeAnalyzer(&analyzer_);
    }
    // After all that, a fresh open works again.
    setAnalyzerFault("none");
    initAnalyzer(&analyzer_);
    openAnalyzerOrFail();
    AcpReading reading{};
    EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &reading), 0);
}

// A closed analyzer answers -1 without any traffic.
TEST_F(InstrumentDrivers, AnalyzerNotOpen) {
    // Unlike the generator, a closed analyzer returns -1 from every call, and no "<- " entry shows
    // up in the log.
    AcpReading reading{};
    double values[4];
    clearLog();
    EXPECT_EQ(setSpectrumAnalysis(&analyzer_, 5200, 33.5f), -1);
    EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &reading), -1);
    EXPECT_EQ(queryLogPlot(&analyzer_, 1, values, 4), -1);
    EXPECT_EQ(queryAnalyzerCHPower(&analyzer_, &reading, 5200, 1), -1);
    EXPECT_EQ(logText().find("<- "), std::string::npos) << logText();
}

}  // namespace
