/*
 * Handles `register`: handleRegister requires a subcommand word, then runSubcommand picks a row of
 * kRegisterSubcommands and calls its handler with the ready target device. Most handlers build a
 * "test fac_sip type=N …" text and pass it to startFacSipTask. Model and device instead send a
 * text with the type and serial as quoted values. The board serial starts a runner of its own
 * after checks against the global serials g_boardsn and g_devicesn and the configured
 * registrationKey, and makes that runner curRunner.
 */
#include "proxy/RegisterCommands.h"

#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "proxy/IdentityCommands.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

// Passed to runSubcommand as the refusal used when no target device is ready.
constexpr const char* kRegisterNoTarget = "目标设备未就绪";

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// The ERR reply is sent here, so a caller that gets false only has to return.
bool checkSerial(ProxyServer* server, const char* sn) {
    if (isUpperCaseSerial(sn)) return true;
    reportUiError(server, "有小写字母");
    return false;
}

// The serial number in words[3], checked; nullptr after the ERR reply.
const char* readSerial(ProxyServer* server, char** words, int count) {
    // Fewer than four words means the serial is missing.
    if (count < 4) {
        // The model's refusal names the board. Texts kept: see docs/naming.md.
        const char* refusal = "in-complete device registration command!";
        if (std::strcmp(words[kSubcommandWord], "model") == 0) refusal = "in-complete board registration command!";
        reportUiError(server, refusal);
        return nullptr;
    }
    return checkSerial(server, words[3]) ? words[3] : nullptr;
}

// Checks run in a fixed order: serial case, length, the same board serial already registered, a
// different board serial, an existing device serial, a missing key. Only after all of them does
// the board runner start.
void registerBoard(ProxyServer* server, char** words, int count, UmpClient* target) {
    const char* sn = readSerial(server, words, count);
    if (sn == nullptr) return;
    char model[128];
    // The model text is whatever extractSubstring picks from the serial with '-' and 2; it goes to
    // the runner with the serial.
    extractSubstring(sn, "-", 2, model);
    if (std::strlen(sn) > kBoardRecordField) {
        reportUiError(server, "board序列号超过32个字符");
        return;
    }
    // Registering the serial already held answers OK without starting a task, so a repeated
    // command is harmless.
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
    // Setting curRunner is what lets the service loop follow this task to its final reply.
    startBoardRegRunner(&server->boardRegRunner, server->session.c_str(), target, model, sn);
    server->curRunner = &server->boardRegRunner.runner;
}

// For serial "ABC-1", model (type 5) sends type="5" sn="ABC-1"; device does the same with type 8.
void registerSerial(ProxyServer* server, char** words, int count, UmpClient* target, int type) {
    const char* sn = readSerial(server, words, count);
    if (sn == nullptr) return;
    FacSipText text;
    text.format("type=\"%d\" sn=\"%s\"", type, sn);
    startFacSipTask(server, target, text.c_str());
}

void registerModel(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerSerial(server, words, count, target, 5);
}

void registerDevice(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerSerial(server, words, count, target, 8);
}

// Registers that take no values: the device fills them in itself.
void registerPlain(ProxyServer* server, UmpClient* target, const char* title, int type) {
    std::printf("%ld: start task %s.....\n", nowMs(), title);
    FacSipText text;
    text.format("test fac_sip type=%d", type);
    startFacSipTask(server, target, text.c_str());
}

void registerNodeId(ProxyServer* server, char**, int, UmpClient* target) {
    registerPlain(server, target, "Register NodeID", 10);
}

void registerSecret(ProxyServer* server, char**, int, UmpClient* target) {
    registerPlain(server, target, "Register Secret Key", 11);
}

void registerBrFreq(ProxyServer* server, char**, int, UmpClient* target) {
    registerPlain(server, target, "Register BR Frequency", 12);
}

void registerFramework(ProxyServer* server, char**, int, UmpClient* target) {
    registerPlain(server, target, "Register Framework", 13);
}

void registerFirmwareId(ProxyServer* server, char**, int, UmpClient* target) {
    registerPlain(server, target, "Register Firmware ID (id=32)", 19);
}

// register common <role> [<frame_id> <use_lna> <power_delta>]
void registerCommon(ProxyServer* server, char** words, int count, UmpClient* target) {
    // Needs at least the role. With four to six words the fixed-parameter form is used and any
    // words after the role are ignored.
    if (count < 4) {
        reportUiError(server,
                      "参数不足! 用法:\n  register common <role> (固定参数模式)\n"
                      "  register common <role> <frame_id> <use_lna> <power_delta> (完整参数模式)");
        return;
    }
    long long role = -1;
    // The role must read as a whole integer that is 0 or 1; anything else is refused before a
    // request is built.
    if (!readWholeInt(words[3], role) || (role != 0 && role != 1)) {
        reportUiError(server, "角色参数必须是0或1! (0=主节点, 1=子节点)");
        return;
    }
    FacSipText text;
    // With all four values, type 24 carries the words exactly as typed, the role included.
    // Otherwise type 18 carries the parsed role.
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
    startFacSipTask(server, target, text.c_str());
}

