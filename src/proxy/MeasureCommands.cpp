#include "proxy/MeasureCommands.h"

#include <cstdio>
#include <cstring>

#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

void startCurrentTask(ProxyServer* server, Runner* runner) { server->curRunner = runner; }

bool isInstrumentCheck(const char* word) {
    for (const char* name : {"generator", "analyzer", "acpower", "peak", "read"}) {
        if (std::strcmp(word, name) == 0) return true;
    }
    return false;
}

}  // namespace

void handleCheckRequest(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "check指令缺少目标!");
        return;
    }
    const char* what = words[2];
    if (std::strcmp(what, "target") == 0) {
        std::printf("%ld: start task Search ...\n", static_cast<long>(currentMSecsSinceEpoch()));
        startSearchRunner(&server->searchRunner, server->session.c_str());
        startCurrentTask(server, &server->searchRunner.runner);
        return;
    }
    if (isInstrumentCheck(what)) {
        // No instrument driver in this build: the form is not known.
        reportUiNak(server);
        return;
    }
    FixedText<128> message;
    message.format("未知设备'%s'!", what);
    reportUiError(server, message.c_str());
}
