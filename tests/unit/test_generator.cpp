/*
 * Checks how the Generator driver behaves around its open state. The console helper captures
 * stdout, so each test can compare exactly what a call prints. On a record fresh from
 * initGenerator, commands must refuse with a message and leave the record closed and empty.
 * checkOpenGenerator must do nothing on a record that already holds a handle, and a failed open
 * must leave the record byte for byte equal to what initGenerator produces. A command that fails
 * on a live handle must close the record and wipe its identity; every case builds its own
 * Generator, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "instrument/Generator.h"

// liblxi keeps a few bytes of every connection attempt that fails; the
// leak is the library's, not the drivers'.
extern "C" const char* __lsan_default_suppressions() { return "leak:liblxi.so\n"; }

namespace {

// Runs f inside gtest's stdout capture and returns everything f printed. Assertions made inside f
// still count while its output is collected.
template <typename F>
std::string console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Each command is called through a std::function on an unopened record. The expected result is 0
// plus the one "not open" line, with command and identity still empty afterwards. That shows each
// command checks the handle before it builds or sends anything.
TEST(ClosedGenerator, CommandsPrintNotOpenAndReturnZero) {
    struct Case {
        const char* name;
        std::function<int(Generator*)> call;
    } cases[] = {
        {"queryGeneratorName", [](Generator* g) { return queryGeneratorName(g); }},
        {"setGeneratorPower", [](Generator* g) { return setGeneratorPower(g, -30); }},
        {"setGeneratorPowerFreq", [](Generator* g) { return setGeneratorPowerFreq(g, 5200, -30); }},
    };
    for (const Case& c : cases) {
        Generator generator;
        initGenerator(&generator);
        // The return value is checked inside the captured call, so any line printed while the
        // command runs shows up in out and must match exactly.
        std::string out = console([&] { EXPECT_EQ(c.call(&generator), 0) << c.name; });
        EXPECT_EQ(out, "generator is not open\n") << c.name;
        EXPECT_FALSE(isGeneratorOpen(&generator)) << c.name;
        EXPECT_STREQ(generator.command, "") << c.name;
        EXPECT_STREQ(generator.identity, "") << c.name;
    }
}

TEST(OpenGenerator, CheckOpenOnAnOpenRecordReturnsZeroAndDoesNothing) {
    // 0 is the first handle liblxi gives out; only -9999 means closed.
    for (int32_t handle : {0, 1, 7}) {
        Generator generator;
        initGenerator(&generator);
        // The handle is set directly, with no real connection behind it. checkOpenGenerator must
        // therefore judge the record open by its handle alone, print nothing and leave handle and
        // identity unchanged.
        generator.handle = handle;
        std::strcpy(generator.identity, "Signal Generator,SG1");
        std::string out = console([&] { EXPECT_EQ(checkOpenGenerator(&generator, "127.0.0.29"), 0) << handle; });
        EXPECT_EQ(out, "") << handle;
        EXPECT_TRUE(isGeneratorOpen(&generator)) << handle;
        EXPECT_EQ(generator.handle, handle);
        EXPECT_STREQ(generator.command, "") << handle;
        EXPECT_STREQ(generator.identity, "Signal Generator,SG1") << handle;
    }
}

TEST(OpenGenerator, FailedOpenLeavesTheRecordClearedAndClosed) {
    Generator generator;
    // Every byte is filled with 'x' first, so the memcmp at the end passes only if the failed open
    // rewrites the whole record and not just the fields it touched.
    std::memset(&generator, 'x', sizeof generator);
    generator.handle = kInstrumentClosed;
    int result = 0;
    std::string out = console([&] { result = checkOpenGenerator(&generator, "127.0.0.29"); });
    EXPECT_EQ(result, -1);
    // find is used instead of equality, so other output around the driver's message does not fail
    // the test.
    EXPECT_NE(out.find("Can not open a session to the device at 127.0.0.29\n"), std::string::npos) << out;
    EXPECT_FALSE(isGeneratorOpen(&generator));
    Generator cleared;
    initGenerator(&cleared);
    // cleared is what initGenerator produces, and the failed record must match it over the full
    // struct size.
    EXPECT_EQ(std::memcmp(&generator, &cleared, sizeof generator), 0);
}

// A link that is gone (here a handle liblxi never gave out) fails every
// command: the generator must close, so that the next use opens a new link
// instead of failing again at once.
TEST(OpenGenerator, AFailedCommandClosesTheGenerator) {
    // queryGeneratorName returns 1 on success, so its wrapper maps that to 0 and anything else to
    // -1. This lets the single EXPECT_LT(..., 0) below cover all three cases.
    struct Case {
        const char* name;
        std::function<int(Generator*)> call;
        // The exact console text each failing command must print.
        const char* console;
    } cases[] = {
        {"setGeneratorPower", [](Generator* g) { return setGeneratorPower(g, -30); }, "Fail to set power level\n"},
        {"setGeneratorPowerFreq", [](Generator* g) { return setGeneratorPowerFreq(g, 5200, -30); },
         "Fail to set frequency\n"},
        {"queryGeneratorName", [](Generator* g) { return queryGeneratorName(g) == 1 ? 0 : -1; },
         "Fail to send request of device name\n"},
    };
    for (const Case& c : cases) {
        Generator generator;
        initGenerator(&generator);
        generator.handle = 200;
        // An identity is set so the check at the end can show that closing also wiped it.
        std::strcpy(generator.identity, "Signal Generator,SG1");
        std::string out = console([&] { EXPECT_LT(c.call(&generator), 0) << c.name; });
        EXPECT_EQ(out, c.console) << c.name;
        EXPECT_FALSE(isGeneratorOpen(&generator)) << c.name;
        EXPECT_STREQ(generator.identity, "") << c.name;
    }
}

}  // namespace