// The values go into the request as typed: the request refuses a word that
// is not a number or does not fit its field.
void registerFrame(ProxyServer* server, char** words, int count, UmpClient* target, int type, const char* name) {
    // All four values are required. The usage reply names the subcommand word as typed (csframe,
    // dlframe or ulframe).
    if (count < 7) {
        FixedText<256> usage;
        usage.format("参数不足! 用法: register %s <bw> <power> <mcs> <start_freq>", words[kSubcommandWord]);
        reportUiError(server, usage.c_str());
        return;
    }
    std::printf("%ld: start task Register %s (bw=%s, power=%s, mcs=%s, start_freq=%s).....\n", nowMs(), name,
                words[3], words[4], words[5], words[6]);
    FacSipText text;
    text.format("test fac_sip type=%d %s %s %s %s", type, words[3], words[4], words[5], words[6]);
    startFacSipTask(server, target, text.c_str());
}

// The three frame registers differ only in type (21, 22, 23) and the name on the console line.
void registerCsFrame(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerFrame(server, words, count, target, 21, "CS Frame");
}

void registerDlFrame(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerFrame(server, words, count, target, 22, "DL Frame");
}

void registerUlFrame(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerFrame(server, words, count, target, 23, "UL Frame");
}

// The adaptive registers: the plain type, or the extended one when all its
// values are given.
void registerFreqAdap(ProxyServer* server, char** words, int count, UmpClient* target) {
    FacSipText text;
    // With all three values, type 25 carries them as typed. With four or five words the plain type
    // 14 is sent and the extra words are dropped.
    if (count >= 6) {
        std::printf("%ld: start task Register Freq Adaptive Extended (enable=%s, per_th=%s, cpec_th=%s).....\n",
                    nowMs(), words[3], words[4], words[5]);
        text.format("test fac_sip type=%d %s %s %s", 25, words[3], words[4], words[5]);
    } else {
        std::printf("%ld: start task Register Frequency Adaptive.....\n", nowMs());
        text.format("test fac_sip type=%d", 14);
    }
    startFacSipTask(server, target, text.c_str());
}

// The power and rate registers: two values for the extended type.
void registerTwoValueAdaptive(ProxyServer* server, char** words, int count, UmpClient* target, const char* name,
                              const char* firstKey, const char* secondKey, int plainType, int extendedType) {
    FacSipText text;
    // Both values are needed for the extended form, for example poweradap with two values sends
    // type 26 and rateadap sends type 27. Otherwise the plain type (15 or 16) is sent.
    if (count >= 5) {
        std::printf("%ld: start task Register %s Adaptive Extended (%s=%s, %s=%s).....\n", nowMs(), name, firstKey,
                    words[3], secondKey, words[4]);
        text.format("test fac_sip type=%d %s %s", extendedType, words[3], words[4]);
    } else {
        std::printf("%ld: start task Register %s Adaptive.....\n", nowMs(), name);
        text.format("test fac_sip type=%d", plainType);
    }
    startFacSipTask(server, target, text.c_str());
}

void registerPowerAdap(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerTwoValueAdaptive(server, words, count, target, "Power", "pow_adap", "max_pow_adap", 15, 26);
}

void registerRateAdap(ProxyServer* server, char** words, int count, UmpClient* target) {
    registerTwoValueAdaptive(server, words, count, target, "Rate", "enable", "min_rate", 16, 27);
}

// The word "frame" selects registerFramework, a plain register, while csframe, dlframe and ulframe
// go to registerFrame. No row has a second word, and the last five rows give no help line.
constexpr Subcommand kRegisterSubcommands[] = {
    {"board", nullptr, registerBoard, {helpLine("register board <板卡系列号> - 注册板卡系列号\n")}},
    {"model", nullptr, registerModel, {helpLine("register model <模块系列号> - 注册模块系列号\n")}},
    {"device", nullptr, registerDevice, {helpLine("register device <整机系列号> - 注册整机系列号\n")}},
    {"nodeid", nullptr, registerNodeId, {helpLine("register nodeid - 注册节点ID\n")}},
    {"secret", nullptr, registerSecret, {helpLine("register secret - 注册设备密钥\n")}},
    {"brfreq", nullptr, registerBrFreq, {helpLine("register brfreq - 注册BR频率列表\n")}},
    {"frame", nullptr, registerFramework, {helpLine("register frame - 注册框架信息\n")}},
    {"freqadap", nullptr, registerFreqAdap, {helpLine("register freqadap - 注册频率自适应参数\n")}},
    {"poweradap", nullptr, registerPowerAdap, {helpLine("register poweradap - 注册功率自适应参数\n")}},
    {"rateadap", nullptr, registerRateAdap, {helpLine("register rateadap - 注册码率自适应参数\n")}},
    {"firmwareid", nullptr, registerFirmwareId, {}},
    {"csframe", nullptr, registerCsFrame, {}},
    {"dlframe", nullptr, registerDlFrame, {}},
    {"ulframe", nullptr, registerUlFrame, {}},
    {"common", nullptr, registerCommon, {}},
};

}  // namespace

std::span<const Subcommand> registerSubcommands() { return kRegisterSubcommands; }

// Only the first three characters are looked at: "AB-x9" passes. A shorter serial fails at its
// terminator, which stops the loop before any read past it.
bool isUpperCaseSerial(const char* sn) {
    for (int i = 0; i < 3; ++i) {
        char c = sn[i];
        if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

// With fewer than three words there is no subcommand word to look up.
void handleRegister(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "未指定注册内容!");
        return;
    }
    runSubcommand(server, kRegisterSubcommands, words, count, "未知注册对象!", kRegisterNoTarget);
}
