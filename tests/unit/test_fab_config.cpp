/*
 * Checks loading a fab config file into a FabConfig and the helpers that read it afterwards. The
 * fixture's load() writes a text to fab.cfg in its directory and returns the 1 or 0 of loading it
 * into config. with(member, json) gives the valid sample with one member (dotted for nested ones)
 * set to that JSON text, or left out when the text is empty. Because config persists across loads
 * within a test, a refused load is checked against the values of the good load before it. Console
 * output is captured from stdout and matched as text.
 */
#include <arpa/inet.h>
#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FabConfigFixture.h"
#include "config/CJsonTool.h"
#include "config/FabConfig.h"

namespace fs = std::filesystem;

namespace {

TEST_F(FabConfigTest, LoadsTheValidFileWithOffsetsAndDefaults) {
    ASSERT_EQ(load(kValidConfig), 1);
    EXPECT_EQ(config.path.view(), fs::canonical(dir / "fab.cfg").string());
    EXPECT_EQ(config.logDir.view(), (fs::canonical(dir) / "logs").string());
    EXPECT_EQ(config.generatorIP.view(), "127.0.0.20");
    EXPECT_EQ(config.tssi.initGainA, 15);
    EXPECT_EQ(config.tssi.initGainB, 11);
    EXPECT_EQ(config.tssi.closeMaxGain, 2);
    EXPECT_FLOAT_EQ(config.tssi.rangeA[1], 0.7f);
    EXPECT_EQ(config.tssi.openObserve, 5);
    EXPECT_EQ(config.tssi.averageWinB, 4);
    EXPECT_EQ(config.phaseNoise.gainA, 10);
    EXPECT_EQ(config.freqBias.gainB, 13);

    // Each lookup returns 1 and fills its out value when the table has the key, and 0 otherwise:
    // 2412 is in rxPaths, 2437 is not.
    int loss = 0;
    float txLoss = 0;
    int dbc = 0;
    EXPECT_EQ(lookupRxLoss(&config, 2412, &loss), 1);
    EXPECT_EQ(loss, 18);
    EXPECT_EQ(lookupRxLoss(&config, 2437, &loss), 0);
    EXPECT_EQ(lookupTxLoss(&config, 5180, &txLoss), 1);
    EXPECT_FLOAT_EQ(txLoss, 21.5f);
    // The console must match exactly. Each DBC lookup prints one DBG line, and both lines name the
    // entry for 18, even the one from the max lookup for 17 that returns 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(lookupMinDBC(&config, 18, &dbc), 1);
    EXPECT_EQ(dbc, -45);
    EXPECT_EQ(lookupMaxDBC(&config, 17, &dbc), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "    DBG: DBCs - 18 => -45\n    DBG: DBCs - 18 => -27\n");
}

// Out-of-range values are dropped and the load still succeeds. Traced: codeAmend 80 keeps 0 while
// -50 is taken; openObserve 3 keeps 5; observeWinA 99 is taken, so the top bound is inclusive;
// observeWinB 100 keeps 8. A range of three numbers uses the first two.
TEST_F(FabConfigTest, BoundedSettingsKeepTheirDefaultsOutOfRange) {
    ASSERT_EQ(load(with("tssi", R"({"rangeA":"1,2","rangeB":"1,2","codeAmend":"80","openObserve":"3",
                                    "observeWinA":"99","averageWinA":"4","observeWinB":"100"})")),
              1);
    EXPECT_EQ(config.tssi.codeAmend, 0);
    EXPECT_EQ(config.tssi.openObserve, 5);
    EXPECT_EQ(config.tssi.observeWinA, 99);
    EXPECT_EQ(config.tssi.averageWinA, 4);
    EXPECT_EQ(config.tssi.observeWinB, 8);

    ASSERT_EQ(load(with("tssi", R"({"rangeA":"1,2,3","rangeB":"1,2","codeAmend":"-50"})")), 1);
    EXPECT_FLOAT_EQ(config.tssi.rangeA[1], 2.0f);
    EXPECT_EQ(config.tssi.codeAmend, -50);
}

// Gains do not wrap: INT_MAX is kept exactly, and 99999999999, which is past the int range, is
// clamped to 2147483647.
TEST_F(FabConfigTest, GainsAtTheTopOfTheRangeDoNotOverflow) {
    ASSERT_EQ(load(with("freqBias.gainA", "\"2147483647\"")), 1);
    EXPECT_EQ(config.freqBias.gainA, 2147483647);
    ASSERT_EQ(load(with("tssi.initGainB", "\"99999999999\"")), 1);
    EXPECT_EQ(config.tssi.initGainB, 2147483647);
}

// Messages are matched as substrings, so the parse error needs only its prefix. The cases include
// a JSON number where a numeric string is required, refRssi outside its bounds, sections that are
// missing or not objects, and uiClients lists that are empty, not an array, hold a non-string or
// use a /33 prefix.
TEST_F(FabConfigTest, RefusesInvalidFilesWithTheFirstReason) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"{\"logDir\": ", "  ERR: fail to parse fab config at "},
        {with("logDir", ""), "  ERR: fab config NOT specified log dir\n"},
        {with("generatorIP", "5"), "  ERR: fab config NOT specified ip address of signal generator\n"},
        {with("analyzerIP", ""), "  ERR: fab config NOT specified ip address of signal analyzer\n"},
        {with("rssi.initPower", "-60"), "  ERR: fail to parse rssi config\n"},
        {with("rssi.refRssi", "\"-95\""), "  ERR: fail to parse rssi config\n"},
        {with("rssi", ""), "  ERR: INVALID rssi test config\n"},
        {with("rssi", "[]"), "  ERR: rssi config is NOT json object\n"},
        {with("tssi.rangeA", "\"1.5\""), "  ERR: fail to parse tssi config\n"},
        {with("tssi.initGainA", "\"x\""), "  ERR: fail to parse tssi config\n"},
        {with("tssi", ""), "  ERR: INVALID tssi test config\n"},
        {with("sensitivity.freq", "\"f\""), "  ERR: fail to parse sensitivity config\n"},
        {with("flatness", "1"), "  ERR: spectrum config is NOT json object\n"},
        {with("aging", "1"), "  ERR: spectrum config is NOT json object\n"},
        {with("aging.duty", "\"\""), "  ERR: fail to parse aging config\n"},
        {with("freqBias", "\"x\""), "  ERR: tone config is NOT json object\n"},
        {with("freqBias.gainA", "\"?\""), "  ERR: fail to parse freq bias config\n"},
        {with("phaseNoise.freq", "\"?\""), "  ERR: fail to parse phase noise config\n"},
        {with("phaseNoise", ""), "  ERR: INVALID phase noise test config\n"},
        {with("freqBias", ""), "  ERR: INVALID frequency bias test config\n"},
        {with("flatness", ""), "  ERR: INVALID flatness test config\n"},
        {with("sensitivity", ""), "  ERR: INVALID sensitivity test config\n"},
        {with("aging", ""), "  ERR: INVALID aging test config\n"},
        {with("uiClients", "[]"), "  ERR: uiClients must list 1 to 16"},
        {with("uiClients", "\"10.0.0.0/8\""), "  ERR: uiClients must list 1 to 16"},
        {with("uiClients", "[\"10.0.0.0/8\", 5]"), "  ERR: uiClients must list 1 to 16"},
        {with("uiClients", "[\"10.0.0.0/33\"]"), "  ERR: uiClients must list 1 to 16"},
    };
    ASSERT_EQ(load(kValidConfig), 1);
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(load(c.text), 0) << c.text;
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find(c.message), std::string::npos) << c.text << "\n--- console:\n" << console;
        // A refused file leaves the settings in use untouched.
        EXPECT_EQ(config.generatorIP.view(), "127.0.0.20");
        EXPECT_EQ(config.rssi.refRssi, -50);
    }
}

