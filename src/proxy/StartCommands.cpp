/*
 * Handles `start` and `stop`. handleStart refuses when the settings are not the station's own,
 * needs at least three words and a ready target, and then looks up a row by subcommand word and
 * kind word. Each starter validates its section of FabConfig, starts its runner inside the server
 * and makes it curRunner. An unmatched start goes to refuseStart, which tells a missing kind from
 * an unknown one. Stop checks neither the settings nor the kind, and both of its words start the
 * radio-off runner.
 */
#include "proxy/StartCommands.h"

#include <cstring>

#include "config/FabConfig.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

namespace {

// The word after the subcommand, for example "freqBias" in "start tone freqBias".
constexpr int kKindWord = kSubcommandWord + 1;

// The kind word is passed on to the runner along with the validated tone settings.
void startTone(ProxyServer* server, char** words, UmpClient* target, const ToneCtrl* settings,
               const char* invalidSettings) {
    if (!isValidToneCtrl(settings)) {
        reportUiError(server, invalidSettings);
        return;
    }
    startTxToneRunner(&server->txToneRunner, server->session.c_str(), target, words[kKindWord], settings);
    server->curRunner = &server->txToneRunner.runner;
}

void startToneFreqBias(ProxyServer* server, char** words, int, UmpClient* target) {
    startTone(server, words, target, &server->config->freqBias, "非法频偏测试配置");
}

void startTonePhaseNoise(ProxyServer* server, char** words, int, UmpClient* target) {
    startTone(server, words, target, &server->config->phaseNoise, "非法相噪测试配置");
}

// Flatness also needs a TX line loss defined at the configured frequency; that loss goes to the
// runner.
void startSpectrumFlatness(ProxyServer* server, char** words, int, UmpClient* target) {
    FabConfig* config = server->config;
    if (!isValidSpectrumCtrl(&config->flatness)) {
        reportUiError(server, "非法平坦度测试配置");
        return;
    }
    float loss = 0;
    if (!lookupTxLoss(config, config->flatness.freq, &loss)) {
        reportUiError(server, "未定义指定频率的TX线损!");
        return;
    }
    startTxSpectrumRunner(&server->txSpectrumRunner, server->session.c_str(), target, words[kKindWord],
                          &config->flatness, loss);
    server->curRunner = &server->txSpectrumRunner.runner;
}

void startAging(ProxyServer* server, char**, int, UmpClient* target) {
    FabConfig* config = server->config;
    if (!isValidAgingCtrl(&config->aging)) {
        reportUiError(server, "非法老化测试配置");
        return;
    }
    startAgingRunner(&server->agingRunner, server->session.c_str(), target, &config->aging);
    server->curRunner = &server->agingRunner.runner;
}

// The two tone rows share a word and differ only by kind; aging takes no kind word.
constexpr Subcommand kStartSubcommands[] = {
    {"tone", "freqBias", startToneFreqBias, {helpLine("start tone freqBias - 发送射频单音用于频偏测试\n")}},
    {"tone", "phaseNoise", startTonePhaseNoise, {helpLine("start tone phaseNoise - 发送射频单音用于相噪测试\n")}},
    // name kept: see docs/naming.md
    {"spectrum", "flatness", startSpectrumFlatness, {helpLine("start spectrum flatness - 发送射频频谱用于平台度测试\n")}},
    {"aging", nullptr, startAging, {helpLine("start aging - 发送射频频谱用于老化测试\n")}},
};

// How start refuses a sub-word whose kind is missing or unknown.
struct KindRefusal {
    const char* word;
    const char* missing;
    const char* unknown;
};

constexpr KindRefusal kKindRefusals[] = {
    {"tone", "start tone缺少单音测试类型!", "未知单音测试类型"},
    {"spectrum", "start spectrum缺少频谱测试类型!", "未知频谱测试类型"},
};

// For example "start tone" with no kind gets the missing-kind refusal, "start tone foo" gets the
// unknown-kind refusal, and "start xyz" gets the general one.
void refuseStart(ProxyServer* server, const char* word, int count) {
    for (const KindRefusal& refusal : kKindRefusals) {
        if (std::strcmp(word, refusal.word) == 0) {
            reportUiError(server, count > kKindWord ? refusal.unknown : refusal.missing);
            return;
        }
    }
    reportUiError(server, "start指令指定了未知功能!");
}

// Serves both stop words alike. handleStop does not check the settings, so the radio can be
// stopped even when the settings refuse tests.
void stopRadio(ProxyServer* server, char**, int, UmpClient* target) {
    startRadioOffRunner(&server->radioOffRunner, server->session.c_str(), target);
    server->curRunner = &server->radioOffRunner.runner;
}

constexpr Subcommand kStopSubcommands[] = {
    {"tone", nullptr, stopRadio, {helpLine("stop tone     - 停止发送射频单音\n")}},
    {"spectrum", nullptr, stopRadio, {helpLine("stop spectrum - 停止发送射频频谱\n")}},
};

}  // namespace

std::span<const Subcommand> startSubcommands() { return kStartSubcommands; }

std::span<const Subcommand> stopSubcommands() { return kStopSubcommands; }

void handleStart(ProxyServer* server, char** words, int count) {
    // Settings are checked first, before word count or target, so no test starts on settings that
    // are not the station's own.
    if (settingsRefuseTests(server->configState)) {
        reportUiError(server, "配置文件载入失败!");
        return;
    }
    if (count < 3) {
        reportUiError(server, "start指令参数不全!");
        return;
    }
    // A null target ends the command here with no further reply from this function.
    UmpClient* target = requireReadyTarget(server);
    if (target == nullptr) return;
    const char* word = words[kSubcommandWord];
    // No kind word gives a null kind, which matches only rows without a kind, such as aging.
    const char* kind = count > kKindWord ? words[kKindWord] : nullptr;
    if (const Subcommand* row = findSubcommand(kStartSubcommands, word, kind)) {
        row->function(server, words, count, target);
        return;
    }
    refuseStart(server, word, count);
}

void handleStop(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "stop指令未指定功能!");
        return;
    }
    // Stop passes the shared kTargetNotReady refusal where register uses its own.
    runSubcommand(server, kStopSubcommands, words, count, "stop指令指定了未知功能!", kTargetNotReady);
}
