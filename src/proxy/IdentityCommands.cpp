#include "proxy/IdentityCommands.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/UmpClient.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

// Room for the longest text a command builds (an upgrade URL); the runner
// refuses what does not fit its own field.
using FacSipText = FixedText<1024>;

constexpr std::size_t kUpgradeMd5Max = 32;
constexpr std::size_t kUpgradeUrlMax = 127;

constexpr const char* kRegisterNoTarget = "目标设备未就绪";
constexpr const char* kAdminNoTarget = "待测设备未就绪";
constexpr const char* kQueryNoTarget = "目标设备未就绪或未登陆!";

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

UmpClient* requireTarget(ProxyServer* server, const char* refusal) {
    UmpClient* target = readyTarget(server);
    if (target == nullptr) reportUiError(server, refusal);
    return target;
}

bool checkSerial(ProxyServer* server, const char* sn) {
    if (isUpperCaseSerial(sn)) return true;
    reportUiError(server, "有小写字母");
    return false;
}

void startFacSipFormatted(ProxyServer* server, UmpClient* client, const FacSipText& text) {
    startFacSipTask(server, client, text.c_str());
}

void registerBoard(ProxyServer* server, const char* sn, UmpClient* target) {
    char model[128];
    extractSubstring(sn, "-", 2, model);
    if (std::strlen(sn) > kBoardRecordField) {
        reportUiError(server, "board序列号超过32个字符");
        return;
    }
    if (std::strcmp(g_boardsn, sn) == 0) {
        reportUiOk(server, "注册成功");
        return;
    }
    if (g_boardsn[0] != '\0') {
        reportUiError(server, "该设备已注册");
        return;
    }
    if (g_devicesn[0] != '\0') {
        reportUiError(server, "存在devicesn,不允许注册");
        return;
    }
    if (server->config->registrationKey.empty()) {
        reportUiError(server, "fab.cfg未配置registrationKey，无法注册board");
        return;
    }
    startBoardRegRunner(&server->boardRegRunner, server->session.c_str(), target, model, sn);
    server->curRunner = &server->boardRegRunner.runner;
}

// register common <role> [<frame_id> <use_lna> <power_delta>]
void registerCommon(ProxyServer* server, char** words, int count, UmpClient* target) {
    if (count < 4) {
        reportUiError(server,
                      "参数不足! 用法:\n  register common <role> (固定参数模式)\n"
                      "  register common <role> <frame_id> <use_lna> <power_delta> (完整参数模式)");
        return;
    }
    long long role = -1;
    if (!readWholeInt(words[3], role) || (role != 0 && role != 1)) {
        reportUiError(server, "角色参数必须是0或1! (0=主节点, 1=子节点)");
        return;
    }
    FacSipText text;
    if (count >= 7) {
        std::printf("%ld: start task Register Common Param Extended (role=%s, frame_id=%s, use_lna=%s, "
                    "power_delta=%s).....\n",
                    nowMs(), words[3], words[4], words[5], words[6]);
        text.format("test fac_sip type=%d %s %s %s %s", 24, words[3], words[4], words[5], words[6]);
    } else {
        std::printf("%ld: start task Register Common Param (role=%lld:%s).....\n", nowMs(), role,
                    role == 0 ? "Master" : "Slave");
        text.format("test fac_sip type=%d role=%lld", 18, role);
    }
    startFacSipFormatted(server, target, text);
}

// The values go into the request as typed: the request refuses a word that
// is not a number or does not fit its field.
void registerFrame(ProxyServer* server, char** words, int count, UmpClient* target) {
    const char* object = words[2];
    if (count < 7) {
        FixedText<256> usage;
        usage.format("参数不足! 用法: register %s <bw> <power> <mcs> <start_freq>", object);
        reportUiError(server, usage.c_str());
        return;
    }
    int type = std::strcmp(object, "csframe") == 0 ? 21 : std::strcmp(object, "dlframe") == 0 ? 22 : 23;
    const char* name = type == 21 ? "CS Frame" : type == 22 ? "DL Frame" : "UL Frame";
    std::printf("%ld: start task Register %s (bw=%s, power=%s, mcs=%s, start_freq=%s).....\n", nowMs(), name,
                words[3], words[4], words[5], words[6]);
    FacSipText text;
    text.format("test fac_sip type=%d %s %s %s %s", type, words[3], words[4], words[5], words[6]);
    startFacSipFormatted(server, target, text);
}