TEST_F(FabConfigTest, ReportsMissingEmptyAndOversizedFiles) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadFabConfig(&config, (dir / "absent.cfg").c_str()), 0);
    EXPECT_EQ(loadFabConfig(&config, write("", "empty.cfg").c_str()), 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("  ERR: fail to open " + (dir / "absent.cfg").string() + "\n"), std::string::npos);
    EXPECT_NE(console.find("  ERR: " + (dir / "empty.cfg").string() + " is empty\n"), std::string::npos);

    // Only the first 8192 bytes are read: a valid file padded past that is cut
    // inside the padding and still parses; one whose closing brace lies beyond
    // the limit does not.
    std::string padded = kValidConfig;
    // Inserting at size() - 1 places the 9000 spaces before the last character, which moves the
    // closing brace past byte 8192.
    padded.insert(padded.size() - 1, std::string(9000, ' '));
    EXPECT_EQ(load(padded), 0);
    std::string trailing = std::string(kValidConfig) + std::string(9000, '\n');
    EXPECT_EQ(load(trailing), 1);
}

// rxPaths gets keys 1000 to 1299 with values 0 to 299, then key 1000 again with 77. Only 256
// entries are kept, keys 1000 to 1255 in file order. So 1256 misses, the repeated key lies past
// the cap, and 1000 answers 0.
TEST_F(FabConfigTest, TablesKeepFileOrderDuplicatesAndTheCap) {
    std::string table = "{";
    for (int i = 0; i < 300; ++i) table.append("\"").append(std::to_string(1000 + i)).append("\":\"").append(std::to_string(i)).append("\",");
    table += "\"1000\":\"77\"}";
    ASSERT_EQ(load(with("rxPaths", table)), 1);
    EXPECT_EQ(config.rxPaths.count, 256);
    int loss = 0;
    EXPECT_EQ(lookupRxLoss(&config, 1000, &loss), 1);
    EXPECT_EQ(loss, 0);
    EXPECT_EQ(lookupRxLoss(&config, 1255, &loss), 1);
    EXPECT_EQ(lookupRxLoss(&config, 1256, &loss), 0);

    // Only numeric keys with numeric string values are kept: abc, the bare number 1 and no are
    // skipped, while 5180x counts as key 5180. Both 5180 entries stay in file order, and the
    // lookup answers 21.5 from the first one.
    ASSERT_EQ(load(with("txPaths", R"({"5180":"21.5","5180x":"9","abc":"1","5200":1,"5220":"no","5240":"3"})")), 1);
    ASSERT_EQ(config.txPaths.count, 3);
    EXPECT_EQ(config.txPaths.keys[0], 5180);
    EXPECT_EQ(config.txPaths.keys[1], 5180);
    EXPECT_EQ(config.txPaths.keys[2], 5240);
    float txLoss = 0;
    EXPECT_EQ(lookupTxLoss(&config, 5180, &txLoss), 1);
    EXPECT_FLOAT_EQ(txLoss, 21.5f);
}

