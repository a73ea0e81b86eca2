/*
 * Tests for the button, clean, clear-device, LED, test-port and mesh runners over a
 * FakeDeviceLink. Each runner is initialised once and started for every session. A tick sends its
 * fab operation text frame, and JSON or plain-text answers (or UMP packets for the mesh) are then
 * fed in. Each call returns 0 to go on, 1 when done or a negative error, and the reply text is
 * checked after it. The fixture shows captured stdout only on failure and clears the global
 * g_devicesn after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "device/UmpClient.h"
#include "runner/ButtonRunner.h"
#include "runner/FabCommandRunners.h"
#include "runner/MeshRunner.h"
#include "runner/TestPortRunner.h"

namespace {

// This drains the queued fab operation frames. The length in bytes 4-5 counts a trailing
// terminator, and the text starts at byte 6. For "clear", n is 6 and 5 characters are kept. A zero
// length, or one that runs past the frame, yields an empty string.
std::vector<std::string> fabOpers(FakeDeviceLink& link) {
    std::vector<std::string> texts;
    for (Bytes p = link.nextFrame(TSP_FAB_OPER); p.size() >= 6; p = link.nextFrame(TSP_FAB_OPER)) {
        std::size_t n = readLe16(&p[4]);
        std::size_t text = n > 0 && 6 + n <= p.size() ? n - 1 : 0;
        texts.emplace_back(p.begin() + 6, p.begin() + 6 + static_cast<long>(text));
    }
    return texts;
}

Bytes umpPacket(uint16_t command, const Bytes& payload) {
    // The packet is a zeroed UMP head with the command little-endian at bytes 12-13, followed by
    // the payload.
    Bytes packet(kUmpHeadSize, 0);
    packet[12] = static_cast<uint8_t>(command);
    packet[13] = static_cast<uint8_t>(command >> 8);
    for (uint8_t b : payload) packet.push_back(b);
    return packet;
}

// A mesh report head: client, task, version, stat, node count.
Bytes meshHeader(uint8_t version) {
    // The 16-byte client field starts with 'c'. It is followed by task 7 as four little-endian
    // bytes, the version, stat 1 and node count 2, which is how the measuring reply reads them
    // back.
    Bytes p(16, 0);
    p[0] = 'c';
    for (uint8_t b : {uint8_t{7}, uint8_t{0}, uint8_t{0}, uint8_t{0}, version, uint8_t{1}, uint8_t{2}}) p.push_back(b);
    return p;
}

class FunctionalRunnersTest : public ::testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override {
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stderr);
        g_devicesn[0] = '\0';
    }
    // Only the last tick's result is returned, so a check that this is 0 says nothing about the
    // earlier ticks.
    template <typename Tick, typename Self>
    static int ticks(Tick tick, Self* context, int count) {
        int result = 0;
        for (int i = 0; i < count; ++i) result = tick(context);
        return result;
    }
    FakeDeviceLink link;
};

TEST_F(FunctionalRunnersTest, ButtonWaitsForItsReport) {
    ButtonRunner button;
    initButtonRunner(&button);
    startButtonRunner(&button, "S1", link.client());
    // An answer of another type is not the button report and leaves the runner waiting.
    EXPECT_EQ(buttonRunnerOnFabResponse(&button, R"({"type":"mcurate"})"), 0);
    EXPECT_EQ(buttonRunnerOnFabResponse(&button, R"({"type":"button","key":1})"), 1);
    EXPECT_EQ(std::string(button.runner.reply.view()), "S1 OK");

    startButtonRunner(&button, "S1", link.client());
    // 2000 quiet ticks return 0; the 2001st times out.
    EXPECT_EQ(ticks(buttonRunnerOnTimer, &button, 2000), 0);
    EXPECT_EQ(buttonRunnerOnTimer(&button), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(button.runner.reply.view()), "S1 ERR 未检测到按键信号");
    startButtonRunner(&button, "S1", link.client());
    // JSON without a type field is a parse error.
    EXPECT_EQ(buttonRunnerOnFabResponse(&button, "{\"key\":1}"), RUNNER_ERR_PARSE);
    EXPECT_EQ(std::string(button.runner.reply.view()), "S1 ERR 无法解析设备操作结果!");
}

TEST_F(FunctionalRunnersTest, OneShotCommandsEndOnAnyAnswerButAFailure) {
    CleanRunner clean;
    initCleanRunner(&clean);
    startCleanRunner(&clean, "S1", link.client());
    cleanRunnerOnTimer(&clean);
    EXPECT_EQ(fabOpers(link), std::vector<std::string>{"clear"});
    // Any answer that is not a failure ends the clean run with its fixed OK text.
    EXPECT_EQ(cleanRunnerOnFabResponse(&clean, "whatever it says"), 1);
    EXPECT_EQ(std::string(clean.runner.reply.view()), "S1 OK clean success");

    startCleanRunner(&clean, "S1", link.client());
    cleanRunnerOnTimer(&clean);
    fabOpers(link);
    EXPECT_LT(cleanRunnerOnFabResponse(&clean, "ERROR: flash locked"), 0);
    EXPECT_EQ(std::string(clean.runner.reply.view()), "S1 ERR ERROR: flash locked");

    // With no client, the first tick fails at once.
    startCleanRunner(&clean, "S1", nullptr);
    EXPECT_LT(cleanRunnerOnTimer(&clean), 0);
    EXPECT_EQ(std::string(clean.runner.reply.view()), "S1 ERR target device not ready");

    ClearDeviceRunner clear;
    initClearDeviceRunner(&clear);
    std::snprintf(g_devicesn, sizeof g_devicesn, "DEV-1");
    startClearDeviceRunner(&clear, "S1", link.client());
    clearDeviceRunnerOnTimer(&clear);
    EXPECT_EQ(fabOpers(link), std::vector<std::string>{"clear_devicesn"});
    // The sending tick plus 999 more stay 0; the next one times out.
    EXPECT_EQ(ticks(clearDeviceRunnerOnTimer, &clear, 999), 0);
    EXPECT_EQ(clearDeviceRunnerOnTimer(&clear), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(clear.runner.reply.view()), "S1 ERR TIMEOUT");
    startClearDeviceRunner(&clear, "S1", link.client());
    clearDeviceRunnerOnTimer(&clear);
    fabOpers(link);
    EXPECT_EQ(clearDeviceRunnerOnFabResponse(&clear, R"({"type":"clear_devicesn"})"), 1);
    // Only a confirmed clear_devicesn answer empties the global serial.
    EXPECT_STREQ(g_devicesn, "");

}

TEST_F(FunctionalRunnersTest, LedSelfTestPausesInTicks) {
    LedRunner led;
    initLedRunner(&led);
    startLedRunner(&led, "S1", link.client(), "99");
    EXPECT_EQ(ledRunnerOnTimer(&led), 0);
    EXPECT_EQ(fabOpers(link), std::vector<std::string>{"led 1"});
    // Each step about a second after the last; the device's answers to the
    // first three are not the end of the test.
    for (const char* next : {"led 2", "led 3", "led 0"}) {
        // An answer to a step is not the end, and the next step is sent only on the 100th tick
        // after it.
        EXPECT_EQ(ledRunnerOnFabResponse(&led, R"({"type":"led","led":1})"), 0);
        EXPECT_EQ(ticks(ledRunnerOnTimer, &led, 99), 0);
        EXPECT_TRUE(fabOpers(link).empty()) << next;
        EXPECT_EQ(ledRunnerOnTimer(&led), 0);
        EXPECT_EQ(fabOpers(link), std::vector<std::string>{next});
    }
    // The answer to the last step, "led 0", ends the run with 1.
    EXPECT_EQ(ledRunnerOnFabResponse(&led, R"({"type":"led","led":0})"), 1);
    EXPECT_EQ(std::string(led.runner.reply.view()), "S1 OK start led self-test");

    startLedRunner(&led, "S1", link.client(), "2");
    ledRunnerOnTimer(&led);
    // With argument "2" the runner sends only "led 2", and no answer in 1000 ticks is a timeout.
    EXPECT_EQ(fabOpers(link), std::vector<std::string>{"led 2"});
    EXPECT_EQ(ticks(ledRunnerOnTimer, &led, 999), 0);
    EXPECT_EQ(ledRunnerOnTimer(&led), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(led.runner.reply.view()), "S1 ERR TIMEOUT");
}

// Clean, clear-device and LED read the device's answer: a failure in any
// of its forms is an ERR quoting it, and the device serial is forgotten
// only when the device confirmed.
TEST_F(FunctionalRunnersTest, FailedAnswersAreErrors) {
    struct Case {
        const char* answer;
        bool failed;
    };
    // The answer {"type":"clear","result":0,"msg":"flash error"} counts as a failure even with
    // result 0, and plain texts naming an error or failure count too. The JSON answers with result
    // 0 or of another type pass, as does plain "done".
    const Case cases[] = {
        {R"({"type":"clear","result":0})", false},
        {R"({"type":"led","led":3})", false},
        {"done", false},
        {R"({"type":"clear","result":1})", true},
        {R"({"type":"clear","result":-5})", true},
        {R"({"type":"clear","result":0,"msg":"flash error"})", true},
        {"ERROR: flash locked", true},
        {"clear failed", true},
        {"Error: TOKEN INVALID", true},
        {"FAIL", true},
        {"not ok", true},
    };
    CleanRunner clean;
    initCleanRunner(&clean);
    ClearDeviceRunner clear;
    initClearDeviceRunner(&clear);
    LedRunner led;
    initLedRunner(&led);
    struct Runners {
        const char* name;
        TimerCallback tick;
        TextResponseCallback answer;
        void* context;
        Runner* runner;
        const char* ok;
    };
    // runnerSlot turns each runner's typed functions into the generic callbacks, which take the
    // runner as a void* context.
    const Runners runners[] = {
        {"clean", runnerSlot<cleanRunnerOnTimer>, runnerSlot<cleanRunnerOnFabResponse>, &clean, &clean.runner, "S1 OK clean success"},
        {"clearDevice", runnerSlot<clearDeviceRunnerOnTimer>, runnerSlot<clearDeviceRunnerOnFabResponse>, &clear, &clear.runner,
         "S1 OK clean success"},
        {"led", runnerSlot<ledRunnerOnTimer>, runnerSlot<ledRunnerOnFabResponse>, &led, &led.runner, "S1 OK start led self-test"},
    };
    for (const Runners& r : runners) {
        for (const Case& c : cases) {
            std::snprintf(g_devicesn, sizeof g_devicesn, "DEV-1");
            // The session is reset directly instead of through each runner's start function.
            initRunnerSession(r.runner, "S1", link.client(), r.name);
            // The LED runner is put at step 3 so that one answer decides the result.
            if (r.runner == &led.runner) led.led = 3;
            r.tick(r.context);
            fabOpers(link);
            int result = r.answer(r.context, c.answer);
            std::string reply(r.runner->reply.view());
            if (c.failed) {
                EXPECT_EQ(result, RUNNER_ERR_DEVICE) << r.name << ": " << c.answer;
                // A failed answer is quoted verbatim after "S1 ERR ".
                EXPECT_EQ(reply, std::string("S1 ERR ") + c.answer) << r.name;
                EXPECT_STREQ(g_devicesn, "DEV-1") << r.name << ": " << c.answer;
            } else {
                EXPECT_EQ(result, RUNNER_OK) << r.name << ": " << c.answer;
                EXPECT_EQ(reply, r.ok) << r.name;
                // Of the three runners, only clear-device empties the serial, and only on success.
                EXPECT_STREQ(g_devicesn, r.runner == &clear.runner ? "" : "DEV-1") << r.name;
            }
        }
    }
}

TEST_F(FunctionalRunnersTest, TestPortAveragesTenRoundsAndFailsOnABadStatus) {
    TestPortRunner port;
    initTestPortRunner(&port);
    for (bool badStatus : {false, true}) {
        startTestPortRunner(&port, "S1", link.client(), 10);
        testPortRunnerOnTimer(&port);
        int result = 0;
        for (int round = 0; round < 10; ++round) {
            int status = badStatus && round == 3 ? 1 : 0;
            char answer[128];
            // The first round's rx is 105 and the rest are 100. The average is (105 + 9 × 100) /
            // 10 = 100 in integer division, as the final reply shows.
            std::snprintf(answer, sizeof answer, R"({"type":"mcurate","rx":%d,"tx":99,"rxstatus":%d,"txstatus":0})",
                          round == 0 ? 105 : 100, status);
            result = testPortRunnerOnFabResponse(&port, answer);
            if (round < 9) {
                ASSERT_EQ(result, 0) << round;
            }
            if (badStatus && round == 3) {
                // A bad status shows as an ERR reply at once, but the result stays 0 until all ten
                // rounds are in.
                EXPECT_EQ(std::string(port.runner.reply.view()), "S1 ERR rxStatus or txStatus wrong!");
            }
        }
        // Each round is one fab operation frame.
        EXPECT_EQ(fabOpers(link).size(), 10u);
        if (badStatus) {
            EXPECT_LT(result, 0);
            EXPECT_EQ(std::string(port.runner.reply.view()), "S1 ERR rxStatus or txStatus wrong! rx=100 tx=99");
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(std::string(port.runner.reply.view()), "S1 OK rx=100 tx=99");
        }
        // The shared average is cleared again when the run ends.
        EXPECT_EQ(average_rx, 0);
    }
    startTestPortRunner(&port, "S1", link.client(), 10);
    testPortRunnerOnTimer(&port);
    // After the first request, 100 quiet ticks return 0 and the next one times out.
    EXPECT_EQ(ticks(testPortRunnerOnTimer, &port, 100), 0);
    EXPECT_EQ(testPortRunnerOnTimer(&port), RUNNER_ERR_TIMEOUT);
}

// Each round shows as progress until a port reports a fault; the fault's
// ERR line then stays for the poll, whatever rounds follow it.
TEST_F(FunctionalRunnersTest, TestPortRoundsShowUntilAFault) {
    TestPortRunner port;
    initTestPortRunner(&port);
    startTestPortRunner(&port, "S1", link.client(), 10);
    testPortRunnerOnTimer(&port);
    auto round = [&](int rx, int status) {
        char answer[128];
        std::snprintf(answer, sizeof answer, R"({"type":"mcurate","rx":%d,"tx":99,"rxstatus":%d,"txstatus":0})", rx,
                      status);
        EXPECT_EQ(testPortRunnerOnFabResponse(&port, answer), 0);
        return std::string(port.runner.reply.view());
    };
    EXPECT_EQ(round(100, 0), "S1 WIP round 1 of 10: rx 100 tx 99");
    EXPECT_EQ(round(101, 0), "S1 WIP round 2 of 10: rx 101 tx 99");
    EXPECT_EQ(round(102, 1), "S1 ERR rxStatus or txStatus wrong!");
    EXPECT_EQ(round(103, 0), "S1 ERR rxStatus or txStatus wrong!");
    // This run stops at round 4 of 10, so the shared averages are cleared by hand for the tests
    // that follow.
    average_rx = 0;
    average_tx = 0;
}

TEST_F(FunctionalRunnersTest, MeshDecidesOnItsTopologyReport) {
    MeshRunner mesh;
    initMeshRunner(&mesh);
    auto start = [&] {
        startMeshRunner(&mesh, "S1", link.client());
        meshRunnerOnTimer(&mesh);
        // The build request names node ids 1 and 2; node 2 is the peer whose status decides the v3
        // reports below.
        EXPECT_EQ(fabOpers(link), std::vector<std::string>{"build 1001 0 1 1,2"});
        EXPECT_EQ(meshRunnerOnFabResponse(&mesh, R"({"type":"build"})"), 0);
        EXPECT_EQ(std::string(mesh.runner.reply.view()), "S1 WIP 已发起组网，等待组网结果");
    };
    auto deliver = [&](uint16_t command, const Bytes& payload) {
        Bytes packet = umpPacket(command, payload);
        return meshRunnerOnDevicePacket(&mesh, packet.data(), static_cast<int>(packet.size()));
    };

    start();
    Bytes measuring = meshHeader(1);
    for (uint8_t b : {5, 0, 9, 0}) measuring.push_back(b);
    EXPECT_EQ(deliver(kMeshMeasuringReport, measuring), 0);
    // The node ids after the header are read as LE16 values, here 5 and 9.
    EXPECT_EQ(std::string(mesh.runner.reply.view()), "S1 WIP measuring client=c task=7 ver=1 stat=1 nodeNum=2 5 9 ...");
    Bytes v1 = meshHeader(1);
    // Two LE16 node ids, 1 and 2, are followed by twelve zero bytes before the two status bytes.
    for (uint8_t b : {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) v1.push_back(b);
    v1.push_back(0x08);  // node 1 linked (2) in bits 2-3, node 0 not
    v1.push_back(0x00);
    EXPECT_EQ(deliver(kMeshTopologyReport, v1), 1);
    EXPECT_EQ(std::string(mesh.runner.reply.view()), "S1 OK 组网成功");

    auto v3 = [](uint16_t node1, uint8_t status1) {
        // The header is padded to 44 bytes, followed by a count of 2, then an entry for node 1
        // ending in status 2 and an entry for node1 ending in status1.
        Bytes p = meshHeader(3);
        p.resize(44, 0);
        p.push_back(2);
        for (uint8_t b : {1, 0, 9, 0, 2}) p.push_back(b);
        p.push_back(static_cast<uint8_t>(node1));
        p.push_back(0);
        p.push_back(1);
        p.push_back(0);
        p.push_back(status1);
        return p;
    };
    start();
    // A report for node 5 with status 1 leaves the runner waiting. For node 2, status 1 fails with
    // -13, while status 2 succeeds with 1.
    EXPECT_EQ(deliver(kMeshTopologyReport, v3(5, 1)), 0);  // not the peer: keep waiting
    EXPECT_EQ(deliver(kMeshTopologyReport, v3(2, 1)), -13);
    EXPECT_EQ(std::string(mesh.runner.reply.view()), "S1 ERR 组网失败");
    start();
    EXPECT_EQ(deliver(kMeshTopologyReport, v3(2, 2)), 1);
}

}  // namespace
