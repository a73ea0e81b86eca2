/*
 * Builds a help answer in server->listingBuf and sends it as one OK datagram. Without a topic the
 * general list is sent and also printed to the console. With a topic, kHelpTopics is searched in
 * order. A topic has either fixed lines or a table of subcommand rows; from that table help lists
 * each row's first help line or, when enough words follow, the matching row's full help. An
 * unknown topic, and for some topics an unknown subtopic, appends a one-line notice.
 */
#include "proxy/ProxyHelp.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "proxy/CheckCommands.h"
#include "proxy/MeasureCommands.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "proxy/RegisterCommands.h"
#include "proxy/StartCommands.h"
#include "proxy/TestCommands.h"
#include "proxy/UpgradeCommands.h"

namespace {

using Lines = std::span<const std::string_view>;
using HelpText = decltype(ProxyServer::listingBuf);

// Sent for a bare help. Every line carries its own line feed because appendLines adds no
// separator.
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

// A topic uses either lines, with subtopicWords 0 and subtopics nullptr, or a subtopic table.
// appendTopic relies on that pairing, because it calls the table only when subtopicWords is not 0.
struct HelpTopic {
    const char* word;
    // How many words after the topic select a subtopic; with fewer present
    // the full list is given. 0: the topic has no subtopics.
    int subtopicWords;
    Lines lines;                          // a topic without sub-commands
    SubcommandTable subtopics;  // or the first help line of each of its sub-commands
    const char* unknownSubtopic;  // format naming an unlisted subtopic; nullptr appends nothing
};

// Searched in this order; the first match answers.
constexpr HelpTopic kHelpTopics[] = {
    {"version", 0, kVersionLines, nullptr, nullptr},
    {"reload", 0, kReloadLines, nullptr, nullptr},
    {"check", 1, {}, checkSubcommands, "未知检查目标 '%s'\n"},
    {"cpuid", 0, kCpuIdLines, nullptr, nullptr},
    {"getsn", 0, kGetSnLines, nullptr, nullptr},
    {"getcfg", 0, kGetSnLines, nullptr, nullptr},
    {"prepare", 0, kPrepareLines, nullptr, nullptr},
    {"measure", 1, {}, measureSubcommands, "未知测量目标 '%s'\n"},
    {"load", 0, kLoadLines, nullptr, nullptr},
    {"save", 0, kSaveLines, nullptr, nullptr},
    {"start", 2, {}, startSubcommands, nullptr},
    {"stop", 1, {}, stopSubcommands, nullptr},
    {"test", 1, {}, testSubcommands, nullptr},
    {"register", 1, {}, registerSubcommands, nullptr},
    {"upgrade", 1, {}, upgradeSubcommands, nullptr},
    {"clean", 0, kCleanLines, nullptr, nullptr},
    {"cleardevicesn", 0, kClearDeviceSnLines, nullptr, nullptr},
    {"add", 0, kAddLines, nullptr, nullptr},
    {"interrupt", 0, kInterruptLines, nullptr, nullptr},
    {"status", 0, kStatusLines, nullptr, nullptr},
    {"record", 0, kRecordLines, nullptr, nullptr},
    {"reset", 0, kResetLines, nullptr, nullptr},
};

// Word positions in a help request: 0 is the session, 1 is help, 2 is the topic, 3 is the first
// subtopic word, and 4 is the word compared with a row's kind.
constexpr int kTopicWord = 2;
constexpr int kSubtopicWord = 3;

// Empty entries are skipped, so a fixed-size help array may end in unused empty lines.
void appendLines(HelpText* out, Lines lines) {
    for (std::string_view line : lines) {
        if (!line.empty()) out->append(line);
    }
}

// A row whose first help line is empty never appears in help: it is neither listed nor matched.
bool hasHelp(const Subcommand& row) { return !row.help[0].empty(); }

// Compares the subtopic word, and also the next word when the row has a kind. For start, "help
// start tone X" selects a row with word "tone" only if its kind is "X" or nullptr. listedOnly rows
// show in the full list but are never selected here.
bool matchesSubtopic(const Subcommand& row, char** words) {
    if (!hasHelp(row) || row.listedOnly) return false;
    if (std::strcmp(row.word, words[kSubtopicWord]) != 0) return false;
    return row.kind == nullptr || std::strcmp(row.kind, words[kSubtopicWord + 1]) == 0;
}

// Fixed lines come first, then the first help line of each row that has help; a topic with lines
// only stops after its lines.
void appendFullList(HelpText* out, const HelpTopic& topic) {
    appendLines(out, topic.lines);
    if (topic.subtopics == nullptr) return;
    for (const Subcommand& row : topic.subtopics()) {
        if (hasHelp(row)) out->append(row.help[0]);
    }
}

// For measure (one subtopic word), "s1 help measure" has count 3, which is less than 3 + 1, so it
// gets the full list; "s1 help measure rssiA" has count 4 and searches the rows. start needs count
// 5, so "s1 help start tone" still gets the full list.
void appendTopic(HelpText* out, const HelpTopic& topic, char** words, int count) {
    if (topic.subtopicWords == 0 || count < kSubtopicWord + topic.subtopicWords) {
        appendFullList(out, topic);
        return;
    }
    for (const Subcommand& row : topic.subtopics()) {
        if (matchesSubtopic(row, words)) {
            appendLines(out, row.help);
            return;
        }
    }
    // When no row matched, topics with a format name the unknown word; the others append nothing,
    // leaving only the OK header.
    if (topic.unknownSubtopic != nullptr) out->appendFormat(topic.unknownSubtopic, words[kSubtopicWord]);
}

// The first topic whose word is exactly equal answers; an unknown topic appends one notice line.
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

// format writes the header "<session> OK \n", replacing whatever listingBuf held, and every later
// part is appended after it.
void handleHelp(ProxyServer* server, char** words, int count) {
    HelpText* out = &server->listingBuf;
    out->format("%s OK \n", server->session.c_str());
    if (count <= kTopicWord) {
        appendLines(out, kGeneralLines);
        // Only the general list is echoed to the console as well as sent.
        std::fputs(out->c_str(), stdout);
    } else {
        appendHelpFor(out, words, count);
    }
    sendUiResponse(server, out->view());
}
