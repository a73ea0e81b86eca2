/*
 * Drives admin command lines ("S1 ...") through the proxy server from ProxyFixture and checks the
 * replies and which runner becomes server->curRunner. A line is acknowledged with "S1 ACK" before
 * its answer. Without a target, some commands are refused outright and others start a runner that
 * reports the error on the next timer tick. Adding a target also clears the global serials
 * g_devicesn and g_boardsn.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProxyFixture.h"
#include "device/UmpClient.h"
#include "proxy/DeviceAdmin.h"

namespace {

class AdminCommandsTest : public ProxyFixture {
protected:
    QuietConsole console;
};

struct Refusal {
    const char* line;
    const char* reply;
};

// Argument counts are checked before target readiness: "load rssi" and "save" without a path get
// their usage error, while the same commands with a path get the not-ready error. An unknown data
// name is refused even once a target exists, and no refusal leaves a runner behind.
TEST_F(AdminCommandsTest, RefusalsAnswerTheirError) {
    const Refusal withoutTarget[] = {
        {"S1 load rssi", "S1 ERR load!"},
        {"S1 load rssi /tmp/x", "S1 ERR 待测设备未就绪"},
        {"S1 save", "S1 ERR save指令参数不足!"},
        {"S1 save /tmp/x", "S1 ERR 待测设备未就绪"},
        {"S1 upgrade app md5 url", "S1 ERR 待测设备未就绪"},
        {"S1 test port", "S1 ERR 待测设备未就绪"},
        {"S1 led 1 2 3", "S1 ERR wrong usage"},
        {"S1 reset eth0", "S1 ERR 恢复出厂设置指令缺少参数： <网卡名> <系列号>!"},
    };
    for (const Refusal& r : withoutTarget) EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
    addTarget();
    EXPECT_EQ(replyAfterAck("S1 load calib /tmp/x"), "S1 ERR load指令指定了未知数据!");
    EXPECT_EQ(server->curRunner, nullptr);
}

// The serials of the previous device must not outlive the table: results and
// registrations would carry them for the new device.
TEST_F(AdminCommandsTest, NewTargetForgetsTheLearnedSerials) {
    // The serials are set first so that clearing them can only come from ::addTarget.
    std::snprintf(g_devicesn, sizeof g_devicesn, "OLD-DEV");
    std::snprintf(g_boardsn, sizeof g_boardsn, "OLD-BOARD");
    ::addTarget(server.get(), "127.0.0.2");
    EXPECT_NE(reply().find("OK 127.0.0.2"), std::string::npos);
    EXPECT_STREQ(g_devicesn, "");
    EXPECT_STREQ(g_boardsn, "");
}

// These chores are accepted and install a runner even without a target. Only the first
// proxyServerOnTimer tick reports the missing device and clears curRunner. ASSERT_NE stops the
// loop before that tick if no runner was installed.
TEST_F(AdminCommandsTest, ChoresWithoutTargetEndWithErr) {
    for (const char* line : {"S1 clean", "S1 cleardevicesn", "S1 led 3"}) {
        request(line);
        EXPECT_EQ(reply(), "S1 ACK") << line;
        ASSERT_NE(server->curRunner, nullptr) << line;
        proxyServerOnTimer(server.get());
        EXPECT_EQ(reply(), "S1 ERR target device not ready") << line;
        EXPECT_EQ(server->curRunner, nullptr) << line;
    }
}

TEST_F(AdminCommandsTest, CommandsStartTheirTasks) {
    addTarget();
    const std::pair<const char*, Runner*> cases[] = {
        {"S1 test port", &server->testPortRunner.runner},
        {"S1 test button", &server->buttonRunner.runner},
        {"S1 test mesh", &server->meshRunner.runner},
        {"S1 save /tmp/cal.bin", &server->saveRunner.runner},
        {"S1 load tssi_200m_2tx /tmp/cal.bin", &server->loadRunner.runner},
        {"S1 upgrade mcu md5 http://x/mcu.bin", &server->upgradeRunner.runner},
    };
    for (const auto& [line, runner] : cases) {
        request(line);
        EXPECT_EQ(reply(), "S1 ACK") << line;
        EXPECT_EQ(server->curRunner, runner) << line;
        releaseCurrentTask(server.get());
    }
    // Values parsed from the lines above: "mcu" gives upgrade type 2, "test port" gives 10 rounds,
    // and load keeps the data name rather than the path as fileName.
    EXPECT_EQ(server->upgradeRunner.upgradeType, 2u);
    EXPECT_EQ(server->testPortRunner.rounds, 10);
    EXPECT_EQ(std::string(server->loadRunner.fileName.view()), "tssi_200m_2tx");

    request("S1 reset no-such-if0 VR-DEV-0001");  // a failure is a console line only
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(reply(50), "<none>");
}

}  // namespace
