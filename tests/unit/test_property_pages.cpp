/*
 * Checks the property page listings the proxy returns for getprop, and the usage text of getsn and
 * getcfg. PropertyListingTest sends a line through ProxyFixture's replyAfterAck, requires the
 * reply to open with the OK head, and compares the rest. One test calls appendPropertyPage
 * directly on a ListingText. The whole expected text is compared rather than a prefix, so a cut or
 * padded reply fails, and that includes a page longer than 1024 bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/PropertyPages.h"
#include "unit/ProxyFixture.h"

namespace {

// Every accepted reply starts with these seven bytes: the session, OK, a space and a newline. The
// listing follows them directly.
const std::string kOkHead = "S1 OK \n";

// "ip:A,mask:B,gateway:C,dns:D\n", each of A to D made of digits and dots.
// (Not a std::regex: GCC 12 with ASan at -O2 finds an uninitialized read
// inside its matcher.)
bool isStaticIpExample(std::string_view text) {
    for (std::string_view key : {"ip:", ",mask:", ",gateway:", ",dns:"}) {
        if (!text.starts_with(key)) return false;
        text.remove_prefix(key.size());
        const std::size_t digits = text.find_first_not_of("0123456789.");
        // A result of 0 means the key is followed by no digit or dot. npos means the text ended
        // without the closing newline. Either case refuses the example.
        if (digits == 0 || digits == std::string_view::npos) return false;
        text.remove_prefix(digits);
    }
    // Only the newline may remain, so a fifth field or any trailing character refuses the example.
    return text == "\n";
}

class PropertyListingTest : public ProxyFixture {
protected:
    // The single listing datagram after the ACK; nothing may follow it.
    std::string listing(const std::string& line) {
        std::string text = replyAfterAck(line);
        EXPECT_EQ(text.rfind(kOkHead, 0), 0u) << text;
        // If the head is missing, the failure is recorded and the whole text is returned. The
        // later comparison then still prints what arrived instead of cutting bytes off it.
        return text.substr(text.rfind(kOkHead, 0) == 0 ? kOkHead.size() : 0);
    }
};

TEST_F(PropertyListingTest, PageList) {
    // There must be exactly five pages, each line ending in a newline, and nothing may follow the
    // fifth.
    EXPECT_EQ(listing("S1 getprop"),
              "属性页 0x01 - 设备属性\n"
              "属性页 0x02 - 自组网属性\n"
              "属性页 0x03 - MCU属性\n"
              "属性页 0x04 - AP属性\n"
              "属性页 0x05 - 附加业务属性\n");
}

TEST_F(PropertyListingTest, EveryPageArrivesWholeWithItsPropertiesInOrder) {
    struct Case {
        const char* page;
        std::size_t lines;
        const char* first;
        const char* last;
    };
    // Each case gives the page, its count of property lines and its exact first and last line. A
    // truncated or padded page therefore fails on the count or on the ends.
    const Case cases[] = {
        {"1", 6, "0x01  32  文本    设备系列号\n", "0x06  16  文本    板级型号\n"},
        {"2", 15, "0x01  4   整数    所属自组网编号\n", "0x0F      整数    保留通信参数4\n"},
        {"3", 28, "0x01  32  文本    固件版本号，字符串\n", "0x1C  12  整数    cpu id\n"},
        {"4", 30, "0x01  32  文本    ROM版本号,字符串\n", "0x85  可变 文本    RT密钥\n"},
        {"5", 6, "0x01  18*8    待定    红外触发器配置(最多接入8个红外触发器)\n",
         "0x06  4       整数    USB虚拟打印机IP\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::vector<std::string> lines = splitLines(listing(std::string("S1 getprop ") + c.page));
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
        // Property ids run upwards: a line dropped, doubled or moved shows.
        long previous = 0;
        for (const std::string& line : lines) {
            ASSERT_EQ(line.rfind("0x", 0), 0u) << line;
            // The first four characters are the id, so "0x0F" parses as 15 in base 16. Ids need
            // only grow, not run without gaps: page 4 has 30 lines yet ends at 0x85.
            long id = std::strtol(line.substr(0, 4).c_str(), nullptr, 16);
            EXPECT_GT(id, previous) << line;
            previous = id;
        }
    }
}

TEST_F(PropertyListingTest, PageFourIsLongerThanAnOrdinaryReplyAndKeepsItsTail) {
    std::string text = listing("S1 getprop 4");
    // The text must exceed 1024 bytes, so the whole page has to get through uncut. The APP list
    // line and the twelfth line then prove the text is intact well past its start.
    EXPECT_GT(text.size(), 1024u);
    EXPECT_NE(text.find("0x02  可变 文本    APP列表  JSON结构 [{\"appname\":\"version\"}, ...]\n"), std::string::npos);

    std::vector<std::string> lines = splitLines(text);
    // This guards lines[11], the twelfth line, which on this page is property 0x0C. Its example
    // value after the head is checked by isStaticIpExample.
    ASSERT_GT(lines.size(), 11u);
    const std::string_view staticIpHead = "0x0C  可变 文本    有线网口静态IP/掩码/网关/DNS, 如:";
    const std::string_view line = lines[11];
    EXPECT_TRUE(line.starts_with(staticIpHead) && isStaticIpExample(line.substr(staticIpHead.size()))) << line;
}

TEST_F(PropertyListingTest, PageTextOtherThanOneToFiveIsRefused) {
    // Only the exact texts 1 to 5 are accepted. A leading zero, a trailing letter, two digits or a
    // letter are refused just like 6 and 0. The refusal has no OK head and no trailing newline.
    for (const char* line : {"S1 getprop 6", "S1 getprop 0", "S1 getprop 01", "S1 getprop 1x", "S1 getprop 10",
                             "S1 getprop a"}) {
        EXPECT_EQ(replyAfterAck(line), "S1 ERR getprop属性页参数错误，只支持 1 到 5") << line;
    }
}

TEST(PropertyPages, RefusedPageLeavesTheTextAlone) {
    ListingText out;
    out.assign("S1 OK \n");
    // Empty, out-of-range, two-digit, trailing-space and negative pages must each return false.
    // Each must also leave the head unchanged, with nothing partly appended.
    for (const char* page : {"", "6", "0", "12", "2 ", "-1"}) {
        SCOPED_TRACE(page);
        EXPECT_FALSE(appendPropertyPage(&out, page));
        EXPECT_EQ(out, "S1 OK \n");
    }
    EXPECT_TRUE(appendPropertyPage(&out, "1"));
    // An accepted page appends its lines straight after the head: the eighth byte is the 0 that
    // opens the first property id.
    EXPECT_EQ(out.view().substr(0, 8), "S1 OK \n0");
}

TEST_F(PropertyListingTest, GetSnAndGetCfgWithoutTargetListTheUsage) {
    const std::string usage =
        "getsn/getcfg model - get module serial number\n"
        "getsn/getcfg device - get device serial number\n"
        "getsn/getcfg node - get node ID\n"
        "getsn/getcfg nodeid - get node ID (alternative)\n"
        "getsn/getcfg secret - get device secret key\n"
        "getsn/getcfg brfreq - get BR frequency list\n"
        "getsn/getcfg frame - get UL frame parameters (same as ulframe)\n"
        "getsn/getcfg ulframe - get UL frame parameters\n"
        "getsn/getcfg dlframe - get DL frame parameters\n"
        "getsn/getcfg csframe - get CS frame parameters\n"
        "getsn/getcfg freqadap - get frequency adaptive parameters\n"
        "getsn/getcfg poweradap - get power adaptive parameters\n"
        "getsn/getcfg rateadap - get rate adaptive parameters\n"
        "getsn/getcfg mccfg - get MC configuration\n";
    // getsn and getcfg with no target both give the same usage text, one line per target word.
    EXPECT_EQ(listing("S1 getsn"), usage);
    EXPECT_EQ(listing("S1 getcfg"), usage);
}

}  // namespace
