/*
 * Drives three device-task runners through their timer and response callbacks against a
 * FakeDeviceLink, counting ticks to check resend intervals, retry limits, timeouts and the reply
 * each runner leaves. Each runner is initialised, then started with a reply tag and a client
 * before its timer runs, and starting it again on the same object begins a fresh task. The link's
 * testOpers() returns only the test requests sent since its previous call, so each check sees just
 * the latest sends. Callbacks return 0 while the task waits, 1 on success and an error code once
 * it fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "runner/PrepareRunner.h"
#include "runner/RadioOffRunner.h"
#include "runner/RebootRunner.h"

namespace {

// Ticks a runner `count` times; its result after the last.
template <typename Tick, typename Self>
int tick(Tick onTimer, Self* context, int count) {
    int result = 0;
    for (int i = 0; i < count; ++i) result = onTimer(context);
    return result;
}

class PrepareRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPrepareRunner(&prepare);
        startPrepareRunner(&prepare, "S1", link.client());
        // Stdout is captured from here and printed to stderr only if the test fails, keeping
        // passing runs quiet; the first tick sends test_dev_init.
        testing::internal::CaptureStdout();
        prepareRunnerOnTimer(&prepare);
        ASSERT_EQ(link.testOpers(), std::vector<std::string>{"test_dev_init"});
    }
    void TearDown() override {
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stderr);
    }

    int answer(const char* text) { return prepareRunnerOnTestResponse(&prepare, text); }

    FakeDeviceLink link;
    PrepareRunner prepare;
};

TEST_F(PrepareRunnerTest, DoneEndsWithBareOk) {
    EXPECT_EQ(answer("VALUE:{\"status\":\"busy\"}"), 0);
    EXPECT_EQ(answer("VALUE:{\"status\":\"done\"}"), 1);
    EXPECT_EQ(std::string(prepare.runner.reply.view()), "S1 OK");
    EXPECT_EQ(prepare.runner.status, RUNNER_STATUS_SUCCEEDED);
}

TEST_F(PrepareRunnerTest, BusyDeviceIsAskedAgainEvery101TicksFifteenTimesAtMost) {
    answer("VALUE:{\"status\":\"busy\"}");
    // After a busy answer the runner waits: 100 ticks send nothing, and the 101st resends.
    EXPECT_EQ(tick(prepareRunnerOnTimer, &prepare, 100), 0);
    EXPECT_TRUE(link.testOpers().empty());
    tick(prepareRunnerOnTimer, &prepare, 1);
    EXPECT_EQ(link.testOpers(), std::vector<std::string>{"test_dev_init"});

    // Thirteen more resends, then the sixteenth count gives up.
    EXPECT_EQ(tick(prepareRunnerOnTimer, &prepare, 13 * 101), 0);
    EXPECT_EQ(link.testOpers().size(), 13u);
    // With the first send, fifteen requests have gone out; the next 101 ticks send none and end
    // the task with a timeout.
    EXPECT_EQ(tick(prepareRunnerOnTimer, &prepare, 101), RUNNER_ERR_TIMEOUT);
    EXPECT_TRUE(link.testOpers().empty());
    EXPECT_EQ(std::string(prepare.runner.reply.view()), "S1 ERR device not ready for test");
}

TEST_F(PrepareRunnerTest, UnusableAnswersEndTheTask) {
    struct Case {
        const char* answer;
        int result;
        const char* reply;
    };
    // The reply tells the failures apart: an unrecognised line, an ERROR: answer, a bare OK or
    // VALUE: without parseable JSON, and JSON whose status is missing or not a string.
    const Case cases[] = {
        {"garbage", RUNNER_ERR_PARSE, "S1 ERR response parse error"},
        {"ERROR:busy", RUNNER_ERR_DEVICE, "S1 ERR device failed operation"},
        {"OK", RUNNER_ERR_PARSE, "S1 ERR json parse error"},
        {"VALUE:{\"status\":", RUNNER_ERR_PARSE, "S1 ERR json parse error"},
        {"VALUE:{\"state\":\"done\"}", RUNNER_ERR_PARSE, "S1 ERR device status expected!"},
        {"VALUE:{\"status\":1}", RUNNER_ERR_PARSE, "S1 ERR device status expected!"},
    };
    for (const Case& c : cases) {
        // Each case restarts the runner and ticks once so that an answer is awaited.
        startPrepareRunner(&prepare, "S1", link.client());
        prepareRunnerOnTimer(&prepare);
        EXPECT_EQ(answer(c.answer), c.result) << c.answer;
        EXPECT_EQ(std::string(prepare.runner.reply.view()), c.reply) << c.answer;
        // A finished task ignores late answers.
        EXPECT_EQ(answer("VALUE:{\"status\":\"done\"}"), c.result) << c.answer;
    }
}

class RadioOffRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        initRadioOffRunner(&radioOff);
        startRadioOffRunner(&radioOff, "S2", link.client());
        radioOffRunnerOnTimer(&radioOff);
    }
    void TearDown() override {
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stderr);
    }

    FakeDeviceLink link;
    RadioOffRunner radioOff;
};

TEST_F(RadioOffRunnerTest, AnswersTellTheOutcome) {
    // Success, a device ERROR: and an unreadable answer each end the task with their own result
    // and reply; the runner is restarted and ticked between them.
    EXPECT_EQ(link.testOpers(), std::vector<std::string>{"test_stop"});
    EXPECT_EQ(radioOffRunnerOnTestResponse(&radioOff, "OK"), 1);
    EXPECT_EQ(std::string(radioOff.runner.reply.view()), "S2 OK 停止TX成功");

    startRadioOffRunner(&radioOff, "S2", link.client());
    radioOffRunnerOnTimer(&radioOff);
    EXPECT_EQ(radioOffRunnerOnTestResponse(&radioOff, "ERROR:busy"), RUNNER_ERR_DEVICE);
    EXPECT_EQ(std::string(radioOff.runner.reply.view()), "S2 ERR 停止TX失败！");

    startRadioOffRunner(&radioOff, "S2", link.client());
    radioOffRunnerOnTimer(&radioOff);
    EXPECT_EQ(radioOffRunnerOnTestResponse(&radioOff, "??"), RUNNER_ERR_PARSE);
    EXPECT_EQ(std::string(radioOff.runner.reply.view()), "S2 ERR response parse error");
}

TEST_F(RadioOffRunnerTest, SilentDeviceGetsFiveRequests) {
    // The first request went out in SetUp; four more follow at 101-tick intervals, five in all,
    // and the next 101 ticks give a timeout without a sixth.
    EXPECT_EQ(tick(radioOffRunnerOnTimer, &radioOff, 4 * 101), 0);
    EXPECT_EQ(link.testOpers().size(), 5u);
    EXPECT_EQ(tick(radioOffRunnerOnTimer, &radioOff, 101), RUNNER_ERR_TIMEOUT);
    EXPECT_TRUE(link.testOpers().empty());
    EXPECT_EQ(std::string(radioOff.runner.reply.view()), "S2 ERR device not response to radio off");
}

TEST(RebootRunnerTest, WaitsFifteenSecondsThenForTheDeviceToBeIdentified) {
    FakeDeviceLink link;
    RebootRunner reboot;
    initReboorRunner(&reboot);
    startRebootRunner(&reboot, "S3", link.client());
    // The first tick sends the reboot request and leaves a work-in-progress reply while the task
    // goes on.
    EXPECT_EQ(RebootRunnerOnTimer(&reboot), 0);
    EXPECT_FALSE(link.quiet());  // the reboot request
    EXPECT_EQ(std::string(reboot.runner.reply.view()), "S3 WIP 开始重启 ...");

    // The client still reads as identified: the link is renewed only after
    // 1500 ticks, and success needs the renewed link.
    EXPECT_EQ(tick(RebootRunnerOnTimer, &reboot, 1501), 0);
    EXPECT_EQ(link.client()->status, UCS_INIT);
    EXPECT_EQ(tick(RebootRunnerOnTimer, &reboot, 50), 0);
    // Only after that wait does marking the client as a newly identified device let the next tick
    // succeed.
    link.client()->status = UCS_AS_NEW_DEV;
    EXPECT_EQ(RebootRunnerOnTimer(&reboot), 1);
    EXPECT_EQ(std::string(reboot.runner.reply.view()), "S3 OK 重启结束");
}

TEST(RebootRunnerTest, GivesUpThirtySecondsAfterTheReconnect) {
    FakeDeviceLink link;
    RebootRunner reboot;
    initReboorRunner(&reboot);
    startRebootRunner(&reboot, "S3", link.client());
    // One first tick, 1501 up to the reconnect and 3000 more still wait; the next tick times out,
    // thirty seconds after the reconnect at the 100 ticks a second the test names imply.
    EXPECT_EQ(tick(RebootRunnerOnTimer, &reboot, 1 + 1501 + 3000), 0);
    EXPECT_EQ(RebootRunnerOnTimer(&reboot), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(reboot.runner.reply.view()), "S3 ERR 等待重启超时");
}

TEST(RebootRunnerTest, WithoutTargetEndsAtOnceAndSendsNothing) {
    RebootRunner reboot;
    initReboorRunner(&reboot);
    startRebootRunner(&reboot, "S3", nullptr);
    // With no client the first tick fails at once with a negative result and a reply naming the
    // missing target.
    EXPECT_LT(RebootRunnerOnTimer(&reboot), 0);
    EXPECT_EQ(std::string(reboot.runner.reply.view()), "S3 ERR target device not ready");
}

}  // namespace
