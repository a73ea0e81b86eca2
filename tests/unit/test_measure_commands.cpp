/*
 * Tests how the proxy answers measure, stop, start, prepare, check and reboot lines: which are
 * refused with which exact error, and which become the current task. MeasureCommandsTest loads the
 * sample configuration before each test and points its log directory at a per-process temporary
 * folder, which teardown removes. Refusal tables pair a line with its reply and confirm that no
 * runner became current. finalReply runs one timer tick of a started task. That tick fails because
 * nothing answers at the instrument addresses, and the test then inspects the parameters left in
 * the runner.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ProxyFixture.h"
#include "device/UmpClient.h"
#include "proxy/MeasureCommands.h"

namespace {

// A station whose sample configuration is loaded; the generator address has
// no instrument behind it.
class MeasureCommandsTest : public ProxyFixture {
protected:
    QuietConsole console;

    void SetUp() override {
        ProxyFixture::SetUp();
        // A return of 1 means the sample loaded; tests depend on its tables, such as the RX loss
        // of 22 at 5180.
        ASSERT_EQ(loadFabConfig(&config, RADADO_TEST_SAMPLE_CONFIG), 1);
        // The process id keeps concurrent test runs from sharing or removing each other's log
        // folder.
        logDir = std::filesystem::temp_directory_path() / ("radado-measure-" + std::to_string(getpid()));
        config.logDir.assign(logDir.c_str());
    }
    void TearDown() override {
        std::filesystem::remove_all(logDir);
        ProxyFixture::TearDown();
    }

    // The reply of a line that starts a task: its first tick ends it here.
    std::string finalReply(const std::string& line) {
        // The line must be acknowledged and leave a runner current before one proxyServerOnTimer
        // call produces the reply returned here.
        request(line);
        EXPECT_EQ(reply(), "S1 ACK") << line;
        EXPECT_NE(server->curRunner, nullptr) << line;
        proxyServerOnTimer(server.get());
        return reply();
    }

    std::filesystem::path logDir;
};

struct Refusal {
    const char* line;
    const char* reply;
};

TEST_F(MeasureCommandsTest, RefusalsAnswerTheirErrorAndStartNothing) {
    // Without a target, a missing function is reported before the device check, while any named
    // function gets the not-ready reply.
    const Refusal withoutTarget[] = {
        {"S1 measure", "S1 ERR 测量指令缺少待测功能!"},
        {"S1 measure rssiA 5180", "S1 ERR 待测设备未就绪"},
        {"S1 stop", "S1 ERR stop指令未指定功能!"},
        {"S1 stop tone", "S1 ERR 待测设备未就绪"},
        {"S1 prepare", "S1 ERR target device not ready"},
    };
    for (const Refusal& r : withoutTarget) {
        EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
        EXPECT_EQ(server->curRunner, nullptr) << r.line;
    }

    // With a target, errors come from the arguments: unknown function, missing frequency,
    // non-numeric frequency, or a frequency such as 5181 with no RX loss.
    addTarget(UCS_AS_OLD_DEV);
    const Refusal withTarget[] = {
        {"S1 measure rssi 5180", "S1 ERR unknown measure function!"},
        {"S1 measure rssiA", "S1 ERR in-sufficient rssi measure settings!"},
        {"S1 measure rssiB x5180", "S1 ERR 非法RX频率 'x5180'"},
        {"S1 measure rssiA 5181", "S1 ERR 未定义指定频率的RX线损!"},
        {"S1 measure senseB", "S1 ERR in-sufficient sensibility measure settings!"},
        {"S1 measure senseA abc", "S1 ERR 未定义指定频率的RX线损!"},
        {"S1 stop aging", "S1 ERR stop指令指定了未知功能!"},
    };
    for (const Refusal& r : withTarget) {
        EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
        EXPECT_EQ(server->curRunner, nullptr) << r.line;
    }
}

TEST_F(MeasureCommandsTest, SectionChecksFollowTheirOrder) {
    addTarget(UCS_AS_OLD_DEV);
    config.rssi.maxPower = config.rssi.refRssi;  // refRssi must lie strictly inside
    // The missing loss at 5181 is reported before the broken rssi section, so only 5180 reaches
    // the section check.
    EXPECT_EQ(replyAfterAck("S1 measure rssiA 5181"), "S1 ERR 未定义指定频率的RX线损!");
    EXPECT_EQ(replyAfterAck("S1 measure rssiA 5180"), "S1 ERR rssi测试配置错误!");

    config.sensitivity.goodCount = kFabUnset;  // checked before the frequency
    EXPECT_EQ(replyAfterAck("S1 measure senseA 5181"), "S1 ERR 灵敏度测试配置错误!");

    server->configState = CONFIG_RELOAD_FAILED;  // checked before anything else
    EXPECT_EQ(replyAfterAck("S1 measure"), "S1 ERR 配置文件载入失败!");
    EXPECT_EQ(server->curRunner, nullptr);
}

TEST_F(MeasureCommandsTest, ExpectedRssiDependsOnTheBand) {
    addTarget(UCS_AS_OLD_DEV);
    // Adds RX losses at 4999 and 5000; SetUp reloads the sample for each test, so the additions do
    // not carry over.
    IntPairTable& rx = config.rxPaths;
    rx.keys[rx.count] = 4999;
    rx.values[rx.count++] = 20;
    rx.keys[rx.count] = 5000;
    rx.values[rx.count++] = 21;

    // At 4999 the expected RSSI is kLowBandExpectedRssi and at 5000 it is refRssi; a "mhz" suffix
    // is accepted. Both tasks fail at the generator, but their stored settings remain.
    EXPECT_EQ(finalReply("S1 measure rssiB 4999"), "S1 ERR 信号发生器打开失败！");
    EXPECT_EQ(server->rssiRunner.expect, kLowBandExpectedRssi);
    EXPECT_EQ(server->rssiRunner.rx.path, 'B');
    EXPECT_EQ(server->rssiRunner.rx.load, 20);
    EXPECT_EQ(finalReply("S1 measure rssiA 5000mhz"), "S1 ERR 信号发生器打开失败！");
    EXPECT_EQ(server->rssiRunner.expect, config.rssi.refRssi);
    EXPECT_EQ(server->rssiRunner.rx.frequency, 5000);
    EXPECT_EQ(server->rssiRunner.rx.level, config.rssi.initPower);
}

TEST_F(MeasureCommandsTest, StartedTasksBecomeCurrent) {
    addTarget(UCS_AS_OLD_DEV);
    // Loss 22 is the sample's RX entry for 5180.
    EXPECT_EQ(finalReply("S1 measure senseA 5180"), "S1 ERR 信号发生器打开失败！");
    EXPECT_EQ(server->senseRunner.rx.level, config.sensitivity.initPower);
    EXPECT_EQ(server->senseRunner.rx.load, 22);

    // stop and prepare each become current without a tick here; releaseCurrentTask clears them
    // before the next line.
    request("S1 stop spectrum");
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(server->curRunner, &server->radioOffRunner.runner);
    releaseCurrentTask(server.get());

    request("S1 prepare");
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(server->curRunner, &server->prepareRunner.runner);
    releaseCurrentTask(server.get());

    // reboot is acknowledged without a target and reports the missing device only on its first
    // tick.
    server->umpManager.target = nullptr;
    EXPECT_EQ(finalReply("S1 reboot"), "S1 ERR target device not ready");
}

}  // namespace

namespace {

TEST_F(MeasureCommandsTest, TransmitRefusalsFollowTheirOrder) {
    addTarget(UCS_AS_OLD_DEV);
    // Argument errors appear in order: missing values, bad frequency, bad power, then the TX loss
    // for 5181 ahead of the minimum DBC. tssiB needs seven values after its name.
    const Refusal refusals[] = {
        {"S1 measure tssiA 5180", "S1 ERR 缺少tssiA测试参数!"},
        {"S1 measure tssiA x 16", "S1 ERR 非法TX频率 'x'"},
        {"S1 measure tssiChPA 5180 y", "S1 ERR 非法TX功率 'y'"},
        {"S1 measure tssiA 5181 99", "S1 ERR 未定义指定频率的TX线损!"},  // the loss is checked first
        {"S1 measure tssiA 5180 99", "S1 ERR 未定义指定功率的最小DBC!"},
        {"S1 measure tssiB 5180 16 2 14 576 3", "S1 ERR 缺少tssiB测试参数!"},
        {"S1 measure tssiB 5180 16 2 x 576 3 3", "S1 ERR 非法初始增益 'x'"},
        {"S1 measure tssiChPB 5180 16 2 14 576 3 z", "S1 ERR 非法增益B 'z'"},
        {"S1 measure tssiChPB 5180 16 2 14 code 3 3", "S1 ERR 非法参考code 'code'"},
        {"S1 start", "S1 ERR start指令参数不全!"},
        {"S1 start tone", "S1 ERR start tone缺少单音测试类型!"},
        {"S1 start tone chirp", "S1 ERR 未知单音测试类型"},
        {"S1 start spectrum", "S1 ERR start spectrum缺少频谱测试类型!"},
        {"S1 start spectrum ripple", "S1 ERR 未知频谱测试类型"},
        {"S1 start noise", "S1 ERR start指令指定了未知功能!"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(replyAfterAck(r.line), r.reply) << r.line;
        EXPECT_EQ(server->curRunner, nullptr) << r.line;
    }
}

TEST_F(MeasureCommandsTest, TransmitSectionAndTableChecks) {
    addTarget(UCS_AS_OLD_DEV);
    // An empty maximum DBC table refuses both tssiA and tssiB; the sample is then reloaded so
    // later checks see intact tables.
    config.maxDBCs.count = 0;
    EXPECT_EQ(replyAfterAck("S1 measure tssiA 5180 16"), "S1 ERR 未定义指定功率的最大DBC!");
    EXPECT_EQ(replyAfterAck("S1 measure tssiB 5180 16 2 14 576 3 3"), "S1 ERR 未定义指定功率的最大DBC!");
    ASSERT_EQ(loadFabConfig(&config, RADADO_TEST_SAMPLE_CONFIG), 1);
    config.logDir.assign(logDir.c_str());

    // Sections are broken one after another without restoring the earlier ones. At flatness
    // frequency 5181 the loss error shows first, but once duty is also unset, the section error
    // wins.
    config.tssi.rangeA[0] = kFabUnsetReal;
    EXPECT_EQ(replyAfterAck("S1 measure tssiA 5180 16"), "S1 ERR tssi测试配置错误!");
    EXPECT_EQ(replyAfterAck("S1 measure tssiChPA 5180 16"), "S1 ERR tssi测试配置错误!");
    config.phaseNoise.gainB = kFabUnset;
    EXPECT_EQ(replyAfterAck("S1 measure phaseNoise"), "S1 ERR 非法相噪测试配置");
    EXPECT_EQ(replyAfterAck("S1 start tone phaseNoise"), "S1 ERR 非法相噪测试配置");
    config.freqBias.freq = kFabUnset;
    EXPECT_EQ(replyAfterAck("S1 start tone freqBias"), "S1 ERR 非法频偏测试配置");
    config.flatness.freq = 5181;
    EXPECT_EQ(replyAfterAck("S1 start spectrum flatness"), "S1 ERR 未定义指定频率的TX线损!");
    config.flatness.duty = kFabUnset;
    EXPECT_EQ(replyAfterAck("S1 start spectrum flatness"), "S1 ERR 非法平坦度测试配置");
    config.aging.maxGain = kFabUnset;
    EXPECT_EQ(replyAfterAck("S1 start aging"), "S1 ERR 非法老化测试配置");

    // A failed reload is reported even with a target present; with the configuration reloaded and
    // no target, not-ready follows.
    server->configState = CONFIG_RELOAD_FAILED;
    EXPECT_EQ(replyAfterAck("S1 start aging"), "S1 ERR 配置文件载入失败!");
    server->umpManager.target = nullptr;
    server->configState = CONFIG_RELOADED;
    EXPECT_EQ(replyAfterAck("S1 start aging"), "S1 ERR 待测设备未就绪");
    EXPECT_EQ(server->curRunner, nullptr);
}

TEST_F(MeasureCommandsTest, InstrumentChecksWithoutAnAddressSayNoneIsConfigured) {
    // With both addresses empty, check answers at once and starts no task.
    config.generatorIP.clear();
    config.analyzerIP.clear();
    EXPECT_EQ(replyAfterAck("S1 check generator"), "S1 ERR 未配置信号发生器地址");
    EXPECT_EQ(replyAfterAck("S1 check analyzer"), "S1 ERR 未配置频谱仪地址");
}

TEST_F(MeasureCommandsTest, TransmitTasksNeedTheAnalyzer) {
    addTarget(UCS_AS_OLD_DEV);
    const char* lines[] = {
        "S1 measure tssiA 5180 16",
        "S1 measure tssiB 5180 16 2 14 576 3 3",
        "S1 measure tssiChPA 5180 16",
        "S1 measure tssiChPB 5180 16 2 14 576 3 3",
        "S1 measure phaseNoise",
        "S1 start tone freqBias",
        "S1 start spectrum flatness",
    };
    // Each transmit task fails on its first tick at the analyzer. The runners still hold the
    // parsed values: B gain 3, reference code 576, and a minimum DBC of -47 for power 16.
    for (const char* line : lines) EXPECT_EQ(finalReply(line), "S1 ERR 无法连接频谱仪") << line;
    EXPECT_EQ(server->tssiBRunner.control.bGain, 3);
    EXPECT_EQ(server->tssiChPBRunner.control.refCode, 576);
    EXPECT_EQ(server->tssiChPARunner.minDbc, -47);

    // Aging contacts only the device, on the first tick.
    request("S1 start aging");
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(server->curRunner, &server->agingRunner.runner);
    EXPECT_EQ(std::string(server->agingRunner.request.view()), "test_run_tssi ctrl=open&freq=5500&max_rf=20&duty_ratio=50");
}

}  // namespace
