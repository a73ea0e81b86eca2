/*
 * Tests the proxy's help command through ProxyFixture: each "S1 help ..." line is sent and the
 * datagram after its ACK is compared as text. The general listing is pinned by its line count and
 * a few fixed lines, and it must also appear on stdout. Topic and subtopic lookups are checked one
 * by one against exact bodies, including empty bodies and "unknown" lines. The last two tests tie
 * the listed command words to the dispatcher's uiCommandWords and fix the order of the register
 * objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unit/ProxyFixture.h"

namespace {

// Every successful help reply starts with this prefix. The tests strip kOkHead.size() bytes before
// splitting into lines, so a reply without it would be misread.
const std::string kOkHead = "S1 OK \n";

class HelpTest : public ProxyFixture {
protected:
    // The help datagram of one request; the ACK must come first and nothing
    // may follow the help datagram.
    std::string help(const std::string& line) {
        // replyAfterAck consumes the ACK datagram and returns the one after it.
        std::string text = replyAfterAck(line);
        return text;
    }
};

TEST_F(HelpTest, GeneralListIsOneDatagramAlsoPrintedOnConsole) {
    // The capture covers only this request, so console holds just what the proxy printed while
    // answering it.
    testing::internal::CaptureStdout();
    std::string text = help("S1 help");
    std::string console = testing::internal::GetCapturedStdout();

    // rfind from position 0 works as a starts-with test: it returns 0 only when kOkHead sits at
    // the very start.
    ASSERT_EQ(text.rfind(kOkHead, 0), 0u) << text;
    std::vector<std::string> lines = splitLines(text.substr(kOkHead.size()));
    // 49 pins the full listing: adding or removing any help line changes this count and shifts the
    // indexed lines checked below.
    ASSERT_EQ(lines.size(), 49u);
    EXPECT_EQ(lines.front(), "version - get version of this rad adodev\n");
    EXPECT_EQ(lines[39], "interrupt - interrupt current testing task \n");
    EXPECT_EQ(lines[40], "status - show engine state and the running task\n");
    EXPECT_EQ(lines[41], "record - get the record of the last finished task of this session\n");
    EXPECT_EQ(lines[47], "bypass A/B 2/5 0/1 - perform RF switch control with path, band and bypass settings\n");
    EXPECT_EQ(lines.back(), "logbaud <baudrate> - set log port baud rate\n");
    // Larger than the ordinary reply buffer, yet it must arrive whole.
    EXPECT_GT(text.size(), 1024u);
    // The whole datagram, OK head included, must appear verbatim in the console output.
    EXPECT_NE(console.find(text), std::string::npos);
}

TEST_F(HelpTest, TopicAndSubtopicLines) {
    // The four start lines in listing order. Both the bare "start" topic and "start tone" answer
    // with all of them.
    const std::string startAll =
        "start tone freqBias - 发送射频单音用于频偏测试\n"
        "start tone phaseNoise - 发送射频单音用于相噪测试\n"
        "start spectrum flatness - 发送射频频谱用于平台度测试\n"
        "start aging - 发送射频频谱用于老化测试\n";
    // The result line that every TSSI subtopic ends with.
    const std::string tssiResult = "  返回: <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n";

    struct Case {
        const char* line;
        std::string body;  // what follows "S1 OK \n"
    };
    // A full match ignores extra trailing words, as "version anything", "check generator extra"
    // and "start aging 1" show. A subtopic word the topic lacks gives an empty body, while an
    // unknown top-level word or an unknown check or measure target gives an "unknown" line.
    // "getsn/getcfg" lines show that one entry can name two command words.
    const Case cases[] = {
        {"S1 help version", "version - 显示测试引擎版本\n"},
        {"S1 help version anything", "version - 显示测试引擎版本\n"},
        {"S1 help check",
         "check target    - 在局域网中搜索空白设备\n"
         "check generator - 检查信号发生器是否就绪\n"
         "check analyzer  - 检查频谱仪是否就绪\n"},
        {"S1 help check analyzer", "check analyzer  - 检查频谱仪是否就绪\n"},
        {"S1 help check generator extra", "check generator - 检查信号发生器是否就绪\n"},
        {"S1 help check wifi", "未知检查目标 'wifi'\n"},
        {"S1 help getcfg",
         "getsn/getcfg model - 获取模块序列号\n"
         "getsn/getcfg device - 获取设备序列号\n"
         "getsn/getcfg node - 获取节点ID\n"
         "getsn/getcfg nodeid - 获取节点ID (完整命令)\n"},
        {"S1 help measure rssiB", "measure rssiB - 测试B路的射频RSSI\n  参数: <频率>\n  返回: <R值>\n"},
        {"S1 help measure senseA", "measure senseA - 测试A路的射频灵敏度\n  参数: <频率>\n  返回: <灵敏度值>\n"},
        {"S1 help measure tssiA", "measure tssiA - 测试A路的射频TSSI\n  参数: <频率> <功率>\n" + tssiResult},
        {"S1 help measure tssiB",
         "measure tssiB - 测试B路的射频TSSI\n"
         "  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n" +
             tssiResult},
        {"S1 help measure tssiChPB",
         "measure tssiChPB - 测试B路的射频TSSI\n"
         "  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n" +
             tssiResult},
        {"S1 help measure phase", "未知测量目标 'phase'\n"},
        {"S1 help start", startAll},
        {"S1 help start tone", startAll},
        {"S1 help start tone freqBias", "start tone freqBias - 发送射频单音用于频偏测试\n"},
        {"S1 help start spectrum aging", ""},  // aging is `start aging`
        {"S1 help start aging 1", "start aging - 发送射频频谱用于老化测试\n"},
        {"S1 help start tone flatness", ""},
        {"S1 help stop", "stop tone     - 停止发送射频单音\nstop spectrum - 停止发送射频频谱\n"},
        {"S1 help stop spectrum", "stop spectrum - 停止发送射频频谱\n"},
        {"S1 help stop aging", ""},
        {"S1 help test mesh", "test mesh - 测试设点对点无线组网\n"},
        {"S1 help test fac_sip", ""},
        {"S1 help register rateadap", "register rateadap - 注册码率自适应参数\n"},
        {"S1 help register cpuid", ""},
        {"S1 help register product", ""},
        {"S1 help upgrade",
         "upgrade ram <md5> <url> - 升级RAM固件(忽略版本)\n"
         "upgrade rom <md5> <url> [version] - 升级AP固件\n"
         "upgrade mcu <md5> <url> - 升级MCU固件\n"
         "upgrade app <md5> <url> - 升级AP应用软件\n"},
        {"S1 help upgrade mcu", "upgrade mcu <md5> <url> - 升级MCU固件\n"},
        {"S1 help upgrade app", "upgrade app <md5> <url> - 升级AP应用软件\n"},
        {"S1 help upgrade ram", ""},
        {"S1 help cleardevicesn", "cleardevicesn - 清除整机系列号\n"},
        {"S1 help reset", "reset <net interface> <serial> - 通过指定网卡要求指定设备恢复出厂设置\n"},
        {"S1 help status", "status - 显示测试引擎状态和当前任务\n"},
        {"S1 help record", "record - 获取本会话最近结束的任务记录(JSON)\n"},
        {"S1 help gpio", "未知命令 'gpio'\n"},
    };
    // One engine for all cases: each answer must also be free of what the
    // previous one left in the listing buffer.
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the request line, since the EXPECT_EQ below carries
        // no message of its own.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(help(c.line), kOkHead + c.body);
    }
}

// Every command word help names is one the dispatcher knows, so an
// operator can type what help shows.
TEST_F(HelpTest, EveryLineNamesACommandThatExists) {
    // The general listing plus one listing per topic named below; every line of each is then
    // checked.
    std::vector<std::string> listings = {help("S1 help")};
    for (const char* topic : {"version", "reload", "check", "cpuid", "getsn", "prepare", "measure", "load", "save",
                              "start", "stop", "test", "register", "upgrade", "clean", "cleardevicesn", "add",
                              "interrupt", "reset"}) {
        listings.push_back(help(std::string("S1 help ") + topic));
    }
    std::span<const std::string_view> known = uiCommandWords();
    for (const std::string& listing : listings) {
        for (const std::string& line : splitLines(listing.substr(kOkHead.size()))) {
            // The command word is the text up to the first space or newline. A line such as
            // "getsn/getcfg model - ..." yields "getsn/getcfg", which the loop below splits on
            // '/'.
            std::string first = line.substr(0, line.find_first_of(" \n"));
            std::size_t at = 0;
            // The <= makes the part after the last slash count too. When no slash is left, slash
            // is clamped to first.size(), which ends the loop. Example: "getsn/getcfg" (12 chars)
            // checks "getsn" (slash at 5, at becomes 6), then "getcfg" (no slash, clamped to 12),
            // after which at is 13 and the loop stops.
            while (at <= first.size()) {
                std::size_t slash = std::min(first.find('/', at), first.size());
                std::string word = first.substr(at, slash - at);
                EXPECT_NE(std::find(known.begin(), known.end(), word), known.end()) << line;
                at = slash + 1;
            }
        }
    }
}

TEST_F(HelpTest, RegisterWithoutSubtopicListsTheObjectsInOrder) {
    // Without a subtopic, register lists ten objects: board first, nodeid fourth and rateadap
    // last.
    std::vector<std::string> lines = splitLines(help("S1 help register").substr(kOkHead.size()));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "register board <板卡系列号> - 注册板卡系列号\n");
    EXPECT_EQ(lines[3], "register nodeid - 注册节点ID\n");
    EXPECT_EQ(lines.back(), "register rateadap - 注册码率自适应参数\n");
}

}  // namespace
