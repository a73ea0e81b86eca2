/*
 * Handles the device administration commands. add checks that the word is an IPv4 address and that
 * it answers pings, and only then does addTarget install it. load and save hand a ready target to
 * their runner and make that runner the current task. Each refusal goes back through reportUiError
 * and ends the command there.
 */
#include "proxy/DeviceAdmin.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "device/UmpManager.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "proxy/Reachability.h"
#include "util/ConsoleTexts.h"

namespace {

// Highest ping loss, in percent, that pingRefusal is asked to accept before add refuses the
// address.
constexpr int kMaxPingLossPercent = 50;

// inet_pton returns 1 only for a complete dotted IPv4 text. It returns 0 for other text and -1 for
// an unknown family, and both count as false here.
bool parseIpv4(const char* text, in_addr* address) { return inet_pton(AF_INET, text, address) == 1; }

}  // namespace

void handleAdd(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "缺少设备IP地址");
        return;
    }
    // The word must be an address before anything runs with it.
    in_addr address{};
    if (!parseIpv4(words[2], &address)) {
        reportUiError(server, "bad ip address");
        return;
    }
    int loss = 0;
    FixedText<64> lossText{};
    // The probe runs on the word as typed; the parse above only keeps a non-address from reaching
    // it.
    PingOutcome outcome = probeReachability(words[2], &loss, &lossText);
    // These prints go to the console only; whether the address is refused is left to pingRefusal.
    if (outcome == PING_NOT_STARTED) std::printf("Failed to run command\n");
    if (outcome == PING_MEASURED) printPingLoss(lossText.c_str());
    // A null refusal means the outcome and the loss passed, and only then is the device added.
    if (const char* refusal = pingRefusal(outcome, loss, kMaxPingLossPercent)) {
        reportUiError(server, refusal);
        return;
    }
    addTarget(server, words[2]);
}

void addTarget(ProxyServer* server, const char* text) {
    // The new device's own serials are read at its identification.
    g_boardsn[0] = '\0';
    g_devicesn[0] = '\0';
    in_addr address{};
    if (!parseIpv4(text, &address) || !addUmpTarget(&server->umpManager, address.s_addr)) {
        reportUiError(server, "bad ip address");
        return;
    }
    reportUiOk(server, text);
}

void handleLoad(ProxyServer* server, char** words, int count) {
    if (count < 4) {
        reportUiError(server, "load!");
        return;
    }
    // The target check comes before the data word check, so an unknown word sent without a ready
    // target gets the not-ready answer.
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    if (std::strcmp(words[2], "rssi") != 0 && std::strcmp(words[2], "tssi_200m_2tx") != 0) {
        reportUiError(server, "load指令指定了未知数据!");
        return;
    }
    startLoadRunner(&server->loadRunner, server->session.c_str(), target, words[2], words[3]);
    // Device events for the task are routed to whichever runner curRunner points at.
    server->curRunner = &server->loadRunner.runner;
}

void handleSave(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "save指令参数不足!");
        return;
    }
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    startSaveRunner(&server->saveRunner, server->session.c_str(), target, words[2]);
    server->curRunner = &server->saveRunner.runner;
}
