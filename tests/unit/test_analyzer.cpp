/*
 * Tests the analyzer front end: the ACP reply parsers for LXI and E8600B instruments, E8600B mode
 * detection, and how operations behave on closed, socket-backed and dead-link records. Console
 * output is captured through gtest's stdout capture and compared exactly. Readings start as
 * kUntouched, so a byte comparison shows whether a failed parse wrote anything. PairedAnalyzer
 * gives an E8600B record one end of a socket pair, so the test can read what was sent and see
 * whether the record's end was closed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "instrument/Analyzer.h"
#include "instrument/Generator.h"

namespace {

// Runs f while gtest captures stdout and returns everything printed during the call, so the tests
// can assert exact console text.
template <typename F>
std::string console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Sentinel values that none of the replies produce; if any field still differs afterwards, the
// parser wrote to the reading.
constexpr AcpReading kUntouched{111.0f, 222.0f, 333.0f};

// The first field is the power. The next two become low and high by size, not by order:
// "-10.5,-45.25,-50.75" and its swap both give low -50.75 and high -45.25. Exponents, a trailing
// newline, spaces around fields and extra fields are accepted, as in " -3.5E0, 2.5E-1 ,
// -1.0e1,9,9", which gives -3.5, -10 and 0.25.
TEST(LxiAcpReply, PowerFirstThenTheAdjacentValuesInOrder) {
    struct Case {
        const char* reply;
        float power, low, high;
    } cases[] = {
        {"-10.5,-45.25,-50.75", -10.5f, -50.75f, -45.25f},
        {"-10.5,-50.75,-45.25", -10.5f, -50.75f, -45.25f},
        {"-10.5,-47,-47", -10.5f, -47.0f, -47.0f},
        {"+1.25E+01,-4.5E+01,-4.75E+01\n", 12.5f, -47.5f, -45.0f},
        {" -3.5E0, 2.5E-1 , -1.0e1,9,9", -3.5f, -10.0f, 0.25f},
    };
    for (const Case& c : cases) {
        AcpReading reading = kUntouched;
        std::string out = console([&] { EXPECT_EQ(parseLxiAcpReply(c.reply, &reading), 0) << c.reply; });
        EXPECT_EQ(out, "") << c.reply;
        EXPECT_FLOAT_EQ(reading.power, c.power) << c.reply;
        EXPECT_FLOAT_EQ(reading.low, c.low) << c.reply;
        EXPECT_FLOAT_EQ(reading.high, c.high) << c.reply;
    }
}

// Fewer than three comma-separated fields is a missing-fields error, and ';' does not separate
// fields. Empty or non-numeric fields are not-a-number errors, so ",," (three empty fields) is
// rejected as a number, not as missing fields. Every failure prints the fixed prefix and the
// reply.
TEST(LxiAcpReply, UnreadableRepliesLeaveTheReadingAlone) {
    struct Case {
        const char* reply;
        int result;
    } cases[] = {
        {"", kAnalyzerReplyMissingFields},
        {"-10.5", kAnalyzerReplyMissingFields},
        {"-10.5,-45.2", kAnalyzerReplyMissingFields},
        {"-10.5;-45.2;-50.1", kAnalyzerReplyMissingFields},
        {"abc,-45.2,-50.1", kAnalyzerReplyNotANumber},
        {"-10.5,,-50.1", kAnalyzerReplyNotANumber},
        {"-10.5,-45.2,", kAnalyzerReplyNotANumber},
        {"-10.5,-45.2,dBm", kAnalyzerReplyNotANumber},
        {",,", kAnalyzerReplyNotANumber},
    };
    for (const Case& c : cases) {
        AcpReading reading = kUntouched;
        std::string out = console([&] { EXPECT_EQ(parseLxiAcpReply(c.reply, &reading), c.result) << c.reply; });
        EXPECT_EQ(out, std::string("un-expected output: ") + c.reply + "\n");
        EXPECT_EQ(std::memcmp(&reading, &kUntouched, sizeof reading), 0) << c.reply;
    }
}

// Power is field 2 plus the loss: -20.5 + 30.5 = 10, and -25 + 33.5 = 8.5. Fields 5 and 7 become
// low and high by size, without the loss. The unused fields may be empty or non-numeric, and a
// negative loss is subtracted in effect: -20 - 1.5 = -21.5.
TEST(E8600bAcpReply, ReadsFieldsTwoFiveAndSevenAndAddsTheLoss) {
    struct Case {
        const char* reply;
        float loss;
        float power, low, high;
    } cases[] = {
        {"0,-20.5,9,9,-45.25,9,-50.75\r\n", 30.5f, 10.0f, -50.75f, -45.25f},
        {"0,-20.5,9,9,-50.75,9,-45.25\r\n", 30.5f, 10.0f, -50.75f, -45.25f},
        {"0,-20.5,9,9,-50.75,9,-45.25,1,2,3\r\n", 0.0f, -20.5f, -50.75f, -45.25f},
        {"1,-2.5E+01,a,b,-3E1,c,-3E1", 33.5f, 8.5f, -30.0f, -30.0f},
        {",-20,,,-40,,-41", -1.5f, -21.5f, -41.0f, -40.0f},
    };
    for (const Case& c : cases) {
        AcpReading reading = kUntouched;
        std::string out =
            console([&] { EXPECT_EQ(parseE8600bAcpReply(c.reply, c.loss, &reading), 0) << c.reply; });
        EXPECT_EQ(out, "") << c.reply;
        EXPECT_FLOAT_EQ(reading.power, c.power) << c.reply;
        EXPECT_FLOAT_EQ(reading.low, c.low) << c.reply;
        EXPECT_FLOAT_EQ(reading.high, c.high) << c.reply;
    }
}

// The message names the first missing field. Replies with two to four fields lack the 5th value
// and those with five or six lack the 7th. With fewer than two fields only the generic prefix is
// printed. An empty 7th field is a number error even when "\r\n" follows it.
TEST(E8600bAcpReply, NamesTheMissingFieldOrRejectsTheNumber) {
    struct Case {
        const char* reply;
        int result;
        const char* message;  // printed before the reply
    } cases[] = {
        {"", kAnalyzerReplyMissingFields, "un-expected output: "},
        {"-20.5", kAnalyzerReplyMissingFields, "un-expected output: "},
        {"0,-20.5", kAnalyzerReplyMissingFields, "un-expected output: missing fields for 5th value: "},
        {"0,-20.5,1,2", kAnalyzerReplyMissingFields, "un-expected output: missing fields for 5th value: "},
        {"0,-20.5,1,2,-45", kAnalyzerReplyMissingFields, "un-expected output: missing fields for 7th value: "},
        {"0,-20.5,1,2,-45,3", kAnalyzerReplyMissingFields, "un-expected output: missing fields for 7th value: "},
        {"0,x,1,2,-45,3,-50", kAnalyzerReplyNotANumber, "un-expected output: "},
        {"0,-20.5,1,2,,3,-50", kAnalyzerReplyNotANumber, "un-expected output: "},
        {"0,-20.5,1,2,-45,3,", kAnalyzerReplyNotANumber, "un-expected output: "},
        {"0,-20.5,1,2,-45,3,\r\n", kAnalyzerReplyNotANumber, "un-expected output: "},
    };
    for (const Case& c : cases) {
        AcpReading reading = kUntouched;
        std::string out = console(
            [&] { EXPECT_EQ(parseE8600bAcpReply(c.reply, 30.0f, &reading), c.result) << c.reply; });
        EXPECT_EQ(out, std::string(c.message) + c.reply + "\n");
        EXPECT_EQ(std::memcmp(&reading, &kUntouched, sizeof reading), 0) << c.reply;
    }
}

// In these cases "ACP" counts at the start or after ';' but not after a quote. It is rejected when
// followed by a letter, digit or '-', and accepted before end of text, ';', ',', space, tab or any
// byte above 0x7F. Matching is case-sensitive.
TEST(E8600bAcpMode, AcpCountsOnlyAsAWholeWord) {
    struct Case {
        const char* reply;
        bool acp;
    } cases[] = {
        {"ACP\r\n", true},
        {"ACP", true},
        {"ACP;", true},
        {"ACP,1", true},
        {"ACP 40MHz", true},
        {"ACP\t", true},
        {"ACP\x80", true},
        {"ACP\xC3\xA9", true},
        {"ACP\xFF", true},
        {"\"ACP\"\r\n", false},
        {"SAN;ACP\r\n", true},
        {"ACPower\r\n", false},
        {"ACPower;ACP\r\n", false},  // only the first occurrence is judged
        {"ACP-", false},
        {"ACP1", false},
        {"acp\r\n", false},
        {"AC P\r\n", false},
        {"SAN\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isE8600bAcpMode(c.reply), c.acp) << c.reply;
}

// A freshly initialised record is closed. Every operation returns its failure code without opening
// it, except queryAnalyzerName, which returns 0. Some print "analyzer is not open", two print only
// their DBG mode line and the rest print nothing. The reading and values buffers must stay
// unwritten.
TEST(ClosedAnalyzer, EveryOperationRefusesAndSendsNothing) {
    double values[4] = {7, 7, 7, 7};
    struct Case {
        const char* name;
        std::function<int(Analyzer*, AcpReading*)> call;
        int result;
        const char* console;
    } cases[] = {
        {"queryAnalyzerName", [](Analyzer* a, AcpReading*) { return queryAnalyzerName(a); }, 0,
         "analyzer is not open\n"},
        {"setSpectrumAnalysis", [](Analyzer* a, AcpReading*) { return setSpectrumAnalysis(a, 5200, 30.0f); }, -1,
         "analyzer is not open\n"},
        {"queryAnalyzerACPower", [](Analyzer* a, AcpReading* r) { return queryAnalyzerACPower(a, r); }, -1,
         "analyzer is not open\n"},
        {"setPhaseNoiseAnalysis", [](Analyzer* a, AcpReading*) { return setPhaseNoiseAnalysis(a); }, -1,
         "  DBG: set analyzer mode to phase noise\n"},
        {"requestAutoTune", [](Analyzer* a, AcpReading*) { return requestAutoTune(a); }, -1, ""},
        {"queryLogPlot", [&](Analyzer* a, AcpReading*) { return queryLogPlot(a, 1, values, 4); }, -1, ""},
        {"setACPowerInterface", [](Analyzer* a, AcpReading*) { return setACPowerInterface(a); }, -1, ""},
        {"setPeakSearchInterface", [](Analyzer* a, AcpReading*) { return setPeakSearchInterface(a); }, -1,
         "  DBG: set analyzer mode to peak search\n"},
        {"readPeakData", [](Analyzer* a, AcpReading*) { return readPeakData(a); }, -1, ""},
        {"setCHPowerInterface", [](Analyzer* a, AcpReading*) { return setCHPowerInterface(a); }, -1, ""},
        {"queryCHPower", [](Analyzer* a, AcpReading*) { return queryCHPower(a, 5200); }, -1, ""},
        {"queryAnalyzerCHPower",
         [](Analyzer* a, AcpReading* r) { return queryAnalyzerCHPower(a, r, 5200, 1); }, -1, ""},
    };
    for (const Case& c : cases) {
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        AcpReading reading = kUntouched;
        std::string out = console([&] { EXPECT_EQ(c.call(&analyzer, &reading), c.result) << c.name; });
        EXPECT_EQ(out, c.console) << c.name;
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << c.name;
        EXPECT_EQ(std::memcmp(&reading, &kUntouched, sizeof reading), 0) << c.name;
    }
    // queryLogPlot must not have written into the caller's buffer.
    for (double v : values) EXPECT_EQ(v, 7);
}

// An analyzer record open on one end of a socket pair; the test holds the other.
struct PairedAnalyzer {
    Analyzer analyzer;
    int peer = -1;

    // If socketpair fails, peer stays -1 and the tests stop on ASSERT_GE. The identity string is
    // what marks the record as an E8600B to the code under test.
    explicit PairedAnalyzer(const char* identity) {
        initAnalyzer(&analyzer);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        analyzer.handle = ends[0];
        peer = ends[1];
        std::snprintf(analyzer.identity, sizeof analyzer.identity, "%s", identity);
    }
    // The record's end is closed only while the record is still open. Once the code under test has
    // closed it, as CloseReleasesTheE8600bSocketAndClearsTheRecord shows, closing the number again
    // could hit an unrelated descriptor.
    ~PairedAnalyzer() {
        if (isAnalyzerOpen(&analyzer) && analyzer.handle >= 0 && std::strcmp(analyzer.identity, "E8600B") == 0) {
            ::close(analyzer.handle);
        }
        if (peer >= 0) ::close(peer);
    }
    // "" when nothing waits on the peer end, "<closed>" when the record's end is closed.
    std::string waiting() const {
        // A zero timeout makes this a non-blocking check. Reading at most 256 bytes is enough for
        // the short commands these tests expect. A recv of 0 bytes is end-of-stream, meaning the
        // record's end was closed.
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return "";
        char buf[256];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return "<closed>";
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<error>";
    }
};

// An open record is left as it is: handle 0 stays open and the E8600B socket keeps its handle with
// nothing written. checkOpenAnalyzer returns 0 in both cases.
TEST(OpenAnalyzer, CheckOpenReturnsZeroAndSendsNothing) {
    {
        // handle 0 is a valid liblxi device: only -9999 means closed.
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        analyzer.handle = 0;
        std::string out = console([&] { EXPECT_EQ(checkOpenAnalyzer(&analyzer, "127.0.0.29"), 0); });
        EXPECT_EQ(out, "");
        EXPECT_TRUE(isAnalyzerOpen(&analyzer));
        EXPECT_EQ(analyzer.handle, 0);
    }
    {
        PairedAnalyzer paired("E8600B");
        ASSERT_GE(paired.peer, 0);
        int handle = paired.analyzer.handle;
        std::string out = console([&] { EXPECT_EQ(checkOpenAnalyzer(&paired.analyzer, "127.0.0.29"), 0); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(paired.analyzer.handle, handle);
        EXPECT_EQ(paired.waiting(), "");
    }
}

// The identity query goes to the E8600B itself (what it answers is tested
// against a fake instrument); a connection the instrument has hung up fails
// it and is closed.
TEST(OpenAnalyzer, E8600bNameQueryOnAHungUpConnectionClosesIt) {
    PairedAnalyzer paired("E8600B");
    ASSERT_GE(paired.peer, 0);
    // Shutting down only the peer's write side makes the analyzer's read hit end-of-stream, while
    // its "*IDN?\r\n" request still reaches the peer for waiting() to read.
    ASSERT_EQ(shutdown(paired.peer, SHUT_WR), 0);
    // The name query returns 0 even when reading the name fails.
    std::string out = console([&] { EXPECT_EQ(queryAnalyzerName(&paired.analyzer), 0); });
    EXPECT_EQ(out, "  DBG: set analyzer mode to ACPower\nFail to read device name\n");
    EXPECT_FALSE(isAnalyzerOpen(&paired.analyzer));
    EXPECT_STREQ(paired.analyzer.identity, "");
    EXPECT_EQ(paired.waiting(), "*IDN?\r\n");
}

// The E8600B socket is no liblxi device: the LXI-only operations fail as a
// failed send would, without writing to the socket.
TEST(OpenAnalyzer, LxiOnlyOperationsOnAnE8600bFailAsAFailedSend) {
    // Each operation has its own failure code. Those returning -21, -23 and -24 also close the
    // record, which the peer sees as "<closed>". The others leave it open and nothing is written
    // either way. readPeakData reports the same log-plot send failure as queryLogPlot.
    double values[4] = {};
    struct Case {
        const char* name;
        std::function<int(Analyzer*)> call;
        int result;
        bool closes;
        const char* console;
    } cases[] = {
        {"setPhaseNoiseAnalysis", [](Analyzer* a) { return setPhaseNoiseAnalysis(a); }, -10, false,
         "  DBG: set analyzer mode to phase noise\nFail to set phase noise mode\n"},
        {"requestAutoTune", [](Analyzer* a) { return requestAutoTune(a); }, -10, false,
         "Fail to set phase noise mode\n"},
        {"queryLogPlot", [&](Analyzer* a) { return queryLogPlot(a, 2, values, 4); }, -21, true,
         "Fail to send request of log-plot\n"},
        {"setACPowerInterface", [](Analyzer* a) { return setACPowerInterface(a); }, -14, false,
         "Fail to set ACPowerInterface\n"},
        {"setPeakSearchInterface", [](Analyzer* a) { return setPeakSearchInterface(a); }, -10, false,
         "  DBG: set analyzer mode to peak search\nFail to set spectrum mode\n"},
        {"readPeakData", [](Analyzer* a) { return readPeakData(a); }, -21, true,
         "Fail to send request of log-plot\n"},
        {"setCHPowerInterface", [](Analyzer* a) { return setCHPowerInterface(a); }, -23, true,
         "Fail to set MEASure CHPower\n"},
        {"queryCHPower", [](Analyzer* a) { return queryCHPower(a, 5200); }, -24, true,
         "Fail to set center frequency\n"},
    };
    for (const Case& c : cases) {
        PairedAnalyzer paired("E8600B");
        ASSERT_GE(paired.peer, 0);
        std::string out = console([&] { EXPECT_EQ(c.call(&paired.analyzer), c.result) << c.name; });
        EXPECT_EQ(out, c.console) << c.name;
        EXPECT_EQ(isAnalyzerOpen(&paired.analyzer), !c.closes) << c.name;
        EXPECT_EQ(paired.waiting(), c.closes ? "<closed>" : "") << c.name;
    }
}

// A link that is gone (here a handle liblxi never gave out) fails every
// command, the mode commands as well: the analyzer must close, so that the
// next checkOpenAnalyzer opens a new link instead of every later call
// failing at once.
TEST(OpenAnalyzer, AnyFailedLxiCommandClosesTheAnalyzer) {
    // Handle 200 with a non-E8600B identity sends every command down the LXI path to a link that
    // does not exist. Each failure, including those of the mode-setting commands, must leave the
    // record closed with its identity cleared. queryAnalyzerName still returns 0.
    double values[4] = {};
    struct Case {
        const char* name;
        std::function<int(Analyzer*)> call;
        int result;
    } cases[] = {
        {"setSpectrumAnalysis", [](Analyzer* a) { return setSpectrumAnalysis(a, 5200, 30.0f); }, -10},
        {"setPhaseNoiseAnalysis", [](Analyzer* a) { return setPhaseNoiseAnalysis(a); }, -10},
        {"requestAutoTune", [](Analyzer* a) { return requestAutoTune(a); }, -10},
        {"setACPowerInterface", [](Analyzer* a) { return setACPowerInterface(a); }, -14},
        {"setPeakSearchInterface", [](Analyzer* a) { return setPeakSearchInterface(a); }, -10},
        {"queryAnalyzerName", [](Analyzer* a) { return queryAnalyzerName(a); }, 0},
        {"queryLogPlot", [&](Analyzer* a) { return queryLogPlot(a, 1, values, 4); }, -21},
        {"setCHPowerInterface", [](Analyzer* a) { return setCHPowerInterface(a); }, -23},
    };
    for (const Case& c : cases) {
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        analyzer.handle = 200;
        std::strcpy(analyzer.identity, "Radado,SimSA-200,SN0002,1.0");
        console([&] { EXPECT_EQ(c.call(&analyzer), c.result) << c.name; });
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << c.name;
        EXPECT_STREQ(analyzer.identity, "") << c.name;
    }
}

// closeAnalyzer resets the handle to kInstrumentClosed, clears the identity, centre and loss, and
// closes the socket end.
TEST(OpenAnalyzer, CloseReleasesTheE8600bSocketAndClearsTheRecord) {
    PairedAnalyzer paired("E8600B");
    ASSERT_GE(paired.peer, 0);
    paired.analyzer.centre = 5200;
    paired.analyzer.loss = 30.5f;
    closeAnalyzer(&paired.analyzer);
    EXPECT_FALSE(isAnalyzerOpen(&paired.analyzer));
    EXPECT_EQ(paired.analyzer.handle, kInstrumentClosed);
    EXPECT_STREQ(paired.analyzer.identity, "");
    EXPECT_EQ(paired.analyzer.centre, 0);
    EXPECT_EQ(paired.analyzer.loss, 0.0f);
    EXPECT_EQ(paired.waiting(), "<closed>");
}

TEST(OpenAnalyzer, NeitherLxiNorE8600bLeavesItClosed) {
    Analyzer analyzer;
    initAnalyzer(&analyzer);
    int result = 0;
    std::string out = console([&] { result = checkOpenAnalyzer(&analyzer, "127.0.0.29"); });
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(isAnalyzerOpen(&analyzer));
    EXPECT_NE(out.find("  DBG: check analyzer at 127.0.0.29 ...\n  open analyzer at 127.0.0.29 ...\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Can not open a session to the device at 127.0.0.29\n  DBG: fail to open analyzer at "
                       "127.0.0.29\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("connect: Connection refused\n  DBG: open analyzer at 127.0.0.29 - -1\n"), std::string::npos)
        << out;
}

}  // namespace
