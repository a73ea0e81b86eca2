/*
 * Turns the IO test, RF switch and MCU reboot commands into fac_sip parameter texts and starts
 * them on the ready target. Each handler first calls requireReadyTarget and returns on nullptr. It
 * then checks its words in order and replies with an error naming the first bad one. Only a fully
 * valid request starts a task.
 */
#include "proxy/SwitchCommands.h"

#include <cstdio>
#include <cstring>

#include "proxy/IdentityCommands.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

// Accepts a word in either of two spellings, used so that single letters such as A and a are both
// accepted.
bool is(const char* word, const char* upper, const char* lower) {
    return std::strcmp(word, upper) == 0 || std::strcmp(word, lower) == 0;
}

}  // namespace

void handleGpio(ProxyServer* server, char**, int) {
    if (UmpClient* target = requireReadyTarget(server)) startFacSipTask(server, target, "type=\"2\" start=\"1\"");
}

void handleExtopen(ProxyServer* server, char** words, int count) {
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    // words[2] is the first argument after the command word, so a count below 3 means no argument
    // was given.
    if (count < 3) {
        reportUiError(server, "extopen指令缺少参数: tx/rx");
    } else if (std::strcmp(words[2], "tx") == 0) {
        startFacSipTask(server, target, "type=\"3\" trx=\"tx\"");
    } else if (std::strcmp(words[2], "rx") == 0) {
        startFacSipTask(server, target, "type=\"3\" trx=\"rx\"");
    } else {
        reportUiError(server, "extopen参数错误，只支持 tx 或 rx");
    }
}

void handleChannel(ProxyServer* server, char** words, int count) {
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    if (count < 3) {
        reportUiError(server, "channel指令缺少参数: A/B");
    } else if (is(words[2], "A", "a")) {
        startFacSipTask(server, target, "type=\"3\" path=\"a\"");
    } else if (is(words[2], "B", "b")) {
        startFacSipTask(server, target, "type=\"3\" path=\"b\"");
    } else {
        reportUiError(server, "channel参数错误，只支持 A 或 B");
    }
}

void handleBypass(ProxyServer* server, char** words, int count) {
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    // Three arguments are needed, at words[2] to words[4]: path, band and on/off.
    if (count < 5) {
        reportUiError(server, "bypass指令缺少参数: <A/B> <2/5> <0/1>");
        return;
    }
    const char* path = is(words[2], "A", "a") ? "a" : is(words[2], "B", "b") ? "b" : nullptr;
    if (path == nullptr) {
        reportUiError(server, "bypass路径参数错误，只支持 A 或 B");
        return;
    }
    // The operator writes 2 for the 2.4 band. For example, "bypass A 2 1" produces type="3"
    // path="a" band="2.4" bypass="1".
    const char* band = std::strcmp(words[3], "2") == 0 ? "2.4" : std::strcmp(words[3], "5") == 0 ? "5" : nullptr;
    if (band == nullptr) {
        reportUiError(server, "bypass频段参数错误，只支持 2 或 5");
        return;
    }
    // words[4] is copied into the request as given, so only the exact texts 0 and 1 are let
    // through.
    if (std::strcmp(words[4], "0") != 0 && std::strcmp(words[4], "1") != 0) {
        reportUiError(server, "bypass控制参数错误，只支持 0 或 1");
        return;
    }
    FixedText<128> text;
    text.format("type=\"3\" path=\"%s\" band=\"%s\" bypass=\"%s\"", path, band, words[4]);
    startFacSipTask(server, target, text.c_str());
}

void handleMcureboot(ProxyServer* server, char**, int) {
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    // Logs the wall-clock milliseconds at which the reboot request is sent.
    std::printf("%ld: start mcureboot command\n", static_cast<long>(currentMSecsSinceEpoch()));
    startFacSipTask(server, target, "type=\"20\"");
    // The device answers, then restarts with a new key: the session follows
    // by itself. The request and its answer travel in the clear.
    restartClientSession(target, kDeviceRestartTicks);
}
