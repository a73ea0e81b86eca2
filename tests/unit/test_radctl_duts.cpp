// `radctl duts`: reading the log of device passes, choosing passes by
// --last and --since, the first-pass yield and the fail Pareto.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "RadctlDuts.h"

using namespace radctl;

namespace {

// This is 08:00 local time in the CET-1 zone that LocalTimeZone sets, so the local-time --since
// forms below land on it exactly.
constexpr int64_t kStartMs = 1797145200000;  // 2026-12-13 08:00 in CET

// Builds one log line as a JSON object with a trailing newline. An empty failedStep is written as
// JSON null. end_ms is start_ms + 6300, which the report shows as 6.3 s. The single step carries
// the pass's verdict.
std::string passLine(std::string_view device, std::string_view verdict, std::string_view failedStep,
                     int64_t startMs = kStartMs, std::string_view board = "") {
    std::string failed = failedStep.empty() ? "null" : "\"" + std::string(failedStep) + "\"";
    return "{\"plan\":\"eol\",\"plan_sha256\":\"00\",\"station\":\"s1\",\"start_ms\":" + std::to_string(startMs) +
           ",\"end_ms\":" + std::to_string(startMs + 6300) + ",\"device_sn\":\"" + std::string(device) +
           "\",\"board_sn\":\"" + std::string(board) + "\",\"verdict\":\"" + std::string(verdict) +
           "\",\"failed_step\":" + failed + ",\"steps\":[{\"name\":\"rssiA\",\"command\":\"measure rssiA 5180\"," +
           "\"verdict\":\"" + std::string(verdict) + "\"}]}\n";
}

DutsLog readText(const std::string& text) {
    std::istringstream in(text);
    return readDutsLog(in);
}

// Asserts that no line was skipped, so a fixture line that fails to parse shows up here rather
// than as a wrong count further on.
std::vector<DutEntry> passesOf(const std::string& text) {
    DutsLog log = readText(text);
    EXPECT_EQ(log.skippedLines, 0u);
    return log.passes;
}

// Splits on newlines and drops them. A last line without a newline is still kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Local time is central European time (no tz database needed): a date is
// its midnight there, an hour before it is in UTC.
class LocalTimeZone : public ::testing::Test {
protected:
    // Saves TZ and also whether it was set, because an unset TZ and an empty one differ for tzset.
    // CET-1 is a POSIX zone one hour east of UTC with no summer-time rule, so no tz database is
    // read.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        if (zone != nullptr) saved_ = zone;
        hadZone_ = zone != nullptr;
        setenv("TZ", "CET-1", 1);
        // tzset makes the C time functions reread TZ. Without it they could keep the zone left by
        // the previous test.
        tzset();
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            // A TZ that was unset before the test is removed again rather than left set to an
            // empty value.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    bool hadZone_ = false;
};

// Trace of the first case: D1 fails then passes, and D2 passes. That gives 3 passes and 2 devices,
// of which only D2 passed first. A device is keyed by its device serial, else by its board serial.
// With neither, each pass stands alone, so the two bare passes make 2 devices. An ERROR verdict
// counts as not passed.
TEST(RadctlDuts, FirstPassYieldCountsEachDeviceByItsFirstPass) {
    struct Case {
        const char* what;
        std::string log;
        // passes counts log lines, devices counts distinct device keys, and firstPass counts the
        // devices whose earliest line is PASS.
        std::size_t passes, devices, firstPass;
    } cases[] = {
        {"a retest that passes does not mend the first pass",
         passLine("D1", "FAIL", "rssiA") + passLine("D1", "PASS", "") + passLine("D2", "PASS", ""), 3, 2, 1},
        {"a device that passes first and fails later still passed first",
         passLine("D1", "PASS", "") + passLine("D1", "FAIL", "tssiA"), 2, 1, 1},
        {"an error counts as not passed", passLine("D1", "ERROR", "add") + passLine("D1", "PASS", ""), 2, 1, 0},
        {"the board serial stands for a missing device serial",
         passLine("", "FAIL", "rssiA", kStartMs, "B7") + passLine("", "PASS", "", kStartMs, "B7"), 2, 1, 0},
        {"a pass that names no device is a device of its own",
         passLine("", "PASS", "") + passLine("", "FAIL", "rssiA"), 2, 2, 1},
        {"nothing", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<DutEntry> passes = passesOf(c.log);
        FirstPassYield yield = firstPassYield(passes);
        EXPECT_EQ(yield.passes, c.passes) << c.what;
        EXPECT_EQ(yield.devices, c.devices) << c.what;
        EXPECT_EQ(yield.firstPass, c.firstPass) << c.what;
    }
}

// Every verdict other than PASS feeds the Pareto. rssiA gathers D2, the ERROR of D3 and D6 for a
// count of 3. add and tssiA tie at 1 and are ordered by name. Shares are of the 5 passes that are
// not PASS: 3/5 = 60.0%, then 80.0% and 100.0% cumulative. The yield is 1 of 6, or 16.7%.
TEST(RadctlDuts, ParetoCountsEveryPassThatIsNotPassByStepMostFirst) {
    std::vector<DutEntry> passes = passesOf(passLine("D1", "FAIL", "tssiA") + passLine("D2", "FAIL", "rssiA") +
                                            passLine("D3", "ERROR", "rssiA") + passLine("D4", "PASS", "") +
                                            passLine("D5", "FAIL", "add") + passLine("D6", "FAIL", "rssiA"));
    std::vector<StepFailures> pareto = failPareto(passes);
    ASSERT_EQ(pareto.size(), 3u);
    EXPECT_EQ(pareto[0].step, "rssiA");
    EXPECT_EQ(pareto[0].failures, 3u);
    EXPECT_EQ(pareto[1].step, "add") << "equal counts by name";
    EXPECT_EQ(pareto[2].step, "tssiA");

    std::vector<std::string> report = lines(formatDutsReport(passes));
    auto at = std::find(report.begin(), report.end(), "fail Pareto by step (5 passes not PASS):");
    ASSERT_NE(at, report.end()) << formatDutsReport(passes);
    // Guards at[1] to at[4], the header and the three rows that follow the title.
    ASSERT_GE(report.end() - at, 5);
    EXPECT_EQ(at[1], "FAILED STEP  COUNT  SHARE  CUMULATIVE");
    EXPECT_EQ(at[2], "rssiA        3      60.0%  60.0%");
    EXPECT_EQ(at[3], "add          1      20.0%  80.0%");
    EXPECT_EQ(at[4], "tssiA        1      20.0%  100.0%");
    EXPECT_NE(std::find(report.begin(), report.end(),
                        "first-pass yield 16.7%: 1 of 6 devices passed on the first pass shown (6 passes)"),
              report.end());
}

TEST(RadctlDuts, ReportOfPassesWithoutFailures) {
    std::vector<std::string> report = lines(formatDutsReport(passesOf(passLine("D1", "PASS", ""))));
    // With one device and one pass, the yield line uses the singular forms. DURATION shows 6300 ms
    // as 6.3 s, and a missing failed step shows as -.
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[0], "TIME                 PLAN  DEVICE SN  BOARD SN  VERDICT  FAILED STEP  DURATION");
    EXPECT_NE(report[1].find("  eol   D1                   PASS     -            6.3 s"), std::string::npos)
        << report[1];
    EXPECT_EQ(report[3], "first-pass yield 100.0%: 1 of 1 device passed on the first pass shown (1 pass)");
    EXPECT_EQ(report[5], "fail Pareto: no pass failed");
}

TEST(RadctlDuts, TornAndForeignLinesAreSkippedAndCounted) {
    std::string good = passLine("D1", "PASS", "");
    std::string torn = good.substr(0, good.size() / 2);
    // The torn halves, an object without the pass members, non-JSON text, the unknown verdict
    // MAYBE and the stray bytes are all counted as skipped. Reading goes on past each of them and
    // keeps the two whole passes in order.
    DutsLog log = readText(torn + "\n" + good + "\n" + "{\"start_ms\":1}\n" + "not json\n" +
                           passLine("D2", "MAYBE", "") + "\xff\xfe\n" + good + torn);
    EXPECT_EQ(log.skippedLines, 6u);
    ASSERT_EQ(log.passes.size(), 2u);
    EXPECT_EQ(log.passes[0].deviceSn, "D1");
    EXPECT_EQ(log.passes[0].plan, "eol");
}

TEST_F(LocalTimeZone, SinceTakesADateALocalTimeOrAnAge) {
    // now is kStartMs + 12345, so the ages come out as plain offsets: 45s gives now - 45000 and 1d
    // gives now - 86400000. A date alone means its local midnight, 1797116400000, which is eight
    // hours before the 08:00 form; the 08:00 form equals kStartMs. Seconds add on, so 08:00:30
    // gives kStartMs + 30000.
    const int64_t now = kStartMs + 12345;
    struct Case {
        std::string_view text;
        int64_t ms;
    } cases[] = {
        {"2026-12-13", 1797116400000},
        {"2026-12-13T08:00", 1797145200000},
        {"2026-12-13 08:00", 1797145200000},
        {"2026-12-13T08:00:30", 1797145230000},
        {"45s", now - 45000},
        {"30m", now - 30 * 60000},
        {"2h", now - 2 * 3600000},
        {"1d", now - 24 * 3600000},
    };
    for (const Case& c : cases) {
        std::optional<int64_t> since = parseSinceTime(c.text, now);
        ASSERT_TRUE(since) << c.text;
        EXPECT_EQ(*since, c.ms) << c.text;
    }
    // These are refused: an unknown word, a month or day that does not exist, an hour of 25, a
    // time without minutes or with a zone suffix, a two-digit year, a compound, negative or zero
    // age, a bare number, an unknown unit, a unit without a number, and an age whose milliseconds
    // overflow.
    for (std::string_view bad : {"", "yesterday", "2026-13-01", "2026-02-30", "2026-12-13T25:00", "2026-12-13T08",
                                 "2026-12-13T08:00Z", "26-12-13", "2h30m", "-2h", "0h", "2", "2w", "h",
                                 "99999999999999d"}) {
        EXPECT_FALSE(parseSinceTime(bad, now)) << bad;
    }
}

TEST_F(LocalTimeZone, SinceThenLastChooseThePassesAndTheYieldIsOfThoseShown) {
    // The log holds four passes. D1 fails an hour before kStartMs, D1 then passes at kStartMs, D2
    // fails at +1 s and D3 passes at +2 s. now is kStartMs + 10000.
    std::string log = passLine("D1", "FAIL", "rssiA", kStartMs - 3600000) + passLine("D1", "PASS", "", kStartMs) +
                      passLine("D2", "FAIL", "tssiA", kStartMs + 1000) + passLine("D3", "PASS", "", kStartMs + 2000);
    struct Case {
        std::vector<std::string_view> args;
        std::vector<std::string> devices;
        std::size_t firstPass;
    } cases[] = {
        {{"--file", "x"}, {"D1", "D1", "D2", "D3"}, 1},
        {{"--file", "x", "--since", "2026-12-13T08:00"}, {"D1", "D2", "D3"}, 2},
        {{"--file", "x", "--last", "2"}, {"D2", "D3"}, 1},
        {{"--file", "x", "--since", "2026-12-13T08:00:01", "--last", "5"}, {"D2", "D3"}, 1},
        {{"--file", "x", "--since", "1h", "--last", "2"}, {"D2", "D3"}, 1},
        {{"--file", "x", "--since", "2026-12-14"}, {}, 0},
    };
    // --since keeps passes at or after its time. 08:00 therefore keeps D1's pass at exactly
    // kStartMs, and D1 then counts as passing first, raising firstPass to 2. 1h means now -
    // 3600000, which is 10 s after D1's failure, so that failure is dropped. --last 2 then keeps
    // the last two of D1, D2 and D3. The yield is taken over the chosen passes only.
    for (const Case& c : cases) {
        std::string error;
        std::optional<DutsOptions> options = parseDutsCommandLine(c.args, kStartMs + 10000, error);
        ASSERT_TRUE(options) << error;
        std::vector<DutEntry> chosen = selectPasses(passesOf(log), *options);
        std::vector<std::string> devices;
        for (const DutEntry& pass : chosen) devices.push_back(pass.deviceSn);
        EXPECT_EQ(devices, c.devices) << c.args.back();
        EXPECT_EQ(firstPassYield(chosen).firstPass, c.firstPass) << c.args.back();
    }
}

TEST(RadctlDuts, BadCommandLinesSayWhy) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view error;
    } cases[] = {
        {{}, "duts: give --config FILE (the station's duts.jsonl) or --file DUTS.JSONL, one of them"},
        {{"--config", "a", "--file", "b"}, "duts: give --config FILE"},
        {{"--config"}, "duts: option --config needs a value"},
        {{"--config", "a", "--last", "0"}, "duts: --last needs a positive number, not '0'"},
        {{"--config", "a", "--last", "x"}, "duts: --last needs a positive number, not 'x'"},
        {{"--config", "a", "--since", "yesterday"},
         "duts: --since needs a date (2026-12-13), a local date and time (2026-12-13T08:00) or an age (30m, 2h, "
         "1d), not 'yesterday'"},
        {{"--config", "a", "--session", "S1"}, "duts: unknown argument '--session'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseDutsCommandLine(c.args, kStartMs, error));
        // Only the start of each message is compared. The case giving both --config and --file is
        // checked just on its first words, which match the message for giving neither.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

class DutsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Uses one directory per process id so parallel test processes do not share files.
        // TearDown removes it.
        dir_ = std::filesystem::temp_directory_path() / ("radctl-duts-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // Output and errors go to memory buffers. open_memstream updates the text pointer and size
        // only on flush or close, which is why run flushes after each call.
        out_ = open_memstream(&outText_, &outSize_);
        err_ = open_memstream(&errText_, &errSize_);
    }
    void TearDown() override {
        // The streams are closed before their buffers are freed, because the buffers remain the
        // caller's to release after fclose.
        std::fclose(out_);
        std::fclose(err_);
        std::free(outText_);
        std::free(errText_);
        std::filesystem::remove_all(dir_);
    }

    int run(const DutsOptions& options) {
        int status = printDuts(options, out_, err_);
        std::fflush(out_);
        std::fflush(err_);
        return status;
    }
    std::string out() const { return std::string(outText_, outSize_); }
    std::string err() const { return std::string(errText_, errSize_); }

    std::filesystem::path dir_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    char* outText_ = nullptr;
    char* errText_ = nullptr;
    std::size_t outSize_ = 0;
    std::size_t errSize_ = 0;
};

TEST_F(DutsFile, EmptySelectionIsSaidAndSkippedLinesAreCounted) {
    std::string path = (dir_ / "duts.jsonl").string();
    // The file has three lines: a torn one, a pass at kStartMs and an empty object. sinceMs one
    // millisecond later leaves no pass, yet the two bad lines are still reported on stderr.
    std::ofstream(path) << "torn {\"plan\n" << passLine("D1", "PASS", "", kStartMs) << "{}\n";
    DutsOptions options;
    options.file = path;
    options.sinceMs = kStartMs + 1;
    // An empty selection is not an error, so the status is 0.
    EXPECT_EQ(run(options), 0);
    EXPECT_EQ(out().rfind("no device passes in " + path + " since ", 0), 0u) << out();
    EXPECT_EQ(err(), "radctl: 2 lines skipped in " + path + ": not a device pass record\n");
}

TEST_F(DutsFile, MissingFileIsAnErrorButAStationWithoutPassesIsNot) {
    DutsOptions options;
    options.file = (dir_ / "none.jsonl").string();
    // A --file that cannot be read gives status 2. By contrast, a --config whose logDir holds no
    // duts.jsonl yet gives status 0 and a message on stdout.
    EXPECT_EQ(run(options), 2);
    EXPECT_NE(err().find("cannot read " + options.file), std::string::npos) << err();

    std::string config = (dir_ / "fab.cfg").string();
    // The config is JSON whose logDir is the temp directory, and the log path is then
    // logDir/duts.jsonl.
    std::ofstream(config) << "{\"logDir\": \"" << dir_.string() << "\"}";
    DutsOptions station;
    station.config = config;
    EXPECT_EQ(run(station), 0);
    EXPECT_NE(out().find("no device passes: " + (dir_ / "duts.jsonl").string() + " does not exist yet"),
              std::string::npos)
        << out();
}

}  // namespace
