#include "proxy/ProxyHelp.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

namespace {

using Lines = std::span<const std::string_view>;
using HelpText = decltype(ProxyServer::listingBuf);

constexpr std::string_view kGeneralLines[] = {
    "version - get version of this rad adodev\n",
    "reload  - reload config from file\n",
    "check target - search blank device in local network\n",
    "check generator - check if specified signal generator is ready\n",
    "check analyzer - check if specified signal analyzer is ready\n",
    "cpuid   - fetch cpu-id of embed mcu in K47x chip\n",
    "getsn/getcfg - get serial number, node ID or config from device\n",
    "prepare - get mcu ready for radio test\n",
    "measure rssiA - measure radio RSSI of path A on device\n",
    "measure rssiB - measure radio RSSI of path B on device\n",
    "measure senseA - measure radio sensitivity of path A on device\n",
    "measure senseB - measure radio sensitivity of path B on device\n",
    "measure tssiA - measure radio TSSI of path A on device\n",
    "measure tssiB - measure radio TSSI of path B on device\n",
    "measure tssiChPA - measure radio TSSI of path A on device\n",
    "measure tssiChPB - measure radio TSSI of path B on device\n",
    "load - export specified file in device to this computer\n",
    "save - inject specified file in this computer to device\n",
    "start tone - start the device to send radio tone\n",
    "start spectrum - start the device to send radio spectrum\n",
    "start aging - start the device to send radio spectrum for aging\n",
    "stop tone - stop the device for sending radio tone\n",
    "stop spectrum - stop the device for sending radio spectrum\n",
    "test port - test internal data transfer in device\n",
    "test button - test button press-release\n",
    "test mesh - build mesh network with test device and aux device\n",
    "register board - save identity info of the board\n",
    "register model - save identity info of the model\n",
    "register device - save identity info of the device\n",
    "register nodeid - register node ID\n",
    "register secret - register device secret key\n",
    "register brfreq - register BR frequency list\n",
    "register frame - register framework information\n",
    "register freqadap - register frequency adaptive parameters\n",
    "register poweradap - register power adaptive parameters\n",
    "register rateadap - register rate adaptive parameters\n",
    "upgrade - upgrade firmware of device\n",
    "clean - clean fabrication data in device\n",
    "add - add the ip address of testing device\n",
    "interrupt - interrupt current testing task \n",
    "status - show engine state and the running task\n",
    "record - get the record of the last finished task of this session\n",
    "gpio - perform GPIO test (equivalent to 'test fac_sip type=2 start=1')\n",
    "extopen tx - perform RF switch control in TX mode (equivalent to 'test fac_sip type=3 trx=tx')\n",
    "extopen rx - perform RF switch control in RX mode (equivalent to 'test fac_sip type=3 trx=rx')\n",
    "channel A - perform RF switch control for channel A (equivalent to 'test fac_sip type=3 path=a')\n",
    "channel B - perform RF switch control for channel B (equivalent to 'test fac_sip type=3 path=b')\n",
    "bypass A/B 2/5 0/1 - perform RF switch control with path, band and bypass settings\n",
    "logbaud <baudrate> - set log port baud rate\n",
};

// Lines that a topic gives both in its full list and for one subtopic.
constexpr std::string_view kCheckTarget = "check target    - 在局域网中搜索空白设备\n";
constexpr std::string_view kCheckGenerator = "check generator - 检查信号发生器是否就绪\n";
constexpr std::string_view kCheckAnalyzer = "check analyzer  - 检查频谱仪是否就绪\n";

constexpr std::string_view kMeasureRssiA = "measure rssiA - 测试A路的射频RSSI\n";
constexpr std::string_view kMeasureRssiB = "measure rssiB - 测试B路的射频RSSI\n";
constexpr std::string_view kMeasureSenseA = "measure senseA - 测试A路的射频灵敏度\n";
constexpr std::string_view kMeasureSenseB = "measure senseB - 测试B路的射频灵敏度\n";
constexpr std::string_view kMeasureTssiA = "measure tssiA - 测试A路的射频TSSI\n";
constexpr std::string_view kMeasureTssiB = "measure tssiB - 测试B路的射频TSSI\n";
constexpr std::string_view kMeasureTssiChPA = "measure tssiChPA - 测试A路的射频TSSI\n";
constexpr std::string_view kMeasureTssiChPB = "measure tssiChPB - 测试B路的射频TSSI\n";
constexpr std::string_view kFrequencyParam = "  参数: <频率>\n";
constexpr std::string_view kPowerParams = "  参数: <频率> <功率>\n";
constexpr std::string_view kGainParams = "  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";
constexpr std::string_view kRssiResult = "  返回: <R值>\n";
constexpr std::string_view kSenseResult = "  返回: <灵敏度值>\n";
constexpr std::string_view kTssiResult = "  返回: <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";

constexpr std::string_view kStartToneFreqBias = "start tone freqBias - 发送射频单音用于频偏测试\n";
constexpr std::string_view kStartTonePhaseNoise = "start tone phaseNoise - 发送射频单音用于相噪测试\n";
constexpr std::string_view kStartSpectrumFlatness = "start spectrum flatness - 发送射频频谱用于平台度测试\n";
constexpr std::string_view kStartAging = "start aging - 发送射频频谱用于老化测试\n";

constexpr std::string_view kStopTone = "stop tone     - 停止发送射频单音\n";
constexpr std::string_view kStopSpectrum = "stop spectrum - 停止发送射频频谱\n";

constexpr std::string_view kTestPort = "test port - 测试设备内部数据端口,如sdio或usb\n";
constexpr std::string_view kTestButton = "test button - 测试设备外部按钮\n";
constexpr std::string_view kTestMesh = "test mesh - 测试设点对点无线组网\n";

constexpr std::string_view kRegisterBoard = "register board <板卡系列号> - 注册板卡系列号\n";
constexpr std::string_view kRegisterModel = "register model <模块系列号> - 注册模块系列号\n";
constexpr std::string_view kRegisterDevice = "register device <整机系列号> - 注册整机系列号\n";
constexpr std::string_view kRegisterNodeId = "register nodeid - 注册节点ID\n";
constexpr std::string_view kRegisterSecret = "register secret - 注册设备密钥\n";
constexpr std::string_view kRegisterBrFreq = "register brfreq - 注册BR频率列表\n";
constexpr std::string_view kRegisterFrame = "register frame - 注册框架信息\n";
constexpr std::string_view kRegisterFreqAdap = "register freqadap - 注册频率自适应参数\n";
constexpr std::string_view kRegisterPowerAdap = "register poweradap - 注册功率自适应参数\n";
constexpr std::string_view kRegisterRateAdap = "register rateadap - 注册码率自适应参数\n";

constexpr std::string_view kUpgradeRam = "upgrade ram <md5> <url> - 升级RAM固件(忽略版本)\n";
constexpr std::string_view kUpgradeRom = "upgrade rom <md5> <url> [version] - 升级AP固件\n";
constexpr std::string_view kUpgradeMcu = "upgrade mcu <md5> <url> - 升级MCU固件\n";
constexpr std::string_view kUpgradeApp = "upgrade app <md5> <url> - 升级AP应用软件\n";

constexpr std::string_view kVersionLines[] = {"version - 显示测试引擎版本\n"};
constexpr std::string_view kReloadLines[] = {"reload - 重新从文件载入测试配置\n"};
constexpr std::string_view kCpuIdLines[] = {"cpuid - 获取K47x内置处理器的cpu id\n"};
constexpr std::string_view kGetSnLines[] = {
    "getsn/getcfg model - 获取模块序列号\n",
    "getsn/getcfg device - 获取设备序列号\n",
    "getsn/getcfg node - 获取节点ID\n",
    "getsn/getcfg nodeid - 获取节点ID (完整命令)\n",
};
constexpr std::string_view kPrepareLines[] = {"prepare - 射频测试准备\n"};
constexpr std::string_view kLoadLines[] = {"load <内部文件名> <PC文件路径> - 读出射频接收校准文件并保存到指定路径\n"};
constexpr std::string_view kSaveLines[] = {"save <PC文件路径> - 将指定射频接收校准文件保存到设备\n"};
constexpr std::string_view kCleanLines[] = {"clean - 清除产线生成的数据\n"};
constexpr std::string_view kClearDeviceSnLines[] = {"cleardevicesn - 清除整机系列号\n"};
constexpr std::string_view kAddLines[] = {"add <设备IP地址> - 手工添加待测设备\n"};
constexpr std::string_view kInterruptLines[] = {"interrupt - 中断当前任务\n"};
constexpr std::string_view kStatusLines[] = {"status - 显示测试引擎状态和当前任务\n"};
constexpr std::string_view kRecordLines[] = {"record - 获取本会话最近结束的任务记录(JSON)\n"};
constexpr std::string_view kResetLines[] = {"reset <net interface> <serial> - 通过指定网卡要求指定设备恢复出厂设置\n"};

constexpr std::string_view kCheckLines[] = {kCheckTarget, kCheckGenerator, kCheckAnalyzer};
constexpr std::string_view kMeasureLines[] = {
    kMeasureRssiA, kMeasureRssiB, kMeasureSenseA,    kMeasureSenseB,
    kMeasureTssiA, kMeasureTssiB, kMeasureTssiChPA, kMeasureTssiChPB,
};
constexpr std::string_view kStartLines[] = {kStartToneFreqBias, kStartTonePhaseNoise, kStartSpectrumFlatness,
                                            kStartAging};
constexpr std::string_view kStopLines[] = {kStopTone, kStopSpectrum};
constexpr std::string_view kTestLines[] = {kTestPort, kTestButton, kTestMesh};
constexpr std::string_view kRegisterLines[] = {
    kRegisterBoard, kRegisterModel,    kRegisterDevice,    kRegisterNodeId,   kRegisterSecret,
    kRegisterBrFreq, kRegisterFrame, kRegisterFreqAdap, kRegisterPowerAdap, kRegisterRateAdap,
};
constexpr std::string_view kUpgradeLines[] = {kUpgradeRam, kUpgradeRom, kUpgradeMcu, kUpgradeApp};

struct HelpSubtopic {
    const char* word;
    const char* second;  // two-word subtopics only; nullptr takes any word
    std::string_view lines[3];
};

constexpr HelpSubtopic kCheckSubtopics[] = {
    {"target", nullptr, {kCheckTarget}},
    {"generator", nullptr, {kCheckGenerator}},
    {"analyzer", nullptr, {kCheckAnalyzer}},
};

constexpr HelpSubtopic kMeasureSubtopics[] = {
    {"rssiA", nullptr, {kMeasureRssiA, kFrequencyParam, kRssiResult}},
    {"rssiB", nullptr, {kMeasureRssiB, kFrequencyParam, kRssiResult}},
    {"senseA", nullptr, {kMeasureSenseA, kFrequencyParam, kSenseResult}},
    {"senseB", nullptr, {kMeasureSenseB, kFrequencyParam, kSenseResult}},
    {"tssiA", nullptr, {kMeasureTssiA, kPowerParams, kTssiResult}},
    {"tssiB", nullptr, {kMeasureTssiB, kGainParams, kTssiResult}},
    {"tssiChPA", nullptr, {kMeasureTssiChPA, kPowerParams, kTssiResult}},
    {"tssiChPB", nullptr, {kMeasureTssiChPB, kGainParams, kTssiResult}},
};

constexpr HelpSubtopic kStartSubtopics[] = {
    {"tone", "freqBias", {kStartToneFreqBias}},
    {"tone", "phaseNoise", {kStartTonePhaseNoise}},
    {"spectrum", "flatness", {kStartSpectrumFlatness}},
    {"aging", nullptr, {kStartAging}},
};

constexpr HelpSubtopic kStopSubtopics[] = {
    {"tone", nullptr, {kStopTone}},
    {"spectrum", nullptr, {kStopSpectrum}},
};

constexpr HelpSubtopic kTestSubtopics[] = {
    {"port", nullptr, {kTestPort}},
    {"button", nullptr, {kTestButton}},
    {"mesh", nullptr, {kTestMesh}},
};

constexpr HelpSubtopic kRegisterSubtopics[] = {
    {"board", nullptr, {kRegisterBoard}},         {"model", nullptr, {kRegisterModel}},
    {"device", nullptr, {kRegisterDevice}},
    {"nodeid", nullptr, {kRegisterNodeId}},       {"secret", nullptr, {kRegisterSecret}},
    {"brfreq", nullptr, {kRegisterBrFreq}},       {"frame", nullptr, {kRegisterFrame}},
    {"freqadap", nullptr, {kRegisterFreqAdap}},   {"poweradap", nullptr, {kRegisterPowerAdap}},
    {"rateadap", nullptr, {kRegisterRateAdap}},
};

// "ram" has no subtopic line: `help upgrade ram` answers with nothing.
constexpr HelpSubtopic kUpgradeSubtopics[] = {
    {"rom", nullptr, {kUpgradeRom}},
    {"mcu", nullptr, {kUpgradeMcu}},
    {"app", nullptr, {kUpgradeApp}},
};

struct HelpTopic {
    const char* word;
    // How many words after the topic select a subtopic; with fewer present
    // the full list is given. 0: the topic has no subtopics.
    int subtopicWords;
    Lines lines;
    std::span<const HelpSubtopic> subtopics;
    const char* unknownSubtopic;  // format naming an unlisted subtopic; nullptr appends nothing
};

// Searched in this order; the first match answers.
constexpr HelpTopic kHelpTopics[] = {
    {"version", 0, kVersionLines, {}, nullptr},
    {"reload", 0, kReloadLines, {}, nullptr},
    {"check", 1, kCheckLines, kCheckSubtopics, "未知检查目标 '%s'\n"},
    {"cpuid", 0, kCpuIdLines, {}, nullptr},
    {"getsn", 0, kGetSnLines, {}, nullptr},
    {"getcfg", 0, kGetSnLines, {}, nullptr},
    {"prepare", 0, kPrepareLines, {}, nullptr},
    {"measure", 1, kMeasureLines, kMeasureSubtopics, "未知测量目标 '%s'\n"},
    {"load", 0, kLoadLines, {}, nullptr},
    {"save", 0, kSaveLines, {}, nullptr},
    {"start", 2, kStartLines, kStartSubtopics, nullptr},
    {"stop", 1, kStopLines, kStopSubtopics, nullptr},
    {"test", 1, kTestLines, kTestSubtopics, nullptr},
    {"register", 1, kRegisterLines, kRegisterSubtopics, nullptr},
    {"upgrade", 1, kUpgradeLines, kUpgradeSubtopics, nullptr},
    {"clean", 0, kCleanLines, {}, nullptr},
    {"cleardevicesn", 0, kClearDeviceSnLines, {}, nullptr},
    {"add", 0, kAddLines, {}, nullptr},
    {"interrupt", 0, kInterruptLines, {}, nullptr},
    {"status", 0, kStatusLines, {}, nullptr},
    {"record", 0, kRecordLines, {}, nullptr},
    {"reset", 0, kResetLines, {}, nullptr},
};

constexpr int kTopicWord = 2;
constexpr int kSubtopicWord = 3;

void appendLines(HelpText* out, Lines lines) {
    for (std::string_view line : lines) out->append(line);
}

bool matchesSubtopic(const HelpSubtopic& subtopic, char** words) {
    if (std::strcmp(subtopic.word, words[kSubtopicWord]) != 0) return false;
    return subtopic.second == nullptr || std::strcmp(subtopic.second, words[kSubtopicWord + 1]) == 0;
}

void appendTopic(HelpText* out, const HelpTopic& topic, char** words, int count) {
    if (topic.subtopicWords == 0 || count < kSubtopicWord + topic.subtopicWords) {
        appendLines(out, topic.lines);
        return;
    }
    for (const HelpSubtopic& subtopic : topic.subtopics) {
        if (matchesSubtopic(subtopic, words)) {
            appendLines(out, subtopic.lines);
            return;
        }
    }
    if (topic.unknownSubtopic != nullptr) out->appendFormat(topic.unknownSubtopic, words[kSubtopicWord]);
}

void appendHelpFor(HelpText* out, char** words, int count) {
    const char* topicWord = words[kTopicWord];
    for (const HelpTopic& topic : kHelpTopics) {
        if (std::strcmp(topic.word, topicWord) == 0) {
            appendTopic(out, topic, words, count);
            return;
        }
    }
    out->appendFormat("未知命令 '%s'\n", topicWord);
}

}  // namespace

void handleHelpRequest(ProxyServer* server, char** words, int count) {
    HelpText* out = &server->listingBuf;
    out->format("%s OK \n", server->session.c_str());
    if (count <= kTopicWord) {
        appendLines(out, kGeneralLines);
        std::fputs(out->c_str(), stdout);
    } else {
        appendHelpFor(out, words, count);
    }
    sendUiResponse(server, out->view());
}
