#include "proxy/DeviceAdmin.h"

#include <arpa/inet.h>

#include <cstdio>

#include "device/UmpManager.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "proxy/Reachability.h"

namespace {

constexpr int kMaxPingLossPercent = 50;

bool parseIpv4(const char* text, in_addr* address) { return inet_pton(AF_INET, text, address) == 1; }

}  // namespace

void handleAddRequest(ProxyServer* server, char** words, int count) {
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
    switch (measurePingLoss(words[2], &loss, &lossText)) {
        case PING_NOT_STARTED:
            std::printf("Failed to run command\n");
            return;
        case PING_MEASURED:
            std::printf("ping loss rate : %s\n", lossText.c_str());
            if (loss > kMaxPingLossPercent) {
                reportUiError(server, "add fail");
                return;
            }
            break;
        case PING_NO_SUMMARY:
            break;
    }
    addTarget(server, words[2]);
}

void addTarget(ProxyServer* server, const char* text) {
    in_addr address{};
    if (!parseIpv4(text, &address) || !addUmpTarget(&server->umpManager, address.s_addr)) {
        reportUiError(server, "bad ip address");
        return;
    }
    reportUiOk(server, text);
}