// An absolute logDir is kept as written. A relative one is resolved, with its . and .. steps, to a
// canonical path under the file's directory.
TEST_F(FabConfigTest, ResolvesTheLogDirectory) {
    ASSERT_EQ(load(with("logDir", "\"/var/tmp/station-logs\"")), 1);
    EXPECT_EQ(config.logDir.view(), "/var/tmp/station-logs");

    fs::create_directories(dir / "sub");
    ASSERT_EQ(load(with("logDir", "\"sub/../sub/./logs\"")), 1);
    EXPECT_EQ(config.logDir.view(), (fs::canonical(dir) / "sub" / "logs").string());

    // A path that does not fit is refused rather than cut to another one.
    ASSERT_EQ(load(with("logDir", "\"/" + std::string(300, 'd') + "\"")), 0);
}

// allowed() converts dotted text with inet_pton, which gives network byte order, and checks it
// against the list from the last load.
TEST_F(FabConfigTest, UiClientsDefaultToLoopbackAndFollowTheList) {
    auto allowed = [&](const char* address) {
        in_addr sender{};
        inet_pton(AF_INET, address, &sender);
        return isUiClientAllowed(&config.uiClients, sender);
    };
    ASSERT_EQ(load(kValidConfig), 1);
    EXPECT_TRUE(allowed("127.0.0.1"));
    EXPECT_TRUE(allowed("127.255.0.9"));
    EXPECT_FALSE(allowed("10.0.0.7"));
    EXPECT_FALSE(allowed("128.0.0.1"));

    ASSERT_EQ(load(with("uiClients", "[\"10.1.2.3\", \"192.168.8.0/22\"]")), 1);
    EXPECT_TRUE(allowed("10.1.2.3"));
    EXPECT_FALSE(allowed("10.1.2.4"));
    EXPECT_TRUE(allowed("192.168.11.255"));
    EXPECT_FALSE(allowed("192.168.12.0"));
    EXPECT_FALSE(allowed("127.0.0.1"));  // the list replaces the default
}