// The adaptive registers: the plain type, or the extended one when all its
// values are given.
void registerAdaptive(ProxyServer* server, char** words, int count, UmpClient* target) {
    const char* object = words[2];
    FacSipText text;
    if (std::strcmp(object, "freqadap") == 0) {
        if (count >= 6) {
            std::printf("%ld: start task Register Freq Adaptive Extended (enable=%s, per_th=%s, cpec_th=%s).....\n",
                        nowMs(), words[3], words[4], words[5]);
            text.format("test fac_sip type=%d %s %s %s", 25, words[3], words[4], words[5]);
        } else {
            std::printf("%ld: start task Register Frequency Adaptive.....\n", nowMs());
            text.format("test fac_sip type=%d", 14);
        }
    } else if (std::strcmp(object, "poweradap") == 0) {
        if (count >= 5) {
            std::printf("%ld: start task Register Power Adaptive Extended (pow_adap=%s, max_pow_adap=%s).....\n",
                        nowMs(), words[3], words[4]);
            text.format("test fac_sip type=%d %s %s", 26, words[3], words[4]);
        } else {
            std::printf("%ld: start task Register Power Adaptive.....\n", nowMs());
            text.format("test fac_sip type=%d", 15);
        }
    } else {
        if (count >= 5) {
            std::printf("%ld: start task Register Rate Adaptive Extended (enable=%s, min_rate=%s).....\n", nowMs(),
                        words[3], words[4]);
            text.format("test fac_sip type=%d %s %s", 27, words[3], words[4]);
        } else {
            std::printf("%ld: start task Register Rate Adaptive.....\n", nowMs());
            text.format("test fac_sip type=%d", 16);
        }
    }
    startFacSipFormatted(server, target, text);
}

struct PlainRegister {
    const char* object;
    const char* title;
    int type;
};

constexpr PlainRegister kPlainRegisters[] = {
    {"nodeid", "Register NodeID", 10},
    {"secret", "Register Secret Key", 11},
    {"brfreq", "Register BR Frequency", 12},
    {"frame", "Register Framework", 13},
    {"firmwareid", "Register Firmware ID (id=32)", 19},
};

struct GetSnCommand {
    const char* word;
    int cmd;
};

constexpr GetSnCommand kGetSnCommands[] = {
    {"model", 10},   {"device", 9},    {"nodeid", 12},    {"node", 12},     {"secret", 14},
    {"brfreq", 15},  {"frame", 4},     {"ulframe", 4},    {"dlframe", 3},   {"csframe", 2},
    {"freqadap", 5}, {"poweradap", 6}, {"rateadap", 7},   {"common", 8},    {"firmwareid", 16},
    {"mccfg", 21},
};

}  // namespace

bool isUpperCaseSerial(const char* sn) {
    for (int i = 0; i < 3; ++i) {
        char c = sn[i];
        if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

void startFacSipTask(ProxyServer* server, UmpClient* client, const char* text) {
    startFacSipTestRunner(&server->facSipTestRunner, server->session.c_str(), client, text);
    server->curRunner = &server->facSipTestRunner.runner;
}

void handleRegisterRequest(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "未指定注册内容!");
        return;
    }
    UmpClient* target = requireTarget(server, kRegisterNoTarget);
    if (target == nullptr) return;
    const char* object = words[2];
    std::string_view word(object);

    if (word == "model" || word == "device" || word == "board") {
        if (count < 4) {
            reportUiError(server, word == "model" ? "in-complete board registration command!"
                                                  : "in-complete device registration command!");
            return;
        }
        const char* sn = words[3];
        if (!checkSerial(server, sn)) return;
        if (word == "board") {
            registerBoard(server, sn, target);
            return;
        }
        FacSipText text;
        text.format("type=\"%d\" sn=\"%s\"", word == "model" ? 5 : 8, sn);
        startFacSipFormatted(server, target, text);
        return;
    }
    for (const PlainRegister& plain : kPlainRegisters) {
        if (word == plain.object) {
            std::printf("%ld: start task %s.....\n", nowMs(), plain.title);
            FacSipText text;
            text.format("test fac_sip type=%d", plain.type);
            startFacSipFormatted(server, target, text);
            return;
        }
    }
    if (word == "freqadap" || word == "poweradap" || word == "rateadap") {
        registerAdaptive(server, words, count, target);
    } else if (word == "csframe" || word == "dlframe" || word == "ulframe") {
        registerFrame(server, words, count, target);
    } else if (word == "common") {
        registerCommon(server, words, count, target);
    } else {
        reportUiError(server, "未知注册对象!");
    }
}

