/*
 * Drives the identity and device-configuration commands through ProxyFixture. For each line it
 * checks the refusal text, the runner started and the FAC SIP text handed to that runner. The
 * serial globals g_boardsn and g_devicesn are cleared before and after every test, because the
 * board registration command reads them to decide its answer. Refusals that need no device check
 * come straight after the ACK and leave no runner set. Value checks for a present target start the
 * FAC SIP runner and refuse on its first timer tick, before anything reaches the device, as the
 * unchanged target sequence number shows.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProxyFixture.h"
#include "device/UmpClient.h"

namespace {

class IdentityCommandsTest : public ProxyFixture {
protected:
    QuietConsole console;

    void SetUp() override {
        ProxyFixture::SetUp();
        g_boardsn[0] = '\0';
        g_devicesn[0] = '\0';
    }
    void TearDown() override {
        g_boardsn[0] = '\0';
        g_devicesn[0] = '\0';
        ProxyFixture::TearDown();
    }
    // The FAC SIP text a line hands over, or "" when none started.
    std::string facSipText(const std::string& line) {
        // After the ACK, a short wait must find no second datagram, because a command that starts
        // a runner answers only later. Any runner other than the FAC SIP one means no text was
        // handed over. Releasing the task lets the next line start with no current task.
        request(line);
        EXPECT_EQ(reply(), "S1 ACK") << line;
        EXPECT_EQ(reply(50), "<none>") << line;
        if (server->curRunner != &server->facSipTestRunner.runner) return "";
        std::string text(server->facSipTestRunner.params.view());
        releaseCurrentTask(server.get());
        return text;
    }
};

// A refused request line and the whole reply expected after its ACK.
struct Refusal {
    const char* line;
    const char* reply;
};

TEST_F(IdentityCommandsTest, RefusalsWithoutTarget) {
    // With no target added, device commands answer with a not-ready error. Some argument checks
    // come before that: "register", "logbaud" and "upgrade ram md5" fail on missing arguments,
    // while the same commands with enough arguments reach the not-ready check.
    const Refusal refusals[] = {
        {"S1 register", "S1 ERR 未指定注册内容!"},
        {"S1 register model ABC-1", "S1 ERR 目标设备未就绪"},
        {"S1 getsn device", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 cpuid", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 getprop 1 5", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 setprop 2 4 2 300", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 logbaud", "S1 ERR logbaud指令缺少波特率参数!"},
        {"S1 logbaud 9600", "S1 ERR 待测设备未就绪"},
        {"S1 upgrade ram md5", "S1 ERR upgrade指令参数不足!"},
        {"S1 upgrade ram md5 url", "S1 ERR 待测设备未就绪"},
        {"S1 gpio", "S1 ERR 待测设备未就绪"},
        {"S1 extopen", "S1 ERR 待测设备未就绪"},  // the target comes before the arguments
        {"S1 test fac_sip type=9", "S1 ERR 待测设备未就绪"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
        // A refused line must never leave a runner behind.
        EXPECT_EQ(server->curRunner, nullptr) << r.line;
    }
}

TEST_F(IdentityCommandsTest, RefusalsOfTheWords) {
    addTarget();
    // bypass checks its arguments in order: path, then band, then control. Lowercase "a" passes
    // the path check, so "a 7 9" fails on the band and "a 5 9" on the control value.
    const Refusal refusals[] = {
        {"S1 register model", "S1 ERR in-complete board registration command!"},
        {"S1 register device", "S1 ERR in-complete device registration command!"},
        {"S1 register model aBC-1", "S1 ERR 有小写字母"},
        {"S1 register device A1C", "S1 ERR 有小写字母"},
        {"S1 register board AB", "S1 ERR 有小写字母"},
        {"S1 register csframe 1 2 3", "S1 ERR 参数不足! 用法: register csframe <bw> <power> <mcs> <start_freq>"},
        {"S1 register common 2", "S1 ERR 角色参数必须是0或1! (0=主节点, 1=子节点)"},
        {"S1 register planet", "S1 ERR 未知注册对象!"},
        {"S1 logbaud 9600x", "S1 ERR 波特率参数必须为数字"},
        {"S1 upgrade eeprom md5 url", "S1 ERR upgrade指令指定了未知升级目标!"},
        {"S1 extopen", "S1 ERR extopen指令缺少参数: tx/rx"},
        {"S1 extopen up", "S1 ERR extopen参数错误，只支持 tx 或 rx"},
        {"S1 channel", "S1 ERR channel指令缺少参数: A/B"},
        {"S1 channel C", "S1 ERR channel参数错误，只支持 A 或 B"},
        {"S1 bypass A 2", "S1 ERR bypass指令缺少参数: <A/B> <2/5> <0/1>"},
        {"S1 bypass C 7 9", "S1 ERR bypass路径参数错误，只支持 A 或 B"},
        {"S1 bypass a 7 9", "S1 ERR bypass频段参数错误，只支持 2 或 5"},
        {"S1 bypass a 5 9", "S1 ERR bypass控制参数错误，只支持 0 或 1"},
        {"S1 test", "S1 ERR test指令未指定功能!"},
        {"S1 test fac_sip", "S1 ERR fac_sip测试指令未指定参数!"},
        {"S1 test warp", "S1 ERR test指令指定了未知功能!"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
        EXPECT_EQ(server->curRunner, nullptr) << r.line;
    }
    // The usage text spans several lines inside one datagram.
    std::string usage = replyAfterAck("S1 register common");
    EXPECT_EQ(usage, "S1 ERR 参数不足! 用法:\n  register common <role> (固定参数模式)\n"
                     "  register common <role> <frame_id> <use_lna> <power_delta> (完整参数模式)");
    std::string unknown = replyAfterAck("S1 getsn planet");
    // Only the start is compared, so the list of supported parameters that follows may change.
    EXPECT_EQ(unknown.rfind("S1 ERR 未知参数 'planet'，支持的参数: model, device, node,", 0), 0u) << unknown;
}

// Values the device's fields cannot hold, and quotes that would cut a value
// short, end the task with one ERR before anything is sent.
TEST_F(IdentityCommandsTest, ValuesThatWouldReachTheDeviceChangedAreRefused) {
    addTarget();
    const std::string byteRange = " parameter (must be a number from -128 to 255)";
    const std::string quote = " parameter (a value may not hold a double quote)";
    // Each line is first accepted with an ACK and the FAC SIP runner, and the value checks run on
    // that runner's first tick. Single-byte fields accept -128 to 255, so 257 and 300 fail, and
    // per_th takes the 16-bit range, so 70000 fails. type accepts only 0 to 255, and 256 is
    // answered as missing. baud values of 2^32 and above are refused. Any double quote in a quoted
    // value is refused.
    const std::pair<std::string, std::string> cases[] = {
        {"S1 test fac_sip type=263", "S1 ERR Invalid type parameter (must be a number from 0 to 255)"},
        {"S1 test fac_sip type=-249", "S1 ERR Invalid type parameter (must be a number from 0 to 255)"},
        {"S1 test fac_sip type=256", "S1 ERR Missing type parameter in FAC SIP test command"},
        {"S1 test fac_sip type=21 20 10 3 5180", "S1 ERR Invalid start_freq" + byteRange},
        {"S1 test fac_sip type=2 start=257", "S1 ERR Invalid start" + byteRange},
        {"S1 test fac_sip type=17 baud=4294977296", "S1 ERR Invalid baud rate parameter in logbaud command"},
        {"S1 logbaud 4294967296", "S1 ERR Invalid baud rate parameter in logbaud command"},
        {"S1 register csframe 20 10 3 5180", "S1 ERR Invalid start_freq" + byteRange},
        {"S1 register dlframe wide 10 3 36", "S1 ERR Invalid bw" + byteRange},
        {"S1 register common 0 1 1 x", "S1 ERR Invalid power_delta" + byteRange},
        {"S1 register freqadap 1 70000 0", "S1 ERR Invalid per_th parameter (must be a number from -32768 to 65535)"},
        {"S1 register poweradap 4 300", "S1 ERR Invalid max_pow_adap" + byteRange},
        {"S1 register rateadap 1 fast", "S1 ERR Invalid min_rate" + byteRange},
        {"S1 register device ABC-00\"01", "S1 ERR Invalid sn" + quote},
        {"S1 register model ABC\"", "S1 ERR Invalid sn" + quote},
        {"S1 upgrade ram abc http://x/\"fw", "S1 ERR Invalid url" + quote},
        {"S1 upgrade rom a\"bc http://x/fw", "S1 ERR Invalid md5" + quote},
        {"S1 upgrade rom abc http://x/fw 2\"0", "S1 ERR Invalid ver" + quote},
    };
    for (const auto& [line, answer] : cases) {
        request(line);
        EXPECT_EQ(reply(), "S1 ACK") << line;
        ASSERT_EQ(server->curRunner, &server->facSipTestRunner.runner) << line;
        // One tick runs the checks. The ERR must be the only datagram, and the runner must be
        // released afterwards.
        proxyServerOnTimer(server.get());
        EXPECT_EQ(reply(), answer) << line;
        EXPECT_EQ(reply(20), "<none>") << line;
        EXPECT_EQ(server->curRunner, nullptr) << line;
    }
    // The target's sequence number is still kFirstClientSeq, so none of these lines sent a packet
    // to the device.
    EXPECT_EQ(server->umpManager.target->seq, kFirstClientSeq);
}

// The device's own upgrade takes an MD5 of 32 characters and a URL of 127 at
// most: longer ones are refused rather than cut.
TEST_F(IdentityCommandsTest, UpgradeWordsLongerThanTheirFieldsAreRefused) {
    addTarget();
    const std::string md5(32, 'f');
    const std::string url = "http://x/" + std::string(127 - 9, 'u');
    const std::pair<std::string, const char*> cases[] = {
        {"S1 upgrade app " + md5 + "0 " + url, "S1 ERR upgrade指令的md5超过32个字符!"},
        {"S1 upgrade mcu " + md5 + " " + url + "x", "S1 ERR upgrade指令的url超过127个字符!"},
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(replyAfterAck(line), answer) << line;
        EXPECT_EQ(server->curRunner, nullptr) << line;
    }
    // At exactly the limits, both words are accepted and the URL reaches the upgrade runner
    // unchanged.
    request("S1 upgrade app " + md5 + " " + url);
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(server->curRunner, &server->upgradeRunner.runner);
    EXPECT_EQ(std::string(server->upgradeRunner.url.view()), url);
    releaseCurrentTask(server.get());
}

TEST_F(IdentityCommandsTest, CommandsBuildTheirFacSipTexts) {
    addTarget();
    // The texts come in two forms: quoted key="value" pairs, and "test fac_sip type=N" followed by
    // positional numbers. register freqadap with two numbers sends type 14 without them, while
    // three numbers send type 25 with all three. register common with one extra word sends type 18
    // with only the role, while four words send type 24. channel and bypass lowercase the path,
    // and bypass writes band 2 as "2.4". getsn node and getcfg nodeid give the same text, and a
    // raw test fac_sip line passes through as typed.
    const std::pair<const char*, const char*> cases[] = {
        {"S1 register model ABC-123", "type=\"5\" sn=\"ABC-123\""},
        {"S1 register device --Z9", "type=\"8\" sn=\"--Z9\""},
        {"S1 register nodeid", "test fac_sip type=10"},
        {"S1 register freqadap 1 300", "test fac_sip type=14"},
        {"S1 register freqadap 1 300 513", "test fac_sip type=25 1 300 513"},
        {"S1 register poweradap 4 9", "test fac_sip type=26 4 9"},
        {"S1 register rateadap", "test fac_sip type=16"},
        {"S1 register dlframe 20 10 3 5180", "test fac_sip type=22 20 10 3 5180"},
        {"S1 register common 1 7", "test fac_sip type=18 role=1"},
        {"S1 register common 0 1 1 -2", "test fac_sip type=24 0 1 1 -2"},
        {"S1 register firmwareid", "test fac_sip type=19"},
        {"S1 getsn node", "type=\"6\" cmd=\"12\""},
        {"S1 getcfg nodeid", "type=\"6\" cmd=\"12\""},
        {"S1 getsn mccfg", "type=\"6\" cmd=\"21\""},
        {"S1 logbaud 9600", "type=\"17\" baud=\"9600\""},
        {"S1 upgrade ram abc http://x/fw", "type=\"1\" url=\"http://x/fw\" md5=\"abc\""},
        {"S1 upgrade rom abc http://x/fw 2.0", "type=\"4\" url=\"http://x/fw\" md5=\"abc\" ver=\"2.0\""},
        {"S1 gpio", "type=\"2\" start=\"1\""},
        {"S1 extopen rx", "type=\"3\" trx=\"rx\""},
        {"S1 channel b", "type=\"3\" path=\"b\""},
        {"S1 bypass B 2 1", "type=\"3\" path=\"b\" band=\"2.4\" bypass=\"1\""},
        {"S1 test fac_sip type=3 trx=tx", "type=3 trx=tx"},
        {"S1 mcureboot", "type=\"20\""},  // last: the device restarts
    };
    for (const auto& [line, text] : cases) EXPECT_EQ(facSipText(line), text) << line;
}

TEST_F(IdentityCommandsTest, BoardRegistrationRules) {
    addTarget();
    // Without a registrationKey in the configuration, the command is refused before any runner
    // starts.
    EXPECT_EQ(replyAfterAck("S1 register board ABC-X1-0001-7"), "S1 ERR fab.cfg未配置registrationKey，无法注册board");
    config.registrationKey.assign("00112233445566778899aabbccddeeff");
    request("S1 register board ABC-X1-0001-7");
    EXPECT_EQ(reply(), "S1 ACK");
    // The runner is given "ABC-X1", the leading part of the serial, as its model.
    EXPECT_EQ(server->curRunner, &server->boardRegRunner.runner);
    EXPECT_EQ(std::string(server->boardRegRunner.model.view()), "ABC-X1");
    // The serial is not stored when the runner starts; it is stored once the device accepts it.
    EXPECT_STREQ(g_boardsn, "");  // stored once the device accepts it
    releaseCurrentTask(server.get());

    // When g_boardsn already holds the same serial, the command answers OK without a runner. A
    // different serial is refused, and a stored device serial blocks board registration
    // altogether.
    std::snprintf(g_boardsn, sizeof g_boardsn, "ABC-X1-0001-7");
    EXPECT_EQ(replyAfterAck("S1 register board ABC-X1-0001-7"), "S1 OK 注册成功");
    EXPECT_EQ(replyAfterAck("S1 register board ABC-X1-0001-8"), "S1 ERR 该设备已注册");
    g_boardsn[0] = '\0';
    std::snprintf(g_devicesn, sizeof g_devicesn, "DEV-1");
    EXPECT_EQ(replyAfterAck("S1 register board ABC-X1-0001-8"), "S1 ERR 存在devicesn,不允许注册");
    g_devicesn[0] = '\0';
    // This serial is 34 characters, two over the limit.
    EXPECT_EQ(replyAfterAck("S1 register board ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456"), "S1 ERR board序列号超过32个字符");
}

TEST_F(IdentityCommandsTest, McurebootLetsTheSessionReconnectAfterTheRestart) {
    addTarget();
    UmpClient* target = server->umpManager.target;
    // mcureboot drops the client session at once. After kDeviceRestartTicks polls the client is
    // back in UCS_INIT, and one more poll starts a new handshake.
    request("S1 mcureboot");
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_FALSE(hasClientSession(target));
    EXPECT_FALSE(isClientReady(target));
    for (int i = 0; i < kDeviceRestartTicks; ++i) pollUmpClient(target);
    EXPECT_EQ(target->status, UCS_INIT);
    pollUmpClient(target);
    EXPECT_EQ(target->status, UCS_IDENTING);  // the first handshake is out
}

TEST_F(IdentityCommandsTest, GetpropThreeOneAsksTheFirmwareVersionInHexForm) {
    // No target was added: the command is still accepted, and the runner is set up for a hex
    // answer of page 3 before any device check. That check comes on the first tick.
    request("S1 getprop 3 1");
    EXPECT_EQ(reply(), "S1 ACK");
    ASSERT_EQ(server->curRunner, &server->facSipTestRunner.runner);
    EXPECT_EQ(server->facSipTestRunner.hexAnswer, 1);
    EXPECT_EQ(server->facSipTestRunner.page, 3u);
    proxyServerOnTimer(server.get());  // no target: ends at once, nothing sent
    EXPECT_EQ(reply(), "S1 ERR target device not ready");
    EXPECT_EQ(server->curRunner, nullptr);
}

}  // namespace
