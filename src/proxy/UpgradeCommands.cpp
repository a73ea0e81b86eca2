/*
 * Dispatches the upgrade command. ram and rom become fac_sip texts carrying the URL and MD5. mcu
 * and app check the lengths, then start the upgrade runner with a kind number and make it the
 * current runner. handleUpgrade requires the md5 and url words before dispatch, so every row can
 * read words[3] and words[4].
 */
#include "proxy/UpgradeCommands.h"

#include <cstring>

#include "proxy/IdentityCommands.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

namespace {

// Word positions in the request: session, command, sub-word, then md5, url and an optional
// version.
constexpr int kMd5Word = 3;
constexpr int kUrlWord = 4;
constexpr int kVersionWord = 5;

constexpr std::size_t kUpgradeMd5Max = 32;
constexpr std::size_t kUpgradeUrlMax = 127;

void upgradeRam(ProxyServer* server, char** words, int, UmpClient* target) {
    FacSipText text;
    text.format("type=\"1\" url=\"%s\" md5=\"%s\"", words[kUrlWord], words[kMd5Word]);
    startFacSipTask(server, target, text.c_str());
}

void upgradeRom(ProxyServer* server, char** words, int count, UmpClient* target) {
    FacSipText text;
    // A version is added only when given and not empty. For example, "rom <md5> <url> v1" has
    // count 6 and gains ver="v1"; with no sixth word, the text carries only URL and MD5, as for
    // ram.
    if (count > kVersionWord && words[kVersionWord][0] != '\0') {
        text.format("type=\"4\" url=\"%s\" md5=\"%s\" ver=\"%s\"", words[kUrlWord], words[kMd5Word],
                    words[kVersionWord]);
    } else {
        text.format("type=\"4\" url=\"%s\" md5=\"%s\"", words[kUrlWord], words[kMd5Word]);
    }
    startFacSipTask(server, target, text.c_str());
}

// The device's upgrade record holds a 32-character MD5 and a URL of at most
// 127: a longer one would be cut and fetch the wrong image.
void upgradeByDevice(ProxyServer* server, char** words, UmpClient* target, int kind) {
    const char* md5 = words[kMd5Word];
    const char* url = words[kUrlWord];
    // Lengths equal to the limits pass. A 32-character MD5 is accepted and a 33-character one is
    // refused before the runner starts.
    if (std::strlen(md5) > kUpgradeMd5Max) {
        reportUiError(server, "upgrade指令的md5超过32个字符!");
        return;
    }
    if (std::strlen(url) > kUpgradeUrlMax) {
        reportUiError(server, "upgrade指令的url超过127个字符!");
        return;
    }
    startUpgradeRunner(&server->upgradeRunner, server->session.c_str(), target, kind, md5, url);
    server->curRunner = &server->upgradeRunner.runner;
}

void upgradeMcu(ProxyServer* server, char** words, int, UmpClient* target) {
    upgradeByDevice(server, words, target, 2);
}

void upgradeApp(ProxyServer* server, char** words, int, UmpClient* target) {
    upgradeByDevice(server, words, target, 3);
}

// ram appears under upgrade in the listing but has listedOnly set.
constexpr Subcommand kUpgradeSubcommands[] = {
    {"ram", nullptr, upgradeRam, {helpLine("upgrade ram <md5> <url> - 升级RAM固件(忽略版本)\n")}, true},
    {"rom", nullptr, upgradeRom, {helpLine("upgrade rom <md5> <url> [version] - 升级AP固件\n")}},
    {"mcu", nullptr, upgradeMcu, {helpLine("upgrade mcu <md5> <url> - 升级MCU固件\n")}},
    {"app", nullptr, upgradeApp, {helpLine("upgrade app <md5> <url> - 升级AP应用软件\n")}},
};

}  // namespace

std::span<const Subcommand> upgradeSubcommands() { return kUpgradeSubcommands; }

void handleUpgrade(ProxyServer* server, char** words, int count) {
    // Five words are needed: session, upgrade, target, md5 and url.
    if (count < 5) {
        reportUiError(server, "upgrade指令参数不足!");
        return;
    }
    runSubcommand(server, kUpgradeSubcommands, words, count, "upgrade指令指定了未知升级目标!", kTargetNotReady);
}
