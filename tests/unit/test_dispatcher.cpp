/*
 * Drives the proxy's command dispatcher through ProxyFixture: a test sends a request line or a raw
 * datagram, then reads back the reply lines the server sent and compares them with the expected
 * ACK, OK, NAK or ERR forms. Replies are read in the order they were sent, so a request that is
 * acknowledged and then answered yields two lines in that order. Some tests also check server
 * state afterwards, such as curRunner, configState and the target's sequence number. One test
 * ticks the server timer by hand so that a started task runs its first step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ProxyFixture.h"

namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

class DispatcherTest : public ProxyFixture {};

TEST_F(DispatcherTest, AnswersTheBasicForms) {
    // Each case pairs one input with the complete, ordered list of replies it must produce; an
    // empty list means no answer at all, as for the empty datagram. A single word is taken as the
    // session with no command, and a doubled space makes the command word empty.
    struct Case {
        std::string line;
        Replies replies;
    } cases[] = {
        {"S1 version", {"S1 ACK", "S1 OK 46.42v6e7r"}},
        {"S1 version extra words", {"S1 ACK", "S1 OK 46.42v6e7r"}},
        {"S1 ?", {"S1 OK "}},
        {"S1 VERSION", {"S1 NAK unknown command 'VERSION'"}},
        {"S1 frobnicate", {"S1 NAK unknown command 'frobnicate'"}},
        {"lonely", {" ERR UI指令不完整"}},
        {" \n", {" NAK unknown command ''"}},
        {"S1  version", {"S1 NAK unknown command ''"}},
        {"S1 version\r\n", {"S1 ACK", "S1 OK 46.42v6e7r"}},
        {"", {}},
        {"S1 interrupt", {"S1 ACK", "S1 OK 当前没有要中断的任务!"}},
        {"%s%n%x %n%s", {"%s%n%x NAK unknown command '%n%s'"}},
    };
    // Before any request is sent, nothing may be queued; a leftover reply from fixture setup would
    // otherwise be blamed on the first case.
    for (const Case& c : cases) EXPECT_EQ(replies(), Replies{}) << "stale reply before " << c.line;
    for (const Case& c : cases) {
        request(c.line);
        EXPECT_EQ(replies(), c.replies) << '"' << c.line << '"';
    }
}

// An acknowledged request always ends: a malformed one with one ERR.
TEST_F(DispatcherTest, MalformedPropertyRequestsEndWithErr) {
    // Each line is acknowledged first and only then fails its argument checks: too many words,
    // page 7 outside 1 to 5, or too few or too many setprop words.
    const std::pair<const char*, const char*> cases[] = {
        {"S1 getprop 1 2 3", "S1 ERR getprop指令参数过多! 用法: getprop [<page> [<tag>]]"},
        {"S1 getprop 3 1 x y z", "S1 ERR getprop指令参数过多! 用法: getprop [<page> [<tag>]]"},
        {"S1 getprop 7", "S1 ERR getprop属性页参数错误，只支持 1 到 5"},
        {"S1 setprop", "S1 ERR setprop指令参数不足! 用法: setprop <page> <tag> <len> <data>"},
        {"S1 setprop 2 4 2", "S1 ERR setprop指令参数不足! 用法: setprop <page> <tag> <len> <data>"},
        {"S1 setprop 2 4 2 300 9", "S1 ERR setprop指令参数过多! 用法: setprop <page> <tag> <len> <data>"},
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(replyAfterAck(line), answer) << line;
        // A malformed request must leave no runner started.
        EXPECT_EQ(server->curRunner, nullptr) << line;
    }
}

// A device that is added but whose session is not set up yet (handshake,
// login, serial reads) is not a target: commands refuse it at once and
// nothing goes to it.
TEST_F(DispatcherTest, ATargetNotYetIdentifiedIsRefused) {
    QuietConsole console;
    const std::pair<const char*, const char*> cases[] = {
        {"S1 prepare", "S1 ERR target device not ready"},
        {"S1 getsn device", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 cpuid", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 getprop 1 5", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 setprop 2 4 2 300", "S1 ERR 目标设备未就绪或未登陆!"},
        {"S1 register model ABC-1", "S1 ERR 目标设备未就绪"},
        {"S1 logbaud 9600", "S1 ERR 待测设备未就绪"},
        {"S1 upgrade app md5 http://x/app", "S1 ERR 待测设备未就绪"},
        {"S1 upgrade rom md5 http://x/rom", "S1 ERR 待测设备未就绪"},
        {"S1 load rssi /tmp/x", "S1 ERR 待测设备未就绪"},
        {"S1 save /tmp/x", "S1 ERR 待测设备未就绪"},
        {"S1 gpio", "S1 ERR 待测设备未就绪"},
        {"S1 bypass A 2 1", "S1 ERR 待测设备未就绪"},
        {"S1 mcureboot", "S1 ERR 待测设备未就绪"},
        {"S1 test port", "S1 ERR 待测设备未就绪"},
        {"S1 test fac_sip type=9", "S1 ERR 待测设备未就绪"},
        {"S1 measure rssiA 5180", "S1 ERR 待测设备未就绪"},
        {"S1 start aging", "S1 ERR 待测设备未就绪"},
        {"S1 stop tone", "S1 ERR 待测设备未就绪"},
        // Started tasks that end on their first tick.
        {"S1 clean", "S1 ERR target device not ready"},
        {"S1 cleardevicesn", "S1 ERR target device not ready"},
        {"S1 led 3", "S1 ERR target device not ready"},
        {"S1 reboot", "S1 ERR target device not ready"},
        {"S1 getprop 3 1", "S1 ERR target device not ready"},
    };
    // Every listed status short of a finished session must refuse all cases in the same way.
    for (int32_t status : {UCS_INIT, UCS_LOGGED_IN, UCS_IDENTING, UCS_AUTH_FAIL}) {
        addTarget(status);
        for (const auto& [line, answer] : cases) {
            request(line);
            EXPECT_EQ(reply(), "S1 ACK") << line;
            // Commands in the last group start a runner instead of answering at once; one timer
            // tick lets its first step find the target not ready and answer ERR.
            if (server->curRunner != nullptr) proxyServerOnTimer(server.get());
            EXPECT_EQ(reply(), answer) << line << " status " << status;
            // A further read must find nothing, so each refused command answers exactly once.
            EXPECT_EQ(reply(20), "<none>") << line;
            EXPECT_EQ(server->curRunner, nullptr) << line;
        }
        // The target's sequence number is unchanged, so no packet went to the device during any
        // case.
        EXPECT_EQ(server->umpManager.target->seq, kFirstClientSeq) << "status " << status;
    }
}

TEST_F(DispatcherTest, LongWordsAreCutTo63Characters) {
    // Both words are 100 characters long; each is echoed cut to its first 63.
    std::string session(100, 's');
    std::string command(100, 'c');
    request(session + " " + command);
    EXPECT_EQ(reply(), std::string(63, 's') + " NAK unknown command '" + std::string(63, 'c') + "'");
}

TEST_F(DispatcherTest, DatagramsAreReadUpTo6143BytesAndStopAtANulByte) {
    // 7003 bytes are more than one read takes, yet the command word is still cut to 63 characters
    // in the reply.
    std::string big = "S1 " + std::string(7000, 'x');
    deliver(big);
    EXPECT_EQ(reply(), "S1 NAK unknown command '" + std::string(63, 'x') + "'");

    // A leading NUL ends the datagram at zero bytes, so no reply comes back; a NUL after the
    // command hides the trailing junk.
    deliver(std::string("\0S1 version", 11));
    EXPECT_EQ(replies(), Replies{});
    deliver(std::string("S1 version\0junk", 15));
    EXPECT_EQ(replies(), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
}

TEST_F(DispatcherTest, ParseIntArgReadsALeadingNumberOrRefuses) {
    server->session.assign("S1");
    int value = 0;
    // The leading digits of "5180MHz" are stored and nothing is sent; for "high" the result is 0
    // and the ERR names the label and echoes the text.
    EXPECT_EQ(parseIntArg(server.get(), "TX频率", "5180MHz", &value), 1);
    EXPECT_EQ(value, 5180);
    EXPECT_EQ(replies(), Replies{});
    EXPECT_EQ(parseIntArg(server.get(), "TX功率", "high", &value), 0);
    EXPECT_EQ(reply(), "S1 ERR 非法TX功率 'high'");
}

TEST_F(DispatcherTest, ReloadReportsTheOutcomeAndKeepsGoodSettings) {
    // A per-process copy of the sample lets the test overwrite it with broken JSON without
    // touching the original.
    fs::path dir = fs::temp_directory_path() / ("reload-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "fab.cfg";
    fs::copy_file(RADADO_TEST_SAMPLE_CONFIG, file, fs::copy_options::overwrite_existing);
    ASSERT_EQ(loadFabConfig(&config, file.c_str()), 1);

    request("S1 reload");
    EXPECT_EQ(replies(), (Replies{"S1 ACK", "S1 OK 配置文件已载入"}));
    EXPECT_EQ(server->configState, CONFIG_RELOADED);

    // The truncated file fails to load: the ERR names its canonical path, and generatorIP keeps
    // the value from the good load.
    std::ofstream(file) << "{\n broken";
    testing::internal::CaptureStdout();
    request("S1 reload");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(replies(), (Replies{"S1 ACK", "S1 ERR 载入 " + fs::canonical(file).string() + " 失败"}));
    // The console says why, as `radadodev --check` would.
    EXPECT_NE(console.find(": JSON syntax error at line 2, column "), std::string::npos) << console;
    EXPECT_EQ(server->configState, CONFIG_RELOAD_FAILED);
    EXPECT_EQ(config.generatorIP.view(), "127.0.0.20");
    fs::remove_all(dir);
}

TEST_F(DispatcherTest, RandomDatagramsNeverCrashOrHang) {
    // The fixed seed makes the 300 datagrams the same on every run. Every tenth datagram may be up
    // to 65000 bytes and the others stay under 200. Every third uses only spaces, line ends, 'a',
    // 'b' and '?' so that it splits into words.
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 65000);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(static_cast<std::size_t>(i % 10 == 0 ? length(random) : length(random) % 200), '\0');
        for (char& c : bytes) c = static_cast<char>(i % 3 == 0 ? " \n\rab?"[byte(random) % 6] : byte(random));
        deliver(bytes);
        replies(1);
    }
    std::string manyWords;
    // 500 repeats of "S1 " still read as session S1 with the unknown command "S1"; the extra words
    // are ignored.
    for (int i = 0; i < 500; ++i) manyWords += "S1 ";
    deliver(manyWords);
    EXPECT_EQ(reply(), "S1 NAK unknown command 'S1'");
}

}  // namespace
