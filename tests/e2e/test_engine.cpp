// The engine binary over UDP, as an operator UI drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/Engine.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

// A UI on loopback talking to the engine's port.
class Ui {
public:
    // Sends without waiting for any reply.
    void send(const std::string& line) { socket_.sendTo(kEnginePort, line); }

    // Gathers replies until none arrives within `quiet` (150 ms by default).
    Replies ask(const std::string& line, std::chrono::milliseconds quiet = 150ms) {
        send(line);
        Replies replies;
        while (std::optional<Datagram> d = socket_.receive(quiet)) replies.push_back(d->text);
        return replies;
    }

private:
    UdpEndpoint socket_;
};

// A name of its own per pid and per test, emptied and recreated so every run starts with an empty
// folder.
fs::path scratchDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("radado-e2e-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Counts newline characters, so "a\nb\n" gives 2.
std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(EngineStartup, VersionFlagPrintsTheVersionOnly) {
    // -v prints the version and exits with 0; the file argument after it is ignored.
    Process engine({RADADO_ENGINE_BIN, "-v", "ignored.cfg"});
    EXPECT_EQ(engine.wait(5s), 0);
    EXPECT_EQ(engine.output(), "46.42v6e7r\n");
}

TEST(EngineStartup, HelpAndUsageErrors) {
    Process help({RADADO_ENGINE_BIN, "--help"});
    EXPECT_EQ(help.wait(5s), 0);
    EXPECT_EQ(help.output().rfind("usage: radadodev [FILE]", 0), 0u) << help.output();
    EXPECT_NE(help.output().find("radadodev --check FILE"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string fault;
    } cases[] = {
        {{"--verbose"}, "radadodev: unknown option '--verbose'\n"},
        {{"a.cfg", "b.cfg"}, "radadodev: too many arguments\n"},
        {{"--check"}, "radadodev: --check needs the file to check\n"},
    };
    for (Case& c : cases) {
        c.args.insert(c.args.begin(), RADADO_ENGINE_BIN);
        Process engine(c.args);
        // Every usage error exits with 2, prints nothing on stdout, and writes the fault followed
        // by the usage text to stderr.
        EXPECT_EQ(engine.wait(5s), 2) << c.fault;
        EXPECT_EQ(engine.output(), "") << c.fault;
        EXPECT_EQ(engine.errors().rfind(c.fault + "usage: radadodev [FILE]", 0), 0u) << engine.errors();
    }
}

TEST(EngineStartup, CheckSaysWhetherAFileIsUsableAndServesNothing) {
    Process good({RADADO_ENGINE_BIN, "--check", RADADO_SOURCE_DIR "/cfg/fab.cfg"});
    EXPECT_EQ(good.wait(5s), 0);
    EXPECT_NE(good.output().find("fab config " RADADO_SOURCE_DIR "/cfg/fab.cfg is valid\n"), std::string::npos)
        << good.output();
    // --check only validates: the service must not start.
    EXPECT_EQ(good.output().find("start proxy service"), std::string::npos);

    fs::path dir = scratchDir("check");
    std::ifstream sample(RADADO_SOURCE_DIR "/cfg/fab.cfg");
    std::string text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    // The 16 characters are exactly "refRssi": "-50". With -95 the value falls outside the -90 to
    // -20 range that the expected error reports.
    text.replace(text.find("\"refRssi\": \"-50\""), 16, "\"refRssi\": \"-95\"");
    std::ofstream(dir / "fab.cfg") << text;
    Process bad({RADADO_ENGINE_BIN, "--check", (dir / "fab.cfg").string()});
    EXPECT_EQ(bad.wait(5s), 1);
    EXPECT_NE(bad.output().find("  ERR: rssi: minPower < refRssi < maxPower, got -90 < -95 < -20\n"), std::string::npos)
        << bad.output();
    EXPECT_NE(bad.output().find("fab config " + (dir / "fab.cfg").string() + " is NOT valid\n"), std::string::npos);
    fs::remove_all(dir);
}

TEST(EngineStartup, MissingDefaultConfigEndsWithStatusMinusOne) {
    fs::path dir = scratchDir("nodefault");
    fs::create_directories(dir / "bin");
    // Running from an empty bin folder makes the engine look for ../cfg/fab.cfg and not find it.
    // exec replaces the shell, so the exit status is the engine's own. 255 is -1 taken modulo 256.
    Process engine({"/bin/sh", "-c", "cd '" + (dir / "bin").string() + "' && exec " RADADO_ENGINE_BIN});
    EXPECT_EQ(engine.wait(5s), 255);
    EXPECT_NE(engine.output().find("  ERR: fail to load default fab config at '../cfg/fab.cfg'\n"), std::string::npos)
        << engine.output();
    fs::remove_all(dir);
}

TEST(EngineStartup, DefaultConfigIsReadFromTheSiblingCfgFolder) {
    fs::path dir = scratchDir("default");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "cfg");
    fs::copy_file(RADADO_SOURCE_DIR "/cfg/fab.cfg", dir / "cfg" / "fab.cfg");
    Process engine({"/bin/sh", "-c", "cd '" + (dir / "bin").string() + "' && exec " RADADO_ENGINE_BIN});
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    // The engine reports resolved paths, so the expectation canonicalises the scratch folder too.
    EXPECT_NE(engine.output().find("  DBG: fab config at " + (fs::canonical(dir) / "cfg" / "fab.cfg").string()),
              std::string::npos);
    EXPECT_NE(engine.output().find("  log to " + (fs::canonical(dir) / "logs").string()), std::string::npos);
    fs::remove_all(dir);
}

TEST(EngineStartup, UnreadableExplicitConfigServesWithDefaults) {
    Process engine = startEngine({"/nonexistent/fab.cfg"});
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    std::string console = engine.output();
    EXPECT_NE(console.find("  ERR: fail to open /nonexistent/fab.cfg\n"), std::string::npos) << console;
    EXPECT_NE(console.find("  ERR: fail to load default fab config at '/nonexistent/fab.cfg'\n"), std::string::npos);
    EXPECT_NE(console.find("  DBG: openObvserve=5 rangeA=[10000.00, 10000.00] rangeB=[10000.00, 10000.00] codeAmend=0\n"),
              std::string::npos);

    Ui ui;
    EXPECT_EQ(ui.ask("S1 version"), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
    // The defaults only keep the engine up for `reload`: tests refuse at once.
    EXPECT_EQ(ui.ask("S1 measure rssiA 5180"), (Replies{"S1 ACK", "S1 ERR 配置文件载入失败!"}));
    EXPECT_EQ(ui.ask("S1 start aging"), (Replies{"S1 ACK", "S1 ERR 配置文件载入失败!"}));
    EXPECT_EQ(ui.ask("S1 check generator"), (Replies{"S1 ACK", "S1 ERR 未配置信号发生器地址"}));
    EXPECT_EQ(ui.ask("S1 reload"), (Replies{"S1 ACK", "S1 ERR 载入 /nonexistent/fab.cfg 失败"}));
}

TEST(EngineStartup, SecondEngineOnThePortEndsWithStatusMinus101) {
    Process first = startEngine();
    ASSERT_TRUE(waitUntilServing(first)) << first.output();
    Process second = startEngine();
    // The first engine holds the port, so binding fails. 155 is -101 modulo 256.
    EXPECT_EQ(second.wait(5s), 155);
    EXPECT_NE(second.output().find("  ERR: fail to bind service socket"), std::string::npos) << second.output();

    Ui ui;
    EXPECT_EQ(ui.ask("S1 version"), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
}

// Each test gets its own copy of the sample config in a folder named after the test. The engine
// sits in an optional so TearDown can stop it before that folder is removed.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        config = dir / "fab.cfg";
        fs::copy_file(RADADO_SOURCE_DIR "/cfg/fab.cfg", config);
        engine.emplace(startEngine({config.string()}));
        ASSERT_TRUE(waitUntilServing(*engine)) << engine->output();
    }
    void TearDown() override {
        engine.reset();
        fs::remove_all(dir);
    }

    fs::path dir;
    fs::path config;
    std::optional<Process> engine;
    Ui ui;
};

TEST_F(EngineTest, AnswersTheOperatorCommands) {
    EXPECT_EQ(ui.ask("S1 version"), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
    // "?" is answered with OK alone, without an ACK.
    EXPECT_EQ(ui.ask("S1 ?"), (Replies{"S1 OK "}));
    // A tag without a command is refused without the tag, so the reply starts with a space.
    EXPECT_EQ(ui.ask("S1"), (Replies{" ERR UI指令不完整"}));
    // An unknown command gets a NAK and no ACK.
    EXPECT_EQ(ui.ask("S1 calibrate"), (Replies{"S1 NAK unknown command 'calibrate'"}));
    EXPECT_EQ(ui.ask("S1 interrupt"), (Replies{"S1 ACK", "S1 OK 当前没有要中断的任务!"}));

    Replies help = ui.ask("S1 help");
    ASSERT_EQ(help.size(), 2u);
    EXPECT_EQ(help[0], "S1 ACK");
    EXPECT_EQ(help[1].rfind("S1 OK \nversion - get version of this rad adodev\n", 0), 0u);
    EXPECT_EQ(countLines(help[1]), 50u);

    Replies measure = ui.ask("S1 help measure rssiA");
    EXPECT_EQ(measure, (Replies{"S1 ACK", "S1 OK \nmeasure rssiA - 测试A路的射频RSSI\n  参数: <频率>\n  返回: <R值>\n"}));

    Replies page = ui.ask("S1 getprop 4");
    ASSERT_EQ(page.size(), 2u);
    // A page longer than 1024 bytes still arrives as a single datagram.
    EXPECT_GT(page[1].size(), 1024u);
    EXPECT_EQ(countLines(page[1]), 31u);

    Replies usage = ui.ask("S1 getsn");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(countLines(usage[1]), 15u);
    EXPECT_EQ(ui.ask("S1 getprop 6"), (Replies{"S1 ACK", "S1 ERR getprop属性页参数错误，只支持 1 到 5"}));
}

TEST_F(EngineTest, ReloadKeepsTheOldSettingsWhenTheFileBreaks) {
    EXPECT_EQ(ui.ask("S1 reload"), (Replies{"S1 ACK", "S1 OK 配置文件已载入"}));
    std::string good;
    {
        std::ifstream in(config);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Cutting the file in half makes it unparsable. The failure names the canonical path, and
    // restoring the text makes it load again.
    std::ofstream(config) << good.substr(0, good.size() / 2);
    std::string path = fs::canonical(config).string();
    EXPECT_EQ(ui.ask("S1 reload"), (Replies{"S1 ACK", "S1 ERR 载入 " + path + " 失败"}));
    std::ofstream(config) << good;
    EXPECT_EQ(ui.ask("S1 reload"), (Replies{"S1 ACK", "S1 OK 配置文件已载入"}));
}

TEST_F(EngineTest, BadDatagramsNeverStopTheService) {
    // NUL bytes, bare whitespace, a 65507-byte datagram (the largest IPv4 UDP payload), printf
    // conversions, an overlong word and 200 repeated words.
    std::vector<std::string> junk = {
        std::string(1, '\0'),
        std::string("\0\0\0S1 version", 13),
        "   \n\r\n  ",
        std::string(65000, ' '),
        std::string(65507, 'x'),
        "%s%s%s%n %n%n%x %99999999d",
        "S1 help " + std::string(5000, 'h'),
    };
    std::string manyWords;
    for (int i = 0; i < 200; ++i) manyWords += "S1 help ";
    junk.push_back(manyWords);
    // The fixed seed makes every run send the same bytes. Every 20th datagram (i = 0, 20, ...,
    // 180, so ten of them) may be up to 65506 bytes long; the others stay under 300.
    std::mt19937 random(6062);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(static_cast<std::size_t>(random() % (i % 20 == 0 ? 65507 : 300)), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        junk.push_back(bytes);
    }
    for (const std::string& datagram : junk) ui.send(datagram);
    // Waits for 300 ms of silence so replies to the junk are consumed before the checks; whatever
    // came back is discarded.
    ui.ask("drain ?", 300ms);

    EXPECT_TRUE(engine->running());
    EXPECT_EQ(ui.ask("S1 version"), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
    // The tag is echoed verbatim, so format specifiers in it are never interpreted.
    EXPECT_EQ(ui.ask("%s%n version"), (Replies{"%s%n ACK", "%s%n OK 46.42v6e7r"}));
}

}  // namespace
