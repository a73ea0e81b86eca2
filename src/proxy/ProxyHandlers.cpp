/*
 * Turns one UI request line into a reply or a started task. handleRequest splits the line into
 * words, with the session first and the command second. It answers a poll, interrupt or status
 * itself and refuses any other command while a runner is current. Otherwise it looks the command
 * up in a fixed table, sends ACK when the row asks for it and calls the row's handler. A handler
 * that starts a task sets server->curRunner; the dispatcher then records the sender as the task's
 * peer and keeps the typed words for the results log.
 */
#include "proxy/ProxyHandlers.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "app/app_version.h"
#include "device/DeviceReset.h"
#include "device/UmpClient.h"
#include "proxy/CheckCommands.h"
#include "proxy/DeviceAdmin.h"
#include "proxy/IdentityCommands.h"
#include "proxy/MeasureCommands.h"
#include "proxy/PropertyCommands.h"
#include "proxy/ProxyHelp.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "proxy/RegisterCommands.h"
#include "proxy/StartCommands.h"
#include "proxy/StatusCommands.h"
#include "proxy/SwitchCommands.h"
#include "proxy/TestCommands.h"
#include "proxy/UpgradeCommands.h"
#include "util/ConsoleTexts.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

// Blank, line feed and carriage return split words, while a tab stays inside a word, so a trailing
// CR LF yields no empty word.
constexpr std::string_view kRequestDelimiters = " \n\r";
// A poll is recognised before the session is stored, so a poll leaves server->session cleared.
constexpr std::string_view kPollWord = "?";
constexpr std::string_view kInterruptWord = "interrupt";

void handleVersion(ProxyServer* server, char**, int) { reportUiOk(server, getAppVersion()); }

// The path is copied into a local buffer first, so the name handed to the loader and shown in the
// failure message does not point into the config being reloaded. configState records the outcome
// either way.
void handleReload(ProxyServer* server, char**, int) {
    FixedText<256> path;
    path.assign(server->config->path.view());
    if (loadFabConfig(server->config, path.c_str())) {
        server->configState = CONFIG_RELOADED;
        reportUiOk(server, "配置文件已载入");
        return;
    }
    server->configState = CONFIG_RELOAD_FAILED;
    FixedText<512> message;
    message.format("载入 %s 失败", path.c_str());
    reportUiError(server, message.c_str());
}

// Without a ready target the ERR follows the ACK and no runner starts. Setting curRunner is what
// makes handleRequest treat the request as a started task.
void handlePrepare(ProxyServer* server, char**, int) {
    UmpClient* target = requireReadyTarget(server, "target device not ready");
    if (target == nullptr) return;
    std::printf("%ld: start task Prepare ...\n", static_cast<long>(currentMSecsSinceEpoch()));
    startPrepareRunner(&server->prepareRunner, server->session.c_str(), target);
    server->curRunner = &server->prepareRunner.runner;
}

// Started with or without a target: the runner answers ERR without one.
void handleReboot(ProxyServer* server, char**, int) {
    startRebootRunner(&server->rebootRunner, server->session.c_str(), readyTarget(server));
    server->curRunner = &server->rebootRunner.runner;
}

// clean, cleardevicesn and led start without a target: their tasks answer
// ERR without one.
void handleClean(ProxyServer* server, char**, int) {
    startCleanRunner(&server->cleanRunner, server->session.c_str(), readyTarget(server));
    server->curRunner = &server->cleanRunner.runner;
}

void handleClearDeviceSn(ProxyServer* server, char**, int) {
    startClearDeviceRunner(&server->clearDeviceRunner, server->session.c_str(), readyTarget(server));
    server->curRunner = &server->clearDeviceRunner.runner;
}

// Requests of five or more words are refused. words[2], when present, is the only argument passed:
// "s1 led" passes "" and "s1 led on" passes "on".
void handleLed(ProxyServer* server, char** words, int count) {
    if (count >= 5) {
        reportUiError(server, "wrong usage");
        return;
    }
    startLedRunner(&server->ledRunner, server->session.c_str(), readyTarget(server), count >= 3 ? words[2] : "");
    server->curRunner = &server->ledRunner.runner;
}

// reset <interface> <serial>: nothing follows the ACK.
void handleReset(ProxyServer* server, char** words, int count) {
    // Both the interface and the serial are needed: "s1 reset eth0" has three words and gets ERR
    // after its ACK.
    if (count < 4) {
        reportUiError(server, "恢复出厂设置指令缺少参数： <网卡名> <系列号>!");
        return;
    }
    // A device that resets restarts: the target's session follows by itself.
    if (requestDeviceReset(words[2], words[3]) && server->umpManager.target != nullptr) {
        // The session restarts only when the reset request succeeded and a target exists. No
        // runner starts, so no task peer is kept and the client may send another command at once.
        restartClientSession(server->umpManager.target, kDeviceRestartTicks);
    }
}

// One dispatch row: the exact command word, whether the dispatcher sends ACK before the handler
// runs, and the handler. Rows with ack false (ta1 to ta3) leave every reply to their handler.
struct UiCommand {
    const char* word;
    bool ack;
    UiCommandHandler handler;
};

