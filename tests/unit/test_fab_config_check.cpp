// `radadodev --check FILE`: the verdict, and a console that names every
// fault of a broken file with its member, rule and value.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FabConfigFixture.h"
#include "app/EngineOptions.h"

namespace {

// Adds check() on top of FabConfigTest, so each case reuses the fixture's write() and its
// directory.
class FabConfigCheckTest : public FabConfigTest {
protected:
    // The exit status of a check of `text`, its console in `console`.
    int check(const std::string& text) {
        // write() without a name gives the fixture's fab.cfg, which is the path the verdict lines
        // expect.
        std::string path = write(text);
        testing::internal::CaptureStdout();
        int status = checkFabConfigFile(path.c_str());
        console = testing::internal::GetCapturedStdout();
        return status;
    }

    // Holds the output of the latest check. The missing-file test fills it by hand, since it
    // checks a path that is never written.
    std::string console;
};

// The sample must check clean: a valid verdict naming its path, and no ERR or WARN line at all.
TEST_F(FabConfigCheckTest, AUsableFileIsValid) {
    EXPECT_EQ(check(kValidConfig), kExitConfigValid);
    EXPECT_NE(console.find("fab config " + (dir / "fab.cfg").string() + " is valid\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("ERR"), std::string::npos) << console;
    EXPECT_EQ(console.find("WARN"), std::string::npos) << console;
}

TEST_F(FabConfigCheckTest, EachBrokenFileIsRefusedNamingMemberRuleAndValue) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // each must appear on the console
    } cases[] = {
        // JSON syntax: where the parse stopped, as line and column.
        {"{\n  \"logDir\": \"x\",\n  \"rssi\": {\"a\" \"b\"}\n}\n",
         {"  ERR: " + (dir / "fab.cfg").string() + ": JSON syntax error at line 3, column 16\n",
          "  ERR: fail to parse fab config at \"b\"}"}},
        // A text that ends too early: its last character.
        {"{\n\t\"logDir\": ", {": JSON syntax error at line 2, column 11\n"}},
        {"[\"logDir\"]", {": must hold one JSON object, got an array\n"}},
        // The rules between members.
        {with("rssi.refRssi", "\"-95\""),
         {"  ERR: rssi: minPower < refRssi < maxPower, got -90 < -95 < -20\n", "  ERR: fail to parse rssi config\n"}},
        {with("rssi.maxPower", "\"-50\""), {"  ERR: rssi: minPower < refRssi < maxPower, got -90 < -50 < -50\n"}},
        // Missing, wrong type, not converting.
        {with("rssi.maxPower", ""),
         {"  ERR: rssi.maxPower: must be an integer written as a string, got nothing\n",
          "  ERR: fail to parse rssi config\n"}},
        {with("rssi.initPower", "-60"), {"  ERR: rssi.initPower: must be an integer written as a string, got -60\n"}},
        {with("sensitivity.freq", "\"f5180\""),
         {"  ERR: sensitivity.freq: must be an integer written as a string, got \"f5180\"\n",
          "  ERR: fail to parse sensitivity config\n"}},
        {with("tssi.initGainA", "\"x\""), {"  ERR: tssi.initGainA: must be an integer written as a string, got \"x\"\n"}},
        {with("tssi.rangeA", "\"1.5\""),
         {"  ERR: tssi.rangeA: must be two numbers written as a string \"low,high\", got \"1.5\"\n",
          "  ERR: fail to parse tssi config\n"}},
        {with("tssi.rangeB", ""), {"  ERR: tssi.rangeB: must be two numbers written as a string \"low,high\", got nothing\n"}},
        {with("phaseNoise.gainB", "true"), {"  ERR: phaseNoise.gainB: must be an integer written as a string, got true\n"}},
        {with("freqBias.maxGain", "null"), {"  ERR: freqBias.maxGain: must be an integer written as a string, got null\n"}},
        // Sections.
        {with("rssi", "[]"), {"  ERR: rssi: must be a JSON object, got an array\n", "  ERR: rssi config is NOT json object\n"}},
        {with("aging", ""),
         {"  ERR: aging: must be an object with freq, maxGain and duty, got nothing\n", "  ERR: INVALID aging test config\n"}},
        {with("tssi", ""), {"  ERR: tssi: must be an object with at least rangeA and rangeB, got nothing\n"}},
        // Top-level members; an empty address is the station template's placeholder.
        {with("logDir", ""),
         {"  ERR: logDir: must be the directory for runner logs, got nothing\n",
          "  ERR: fab config NOT specified log dir\n"}},
        {with("generatorIP", "\"\""),
         {"  ERR: generatorIP: must be set to the signal generator's address, got \"\"\n",
          "  ERR: fab config NOT specified ip address of signal generator\n"}},
        {with("analyzerIP", "21"), {"  ERR: analyzerIP: must be set to the spectrum analyzer's address, got 21\n"}},
        {with("uiClients", "[\"127.0.0.1\", \"10.0.0.0/33\"]"),
         {"  ERR: uiClients[1]: must be \"a.b.c.d\" or \"a.b.c.d/prefix\", got \"10.0.0.0/33\"\n",
          "  ERR: uiClients must list 1 to 16"}},
        {with("uiClients", "[]"), {"  ERR: uiClients: must list 1 to 16 entries, got 0 entries\n"}},
        {with("uiClients", "\"10.0.0.0/8\""), {"  ERR: uiClients: must list 1 to 16 entries, got \"10.0.0.0/8\"\n"}},
        {with("registrationKey", "\"00112233\""), {"  ERR: registrationKey must be 32 hexadecimal characters\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.text), kExitConfigInvalid) << c.text;
        for (const std::string& line : c.lines) {
            EXPECT_NE(console.find(line), std::string::npos) << c.text << "\n--- console:\n" << console;
        }
        EXPECT_NE(console.find(" is NOT valid\n"), std::string::npos) << console;
        // This is checked for every case, so no fault line, the registrationKey one included, may
        // print the key text given in the file.
        EXPECT_EQ(console.find("00112233"), std::string::npos) << "the key is a secret:\n" << console;
    }
}

// One file carries four faults and an unknown member, and all of them are reported, so checking
// goes on past the first fault. Renaming aging to agings yields both the ERR for the missing aging
// section and a WARN for the unknown name.
TEST_F(FabConfigCheckTest, EveryFaultOfAFileIsReported) {
    std::string text = with("rssi.refRssi", "\"-95\"");
    text.replace(text.find("\"generatorIP\":\"127.0.0.20\""), 26, "\"generatorIP\":\"\"");
    text.replace(text.find("\"duty\":\"50\"}"), 12, "\"duty\":\"x\"}");  // flatness
    text.replace(text.find("\"aging\""), 7, "\"agings\"");
    EXPECT_EQ(check(text), kExitConfigInvalid);
    for (const char* line : {"  ERR: rssi: minPower < refRssi < maxPower, got -90 < -95 < -20\n",
                             "  ERR: flatness.duty: must be an integer written as a string, got \"x\"\n",
                             "  ERR: generatorIP: must be set to the signal generator's address, got \"\"\n",
                             "  ERR: aging: must be an object with freq, maxGain and duty, got nothing\n",
                             "  WARN: agings: ignored: fab config has no such member, got an object\n"}) {
        EXPECT_NE(console.find(line), std::string::npos) << line << "--- console:\n" << console;
    }
}

// Settings that cannot be used only warn, and the verdict stays valid. Traced: codeAmend as the
// number 80 is ignored because it must be a string; openObserve 3 is kept at 5; an unknown tssi
// member is ignored; rxPaths entries with the key abc or the bare number 22 are skipped; and a
// txPaths array is ignored.
TEST_F(FabConfigCheckTest, IgnoredSettingsAreSaidAndTheFileStaysUsable) {
    std::string text = with("tssi", R"({"rangeA":"1,2","rangeB":"1,2","codeAmend":80,"openObserve":"3","refRssi":"1"})");
    // 11 is the length of "rxPaths":{, so the two bad entries go in front of the existing ones. 25
    // covers the sample's whole one-entry txPaths object.
    text.replace(text.find("\"rxPaths\":{"), 11, "\"rxPaths\":{\"abc\":\"1\",\"5240\":22,");
    text.replace(text.find("\"txPaths\":{\"5180\":\"21.5\"}"), 25, "\"txPaths\":[]");
    EXPECT_EQ(check(text), kExitConfigValid);
    for (const char* line : {"  WARN: tssi.codeAmend: ignored: must be an integer written as a string, got 80\n",
                             "  WARN: tssi.openObserve: kept at 5: must be from 4 to 99, got \"3\"\n",
                             "  WARN: tssi.refRssi: ignored: tssi has no such member, got \"1\"\n",
                             "  WARN: rxPaths.abc: skipped: must be \"<MHz>\": \"<integer dB>\", got \"1\"\n",
                             "  WARN: rxPaths.5240: skipped: must be \"<MHz>\": \"<integer dB>\", got 22\n",
                             "  WARN: txPaths: ignored: must be a JSON object, got an array\n"}) {
        EXPECT_NE(console.find(line), std::string::npos) << line << "--- console:\n" << console;
    }
}

TEST_F(FabConfigCheckTest, ConsoleLinesShowNoControlCharactersFromTheFile) {
    EXPECT_EQ(check(with("\x1b[2J\nX", "\"a\\u001bb\"")), kExitConfigValid);
    EXPECT_NE(console.find("  WARN: ?[2J?X: ignored: fab config has no such member, got \"a?b\"\n"), std::string::npos)
        << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
}

TEST_F(FabConfigCheckTest, MissingEmptyAndOversizedFiles) {
    // checkFabConfigFile is called directly here, because check() would first write the file it is
    // meant to miss.
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkFabConfigFile((dir / "absent.cfg").c_str()), kExitConfigInvalid);
    console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("  ERR: fail to open " + (dir / "absent.cfg").string() + "\n"), std::string::npos);

    EXPECT_EQ(check(""), kExitConfigInvalid);
    EXPECT_NE(console.find(" is empty\n"), std::string::npos) << console;

    // A file past 8192 bytes is still checked, with a note that only its first 8192 bytes are
    // read. The added newlines all lie past the brace, so the verdict stays valid.
    EXPECT_EQ(check(std::string(kValidConfig) + std::string(9000, '\n')), kExitConfigValid);
    EXPECT_NE(console.find(" is longer than 8192 bytes: only its first 8192 bytes are read\n"), std::string::npos)
        << console;
}

// The template for a real station: it is refused for the instrument
// addresses alone, and the empty loss tables are said.
TEST_F(FabConfigCheckTest, TheStationTemplateNeedsItsInstrumentAddresses) {
    // The template is read as fab-station.cfg from the directory of the sample file named by
    // RADADO_TEST_SAMPLE_CONFIG.
    std::filesystem::path templatePath = std::filesystem::path(RADADO_TEST_SAMPLE_CONFIG).parent_path() / "fab-station.cfg";
    std::ifstream file(templatePath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty text means the template was not read, so the test stops here rather than checking
    // nothing.
    ASSERT_FALSE(text.empty()) << templatePath;

    EXPECT_EQ(check(text), kExitConfigInvalid);
    const std::string refusals =
        "  ERR: generatorIP: must be set to the signal generator's address, got \"\"\n"
        "  ERR: fab config NOT specified ip address of signal generator\n"
        "  ERR: analyzerIP: must be set to the spectrum analyzer's address, got \"\"\n"
        "  ERR: fab config NOT specified ip address of signal analyzer\n";
    // Together these three checks demand that the four refusal lines appear as one block in this
    // order, that no ERR line follows it, and that the first ERR line starts it. So the instrument
    // addresses are the template's only faults.
    EXPECT_NE(console.find(refusals), std::string::npos) << console;
    EXPECT_EQ(console.find("  ERR: ", console.find(refusals) + refusals.size()), std::string::npos) << console;
    EXPECT_EQ(console.find("  ERR: "), console.find(refusals)) << console;

    // The template puts a space after each colon, so the searched texts are 17 and 16 characters
    // long.
    text.replace(text.find("\"generatorIP\": \"\""), 17, "\"generatorIP\": \"10.1.0.20\"");
    text.replace(text.find("\"analyzerIP\": \"\""), 16, "\"analyzerIP\": \"10.1.0.21\"");
    // With both addresses set the template checks valid, and its empty loss tables only warn,
    // naming the tests that will refuse every frequency.
    EXPECT_EQ(check(text), kExitConfigValid) << console;
    EXPECT_NE(console.find("  WARN: rxPaths: no entries: the rssi and sense tests refuse every frequency\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("  WARN: txPaths: no entries: the tssi and flatness tests refuse every frequency\n"),
              std::string::npos);
}

// Each case gives the arguments after the program name, the expected action and the expected
// config path. -v wins over any argument after it, --check needs exactly one path, two plain paths
// are a usage error, and an unknown option is a usage error that leaves its own text in
// configPath.
TEST(EngineOptions, CommandLines) {
    struct Case {
        std::vector<const char*> args;
        EngineAction action;
        const char* configPath;
    } cases[] = {
        {{}, ENGINE_SERVE, nullptr},
        {{"station.cfg"}, ENGINE_SERVE, "station.cfg"},
        {{"-v"}, ENGINE_PRINT_VERSION, nullptr},
        {{"-v", "ignored.cfg"}, ENGINE_PRINT_VERSION, nullptr},
        {{"-h"}, ENGINE_PRINT_USAGE, nullptr},
        {{"--help"}, ENGINE_PRINT_USAGE, nullptr},
        {{"--check", "station.cfg"}, ENGINE_CHECK_CONFIG, "station.cfg"},
        {{"--check"}, ENGINE_USAGE_ERROR, nullptr},
        {{"--check", "a.cfg", "b.cfg"}, ENGINE_USAGE_ERROR, nullptr},
        {{"a.cfg", "b.cfg"}, ENGINE_USAGE_ERROR, nullptr},
        {{"--chek", "a.cfg"}, ENGINE_USAGE_ERROR, "--chek"},
        {{"-x"}, ENGINE_USAGE_ERROR, "-x"},
    };
    for (const Case& c : cases) {
        // argv is laid out as main receives it: the program name, the arguments, then a null
        // pointer. argc counts every entry except the null pointer.
        std::vector<char*> argv{const_cast<char*>("radadodev")};
        for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
        argv.push_back(nullptr);
        EngineOptions options = parseEngineOptions(static_cast<int>(c.args.size() + 1), argv.data());
        std::string line = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(options.action, c.action) << line;
        EXPECT_STREQ(options.configPath, c.configPath) << line;
        // fault is set exactly when the action is a usage error.
        EXPECT_EQ(options.fault != nullptr, c.action == ENGINE_USAGE_ERROR) << line;
    }
}

}  // namespace