TEST(UiClientNet, ParsesAddressesAndPrefixes) {
    struct Case {
        const char* text;
        bool valid;
        uint32_t address;
        uint32_t mask;
    } cases[] = {
        {"10.1.2.3", true, 0x0A010203, 0xFFFFFFFF},   {"10.1.2.3/8", true, 0x0A000000, 0xFF000000},
        {"0.0.0.0/0", true, 0, 0},                     {"1.2.3.4/32", true, 0x01020304, 0xFFFFFFFF},
        {"10.1.2.3/33", false, 0, 0},                  {"10.1.2.3/", false, 0, 0},
        {"10.1.2.3/8x", false, 0, 0},                  {"10.1.2.3/-1", false, 0, 0},
        {"10.1.2.3/008", false, 0, 0},                 {"station", false, 0, 0},
        {"", false, 0, 0},                             {"255.255.255.255255/8", false, 0, 0},
    };
    for (const Case& c : cases) {
        UiClientNet net{};
        ASSERT_EQ(parseUiClientNet(c.text, &net), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(net.address, c.address) << c.text;
        EXPECT_EQ(net.mask, c.mask) << c.text;
    }
}

// Each converter returns its default when the item does not convert. cJson2Int takes only JSON
// numbers, so the string 12abc gives -1, while the string converters read a leading number: 12 and
// 2.5. cJsonKey2Int reads the key, and k1 has no leading digits, so it gives -7.
TEST(CJsonTool, ConvertsValues) {
    CJsonTree root(cJSON_Parse(R"({"n":5,"s":"12abc","f":"2.5x","bad":"x","r":"1,2","k1":"v"})"));
    const cJSON* object = root.get();
    EXPECT_EQ(cJson2Int(cJSON_GetObjectItem(object, "n"), -1), 5);
    EXPECT_EQ(cJson2Int(cJSON_GetObjectItem(object, "s"), -1), -1);
    EXPECT_EQ(cJsonString2Int(cJSON_GetObjectItem(object, "s"), -1), 12);
    EXPECT_EQ(cJsonString2Int(cJSON_GetObjectItem(object, "bad"), -1), -1);
    EXPECT_FLOAT_EQ(cJsonString2Float(cJSON_GetObjectItem(object, "f"), -1), 2.5f);
    EXPECT_EQ(cJsonKey2Int(cJSON_GetObjectItem(object, "k1"), -7), -7);
    float low = 0, high = 0;
    cJsonString2FloatRange(cJSON_GetObjectItem(object, "r"), &low, &high, 9);
    EXPECT_FLOAT_EQ(low, 1);
    EXPECT_FLOAT_EQ(high, 2);
    cJsonString2FloatRange(cJSON_GetObjectItem(object, "s"), &low, &high, 9);
    EXPECT_FLOAT_EQ(low, 9);
    // cJson2String copies at most size - 1 characters and terminates them, so 12abc in four bytes
    // becomes 12a, and it still returns 1.
    char text[4];
    EXPECT_EQ(cJson2String(cJSON_GetObjectItem(object, "s"), text, sizeof text), 1);
    EXPECT_STREQ(text, "12a");
}

}  // namespace
