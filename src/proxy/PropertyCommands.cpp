/*
 * Answers getprop and setprop. getprop with no page, or with one page, is answered locally from
 * the PropertyPages listings inside the OK reply. With a page and a tag it starts a read on the
 * ready target, except that page 3 tag 1 goes through the factory test service runner and is
 * answered in property form. setprop needs exactly four words and starts the set runner.
 */
#include "proxy/PropertyCommands.h"

#include <cstdio>
#include <cstring>

#include "proxy/IdentityCommands.h"
#include "proxy/PropertyPages.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// Every listing reply starts with the session and OK before its lines are appended.
void startListing(ProxyServer* server) { server->listingBuf.format("%s OK \n", server->session.c_str()); }

void sendListing(ProxyServer* server) { sendUiResponse(server, server->listingBuf.view()); }

// Answered in the property form: page 3, tag 1, length and the text in hex.
// Without a target the task ends with an ERR reply and nothing is sent.
void startFirmwareVersionProperty(ProxyServer* server) {
    // Unlike readProperty, no target check comes before the start.
    startFacSipTask(server, readyTarget(server), "type=\"9\"");
    FacSipTestRunner* runner = &server->facSipTestRunner;
    runner->hexAnswer = 1;
    runner->page = 3;
    runner->tag = 1;
}

void readProperty(ProxyServer* server, const char* pageText, const char* tagText) {
    UmpClient* client = requireReadyTarget(server, kQueryNoTarget);
    if (client == nullptr) return;
    std::printf("%ld: start task GetProp...\n", nowMs());
    startGetPropRunner(&server->getPropRunner, server->session.c_str(), client, pageText, tagText);
    server->curRunner = &server->getPropRunner.runner;
}

}  // namespace

void handleGetProp(ProxyServer* server, char** words, int count) {
    if (count == 2) {
        startListing(server);
        appendPropertyPageList(&server->listingBuf);
        sendListing(server);
    } else if (count == 3) {
        startListing(server);
        // The OK header is written before the page is validated, and for a refused page the buffer
        // is never sent.
        if (appendPropertyPage(&server->listingBuf, words[2])) {
            sendListing(server);
        } else {
            reportUiError(server, "getprop属性页参数错误，只支持 1 到 5");
        }
    } else if (count == 4 && std::strcmp(words[2], "3") == 0 && std::strcmp(words[3], "1") == 0) {
        startFirmwareVersionProperty(server);
    } else if (count == 4) {
        readProperty(server, words[2], words[3]);
    } else {
        reportUiError(server, "getprop指令参数过多! 用法: getprop [<page> [<tag>]]");
    }
}

void handleSetProp(ProxyServer* server, char** words, int count) {
    if (count < 6) {
        reportUiError(server, "setprop指令参数不足! 用法: setprop <page> <tag> <len> <data>");
        return;
    }
    if (count > 6) {
        reportUiError(server, "setprop指令参数过多! 用法: setprop <page> <tag> <len> <data>");
        return;
    }
    UmpClient* client = requireReadyTarget(server, kQueryNoTarget);
    if (client == nullptr) return;
    std::printf("%ld: start task SetProp.....\n", nowMs());
    // The data word (words[5]) is passed before the length word (words[4]), the reverse of their
    // order in the command.
    startSetPropRunner(&server->setPropRunner, server->session.c_str(), client, words[2], words[3], words[5],
                       words[4]);
    server->curRunner = &server->setPropRunner.runner;
}
