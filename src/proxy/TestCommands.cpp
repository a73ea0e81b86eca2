/*
 * Dispatches the test command's sub-words. fac_sip starts a factory test with the remaining words
 * as its parameters. port, button and mesh each start their runner and make it the server's
 * current runner, which the status command reports as busy.
 */
#include "proxy/TestCommands.h"

#include "proxy/IdentityCommands.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

namespace {

constexpr int kTestPortRounds = 10;

void testFacSip(ProxyServer* server, char** words, int count, UmpClient* target) {
    // words[3] is the first parameter after the sub-word. For example, "s test fac_sip a b" has
    // count 5 and yields the text "a b".
    if (count < 4) {
        reportUiError(server, "fac_sip测试指令未指定参数!");
        return;
    }
    // Joined with single blanks; a text beyond the test's field is
    // refused by the task, never cut.
    FixedText<kUiRequestMax + 1> text;
    text.assign(words[3]);
    for (int i = 4; i < count; ++i) {
        text.append(" ");
        text.append(words[i]);
    }
    startFacSipTask(server, target, text.c_str());
}

void testPort(ProxyServer* server, char**, int, UmpClient* target) {
    // The port runner is started for kTestPortRounds rounds before curRunner points at it.
    startTestPortRunner(&server->testPortRunner, server->session.c_str(), target, kTestPortRounds);
    server->curRunner = &server->testPortRunner.runner;
}

void testButton(ProxyServer* server, char**, int, UmpClient* target) {
    startButtonRunner(&server->buttonRunner, server->session.c_str(), target);
    server->curRunner = &server->buttonRunner.runner;
}

void testMesh(ProxyServer* server, char**, int, UmpClient* target) {
    startMeshRunner(&server->meshRunner, server->session.c_str(), target);
    server->curRunner = &server->meshRunner.runner;
}

// All rows have no kind, so findSubcommand with a nullptr kind matches them on the word alone.
// fac_sip's empty help keeps it out of the help listing.
constexpr Subcommand kTestSubcommands[] = {
    {"fac_sip", nullptr, testFacSip, {}},
    {"port", nullptr, testPort, {helpLine("test port - 测试设备内部数据端口,如sdio或usb\n")}},
    {"button", nullptr, testButton, {helpLine("test button - 测试设备外部按钮\n")}},
    {"mesh", nullptr, testMesh, {helpLine("test mesh - 测试设点对点无线组网\n")}},  // name kept: see docs/naming.md
};

}  // namespace

std::span<const Subcommand> testSubcommands() { return kTestSubcommands; }

void handleTest(ProxyServer* server, char** words, int count) {
    // Only the presence of a sub-word is checked here; each row checks its own arguments.
    if (count < 3) {
        reportUiError(server, "test指令未指定功能!");
        return;
    }
    runSubcommand(server, kTestSubcommands, words, count, "test指令指定了未知功能!", kTargetNotReady);
}