void handleGetSnRequest(ProxyServer* server, const char*, UmpClient* client, const char* what) {
    if (client == nullptr) {
        reportUiError(server, kQueryNoTarget);
        return;
    }
    for (const GetSnCommand& entry : kGetSnCommands) {
        if (std::strcmp(what, entry.word) == 0) {
            std::printf("%ld: start task GetSn...\n", nowMs());
            FacSipText text;
            text.format("type=\"6\" cmd=\"%d\"", entry.cmd);
            startFacSipFormatted(server, client, text);
            return;
        }
    }
    FixedText<512> message;
    message.format("未知参数 '%s'，支持的参数: model, device, node, nodeid, secret, brfreq, frame, ulframe, dlframe, "
                   "csframe, common, freqadap, poweradap, rateadap, firmwareid, mccfg",
                   what);
    reportUiError(server, message.c_str());
}

void handleCpuidRequest(ProxyServer* server, const char* session, UmpClient* client, const char* word) {
    if (client == nullptr) {
        reportUiError(server, kQueryNoTarget);
        return;
    }
    std::printf("%ld: start task Cpuid...\n", nowMs());
    startCpuidRunner(&server->cpuidRunner, session, client, word);
    server->curRunner = &server->cpuidRunner.runner;
}

void handleGetPropRequest(ProxyServer* server, const char* session, UmpClient* client, const char* pageText,
                          const char* tagText) {
    if (client == nullptr) {
        reportUiError(server, kQueryNoTarget);
        return;
    }
    std::printf("%ld: start task GetProp...\n", nowMs());
    startGetPropRunner(&server->getPropRunner, session, client, pageText, tagText);
    server->curRunner = &server->getPropRunner.runner;
}

void handleSetPropRequest(ProxyServer* server, const char* session, UmpClient* client, const char* pageText,
                          const char* tagText, const char* dataText, const char* lenText) {
    if (client == nullptr) {
        reportUiError(server, kQueryNoTarget);
        return;
    }
    std::printf("%ld: start task SetProp.....\n", nowMs());
    startSetPropRunner(&server->setPropRunner, session, client, pageText, tagText, dataText, lenText);
    server->curRunner = &server->setPropRunner.runner;
}

void handleLogbaudRequest(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "logbaud指令缺少波特率参数!");
        return;
    }
    UmpClient* target = requireTarget(server, kAdminNoTarget);
    if (target == nullptr) return;
    if (!isNumber(words[2])) {
        reportUiError(server, "波特率参数必须为数字");
        return;
    }
    std::printf("%ld: start logbaud command with baud rate %s\n", nowMs(), words[2]);
    FacSipText text;
    text.format("type=\"17\" baud=\"%s\"", words[2]);
    startFacSipFormatted(server, target, text);
}

void handleUpgradeRequest(ProxyServer* server, char** words, int count) {
    if (count < 5) {
        reportUiError(server, "upgrade指令参数不足!");
        return;
    }
    UmpClient* target = requireTarget(server, kAdminNoTarget);
    if (target == nullptr) return;
    const char* md5 = words[3];
    const char* url = words[4];
    std::string_view kind(words[2]);
    FacSipText text;
    if (kind == "ram") {
        text.format("type=\"1\" url=\"%s\" md5=\"%s\"", url, md5);
    } else if (kind == "rom") {
        if (count > 5 && words[5][0] != '\0') {
            text.format("type=\"4\" url=\"%s\" md5=\"%s\" ver=\"%s\"", url, md5, words[5]);
        } else {
            text.format("type=\"4\" url=\"%s\" md5=\"%s\"", url, md5);
        }
    } else if (kind == "mcu" || kind == "app") {
        // The device's upgrade record holds a 32-character MD5 and a URL of
        // at most 127: a longer one would be cut and fetch the wrong image.
        if (std::strlen(md5) > kUpgradeMd5Max) {
            reportUiError(server, "upgrade指令的md5超过32个字符!");
            return;
        }
        if (std::strlen(url) > kUpgradeUrlMax) {
            reportUiError(server, "upgrade指令的url超过127个字符!");
            return;
        }
        startUpgradeRunner(&server->upgradeRunner, server->session.c_str(), target, kind == "mcu" ? 2 : 3, md5, url);
        server->curRunner = &server->upgradeRunner.runner;
        return;
    } else {
        reportUiError(server, "upgrade指令指定了未知升级目标!");
        return;
    }
    startFacSipFormatted(server, target, text);
}
