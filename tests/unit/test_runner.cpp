/*
 * Tests the Runner's reply life cycle through its free functions. `presetRunner` stores an outcome
 * that `submitRunner` turns into the final `"<session> <verb> <text>"` reply, `abortRunner` ends
 * the task at once, and `reportRunnerFault` and `setRunnerProgress` write ERR and WIP lines
 * without ending it. The fixture gives each test a fresh runner of session S7 and a per-process
 * temporary directory, removed before and after with the log closed first, so log tests start with
 * no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runner/Runner.h"

namespace fs = std::filesystem;

namespace {

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner = Runner{};
        // No device is given; none of these tests touches one.
        initRunnerSession(&runner, "S7", nullptr, "measure rssi");
        // The process id keeps test processes running side by side from sharing or deleting each
        // other's directory.
        dir = fs::temp_directory_path() / ("runner-log-" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        // The log is closed before the directory is removed, so no file stays open into the next
        // test.
        closeRunnerLog(&runner);
        fs::remove_all(dir);
    }

    static std::string readFile(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Runner runner;
    fs::path dir;
};

// A preset outcome leaves the result at RUNNER_RUNNING until submit: code 1 becomes an OK reply
// with SUCCEEDED, and -12 becomes ERR with FAILED.
TEST_F(RunnerTest, PresetThenSubmitGivesTheFinalReply) {
    presetRunner(&runner, 1, "-48 21");
    EXPECT_EQ(runner.result, RUNNER_RUNNING);
    submitRunner(&runner);
    EXPECT_EQ(runner.result, 1);
    EXPECT_EQ(runner.status, RUNNER_STATUS_SUCCEEDED);
    EXPECT_EQ(runner.reply.view(), "S7 OK -48 21");

    // The same runner is started again as a new task before the second outcome is preset.
    initRunnerSession(&runner, "S7", nullptr, "measure rssi");
    presetRunner(&runner, -12, "超时");
    submitRunner(&runner);
    EXPECT_EQ(runner.status, RUNNER_STATUS_FAILED);
    EXPECT_EQ(runner.reply.view(), "S7 ERR 超时");
}

// A preset with code 0 is ignored. The earlier text stays, submit still writes the OK reply, and
// the result and status are left as they were.
TEST_F(RunnerTest, PresetWithCodeZeroKeepsTheOlderTextAndTheTaskRunning) {
    presetRunner(&runner, 1, "first");
    presetRunner(&runner, 0, "ignored");
    // An arbitrary status, set only to show that submit leaves it untouched.
    runner.status = 3;
    submitRunner(&runner);
    EXPECT_EQ(runner.result, RUNNER_RUNNING);
    EXPECT_EQ(runner.status, 3u);
    EXPECT_EQ(runner.reply.view(), "S7 OK first");
}

// Abort overrides the preset success, marks the runner failed and resets its tick count to zero.
TEST_F(RunnerTest, AbortWinsOverAPresetOutcome) {
    presetRunner(&runner, 1, "good");
    runner.ticks = 40;
    abortRunner(&runner, -2, "设备报告失败");
    EXPECT_EQ(runner.result, -2);
    EXPECT_EQ(runner.status, RUNNER_STATUS_FAILED);
    EXPECT_EQ(runner.ticks, 0);
    EXPECT_EQ(runner.reply.view(), "S7 ERR 设备报告失败");
}

// The kBareReply marker yields just the session and verb, while an empty string keeps the space
// after the verb; the runner is reused across the cases without re-initialising.
TEST_F(RunnerTest, ABareReplyHasNoSpaceAfterItsWordAndAnEmptyTextKeepsOne) {
    struct Case {
        int code;
        const char* text;
        std::string_view reply;
    };
    const Case cases[] = {
        {RUNNER_OK, kBareReply, "S7 OK"},
        {RUNNER_OK, "", "S7 OK "},
        {RUNNER_ERR_DEVICE, kBareReply, "S7 ERR"},
    };
    for (const Case& c : cases) {
        presetRunner(&runner, c.code, c.text);
        submitRunner(&runner);
        EXPECT_EQ(runner.reply.view(), c.reply) << c.code;
        EXPECT_EQ(runner.result, c.code);
    }
}

TEST_F(RunnerTest, AFaultReportedMidTaskLeavesItRunning) {
    runner.status = 3;
    reportRunnerFault(&runner, "rxStatus or txStatus wrong!");
    EXPECT_EQ(runner.reply.view(), "S7 ERR rxStatus or txStatus wrong!");
    EXPECT_EQ(runner.result, RUNNER_RUNNING);
    EXPECT_EQ(runner.status, 3u);
}

TEST_F(RunnerTest, ProgressIsOverwrittenByTheFinalReply) {
    setRunnerProgress(&runner, "step 1");
    EXPECT_EQ(runner.reply.view(), "S7 WIP step 1");
    presetRunner(&runner, 1, "done");
    submitRunner(&runner);
    EXPECT_EQ(runner.reply.view(), "S7 OK done");
}

// The limit covers the whole reply, the `"S7 OK "` prefix included, so 600 x's leave 6 + 505 = 511
// characters.
TEST_F(RunnerTest, FinalReplyIsCutAt511Characters) {
    presetRunner(&runner, 1, std::string(600, 'x').c_str());
    submitRunner(&runner);
    EXPECT_EQ(runner.reply.size(), 511u);
}

// Opening creates the missing directories and `<session>.log`. A second open while a log is open
// returns true and keeps the first file, so nothing appears under `/nonexistent`. Opening again
// after close truncates, so the second read holds only the progress line, written as `"    WIP:
// <text>"`.
TEST_F(RunnerTest, LogFileIsCreatedTruncatedAndKeptOpen) {
    fs::path logDir = dir / "a" / "b";
    ASSERT_TRUE(openRunnerLog(&runner, logDir.c_str(), "S7"));
    logRunner(&runner, "%ld: first %s\n", 12L, "task");
    EXPECT_TRUE(openRunnerLog(&runner, "/nonexistent/never", "other"));
    closeRunnerLog(&runner);
    EXPECT_EQ(readFile(logDir / "S7.log"), "12: first task\n");

    ASSERT_TRUE(openRunnerLog(&runner, logDir.c_str(), "S7"));
    setRunnerProgress(&runner, "half way");
    closeRunnerLog(&runner);
    EXPECT_EQ(readFile(logDir / "S7.log"), "    WIP: half way\n");
}

// A session name with a slash or backslash, a tab, `"."`, `".."` or nothing gets no file: open
// returns false and prints a "console only" notice, no directory is created, and `logRunner` then
// writes to stdout. `"..hidden-but-inside"` is accepted because it is not exactly `".."` and holds
// no separator.
TEST_F(RunnerTest, SessionsThatCouldLeaveTheLogDirectoryGetNoFile) {
    fs::path logDir = dir / "logs";
    for (const char* session : {"../../etc/x", "a/b", "..", ".", "", "tab\there", "back\\slash"}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(openRunnerLog(&runner, logDir.c_str(), session)) << session;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("console only"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "etc"));
    EXPECT_FALSE(fs::exists(logDir / "a"));

    testing::internal::CaptureStdout();
    logRunner(&runner, "still on the console\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still on the console\n");

    EXPECT_TRUE(openRunnerLog(&runner, logDir.c_str(), "..hidden-but-inside"));
    EXPECT_TRUE(fs::exists(logDir / "..hidden-but-inside.log"));
}

// A regular file stands where a directory must be created, so opening fails; stdout is captured
// only to keep the notice off the test output.
TEST_F(RunnerTest, UncreatableDirectoryMeansNoLog) {
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(openRunnerLog(&runner, (dir / "file" / "logs").c_str(), "S7"));
    testing::internal::GetCapturedStdout();
}

}  // namespace
