/*
 * Starts the device identity queries. getsn/getcfg maps its word to a cmd number and builds a
 * factory test service request text, which startFacSipTask hands to the shared factory test
 * runner. cpuid and logbaud start their own runner or request in the same way. Every started task
 * becomes server->curRunner, the runner through which device replies reach it.
 */
#include "proxy/IdentityCommands.h"

#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "proxy/PropertyPages.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// Maps a getsn/getcfg word to the cmd number sent in the request.
struct GetSnCommand {
    const char* word;
    int cmd;
};

// Some words share a number: node and nodeid both send 12, and frame and ulframe both send 4. The
// search is linear, so the first matching word wins.
constexpr GetSnCommand kGetSnCommands[] = {
    {"model", 10},   {"device", 9},    {"nodeid", 12},    {"node", 12},     {"secret", 14},
    {"brfreq", 15},  {"frame", 4},     {"ulframe", 4},    {"dlframe", 3},   {"csframe", 2},
    {"freqadap", 5}, {"poweradap", 6}, {"rateadap", 7},   {"common", 8},    {"firmwareid", 16},
    {"mccfg", 21},
};

void sendGetSnUsage(ProxyServer* server) {
    // The reply starts with the session and OK, and the usage lines are then appended to the same
    // buffer.
    server->listingBuf.format("%s OK \n", server->session.c_str());
    appendGetSnUsage(&server->listingBuf);
    sendUiResponse(server, server->listingBuf.view());
}

}  // namespace

void startFacSipTask(ProxyServer* server, UmpClient* client, const char* text) {
    // The runner that was current before stops receiving device events, since they go to
    // curRunner.
    startFacSipTestRunner(&server->facSipTestRunner, server->session.c_str(), client, text);
    server->curRunner = &server->facSipTestRunner.runner;
}

void handleGetSn(ProxyServer* server, char** words, int count) {
    // A count of 2 means no word follows the command, so the usage is answered without needing a
    // target.
    if (count == 2) {
        sendGetSnUsage(server);
        return;
    }
    UmpClient* client = requireReadyTarget(server, kQueryNoTarget);
    if (client == nullptr) return;
    const char* what = words[2];
    for (const GetSnCommand& entry : kGetSnCommands) {
        if (std::strcmp(what, entry.word) == 0) {
            std::printf("%ld: start task GetSn...\n", nowMs());
            FacSipText text;
            // For example, "getsn model" builds type="6" cmd="10".
            text.format("type=\"6\" cmd=\"%d\"", entry.cmd);
            startFacSipTask(server, client, text.c_str());
            return;
        }
    }
    // An unknown word gets a refusal that lists every accepted word; the target check above has
    // already passed by this point.
    FixedText<512> message;
    message.format("未知参数 '%s'，支持的参数: model, device, node, nodeid, secret, brfreq, frame, ulframe, dlframe, "
                   "csframe, common, freqadap, poweradap, rateadap, firmwareid, mccfg",
                   what);
    reportUiError(server, message.c_str());
}

void handleCpuid(ProxyServer* server, char**, int) {
    UmpClient* client = requireReadyTarget(server, kQueryNoTarget);
    if (client == nullptr) return;
    std::printf("%ld: start task Cpuid...\n", nowMs());
    startCpuidRunner(&server->cpuidRunner, server->session.c_str(), client, "cpuid");
    server->curRunner = &server->cpuidRunner.runner;
}

void handleLogbaud(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "logbaud指令缺少波特率参数!");
        return;
    }
    // Target readiness is checked before the baud word, so a bad number sent without a target gets
    // the not-ready answer.
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    if (!isNumber(words[2])) {
        reportUiError(server, "波特率参数必须为数字");
        return;
    }
    std::printf("%ld: start logbaud command with baud rate %s\n", nowMs(), words[2]);
    FacSipText text;
    // The digits go into the request as typed: "logbaud 115200" gives type="17" baud="115200".
    text.format("type=\"17\" baud=\"%s\"", words[2]);
    startFacSipTask(server, target, text.c_str());
}