// Exact, case-sensitive command words. "?", `interrupt` and `status` are
// served before the busy rule and are not listed here.
constexpr UiCommand kUiCommands[] = {
    {"reload", true, handleReload},
    {"cpuid", true, handleCpuid},
    {"prepare", true, handlePrepare},
    {"getsn", true, handleGetSn},
    {"getcfg", true, handleGetSn},
    {"version", true, handleVersion},
    {"record", true, handleRecord},
    {"help", true, handleHelp},
    {"getprop", true, handleGetProp},
    {"setprop", true, handleSetProp},
    {"add", true, handleAdd},
    {"check", true, handleCheck},
    {"measure", true, handleMeasure},
    {"start", true, handleStart},
    {"stop", true, handleStop},
    {"test", true, handleTest},
    {"register", true, handleRegister},
    {"clean", true, handleClean},
    {"cleardevicesn", true, handleClearDeviceSn},
    {"load", true, handleLoad},
    {"save", true, handleSave},
    {"upgrade", true, handleUpgrade},
    {"ta1", false, handleAnalyzerSelfTest},
    {"ta2", false, handleAnalyzerSelfTest},
    {"ta3", false, handleAnalyzerSelfTest},
    {"led", true, handleLed},
    {"reboot", true, handleReboot},
    {"reset", true, handleReset},
    {"gpio", true, handleGpio},
    {"extopen", true, handleExtopen},
    {"channel", true, handleChannel},
    {"bypass", true, handleBypass},
    {"logbaud", true, handleLogbaud},
    {"mcureboot", true, handleMcureboot},
};

// Built at compile time from the three words served before the busy rule, then every table word in
// table order, so the array's size follows the table's.
constexpr auto kUiCommandWords = [] {
    std::array<std::string_view, 3 + std::size(kUiCommands)> words{kPollWord, kInterruptWord, kStatusWord};
    for (std::size_t i = 0; i < std::size(kUiCommands); ++i) words[3 + i] = kUiCommands[i].word;
    return words;
}();

// Linear search with exact comparison; getsn and getcfg are separate rows that share one handler.
const UiCommand* findUiCommand(std::string_view word) {
    for (const UiCommand& command : kUiCommands) {
        if (word == command.word) return &command;
    }
    return nullptr;
}

// Only the client that started a task takes what it left: any other sender
// of the same session word gets the answer of a session with nothing pending.
void answerPoll(ProxyServer* server, const char* sessionWord) {
    FixedText<64> session;
    session.assign(sessionWord);
    // A matching deposit is sent once and then cleared, so a second poll gets the plain "<session>
    // OK " answer.
    if (isDepositForSender(server, session.view())) {
        sendUiResponse(server, server->depositReply.view());
        clearProxyDeposit(server);
        return;
    }
    server->replyBuf.format("%s OK ", session.c_str());
    sendUiResponse(server, server->replyBuf.view());
}

// For the results log: the words as they came, joined by single blanks.
void keepTypedCommand(Runner* runner, std::span<char* const> words) {
    // Example: the words "measure" and "rssiA" give "measure rssiA". The session is not included
    // because the caller's span starts at the command word.
    runner->typedCommand.clear();
    for (const char* word : words) {
        if (!runner->typedCommand.empty()) runner->typedCommand.append(" ");
        runner->typedCommand.append(word);
    }
}

// The interrupting client gets ACK and then OK, while the task's starter gets the task's own final
// reply through interruptCurrentTask. runner is read before that call because the call releases
// curRunner; the runner record is a member of server and stays, so its session still names the
// task in the message.
void handleInterrupt(ProxyServer* server) {
    sendUiAck(server);
    Runner* runner = server->curRunner;
    if (runner == nullptr) {
        reportUiOk(server, "当前没有要中断的任务!");
        return;
    }
    interruptCurrentTask(server);
    FixedText<128> message;
    message.format("任务 %s 已被中断", runner->session.c_str());
    reportUiOk(server, message.c_str());
}

}  // namespace

std::span<const std::string_view> uiCommandWords() { return kUiCommandWords; }

void handleRequest(ProxyServer* server, char* line) {
    char* words[kUiMaxWords];
    int count = splitArgs(line, kRequestDelimiters, words);
    // An empty line, or one of delimiters only, gets no answer at all.
    if (count == 0) return;

    // Cleared before any reply, so an incomplete request or a poll does not echo the previous
    // request's session in its reply.
    server->session.clear();
    server->command.clear();
    if (count == 1) {
        reportUiError(server, "UI指令不完整");
        return;
    }
    if (words[1] == kPollWord) {
        answerPoll(server, words[0]);
        return;
    }

    server->session.assign(words[0]);
    server->command.assign(words[1]);
    printUiRequest(server->session.c_str(), server->command.c_str());
    server->replyBuf.clear();

    if (server->command == kInterruptWord) {
        handleInterrupt(server);
        return;
    }
    if (server->command == kStatusWord) {
        handleStatus(server);
        return;
    }
    // Busy rule: while a task is current, every other command gets ERR naming the running task's
    // session. This check comes before the table lookup, so even an unknown word gets this ERR
    // rather than NAK.
    if (server->curRunner != nullptr) {
        FixedText<128> message;
        message.format("指令 %s 尚未结束", server->curRunner->session.c_str());
        reportUiError(server, message.c_str());
        return;
    }

    const UiCommand* command = findUiCommand(words[1]);
    if (command == nullptr) {
        printUnknownCommand(server->command.c_str());
        reportUiNak(server);
        return;
    }
    // The ACK goes out before the handler runs, so it reaches the client ahead of any reply the
    // handler sends.
    if (command->ack) sendUiAck(server);
    command->handler(server, words, count);
    // curRunner was null before the handler because of the busy rule, so a non-null value here
    // means this request started a task.
    if (server->curRunner != nullptr) {
        rememberTaskPeer(server);
        keepTypedCommand(server->curRunner, std::span<char* const>(words + 1, static_cast<std::size_t>(count - 1)));
    }
}

// On success nothing is sent; on failure the ERR has already gone out, built in replyBuf, when 0
// is returned.
int parseIntArg(ProxyServer* server, const char* label, const char* text, int* out) {
    if (readLeadingInt(text, *out)) return 1;
    FixedText<256> message;
    message.format("非法%s '%s'", label, text);
    reportUiError(server, message.c_str());
    return 0;
}
