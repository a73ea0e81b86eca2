/*
 * Parses the measure sub-commands and starts the matching RF runner. handleMeasure refuses when
 * the settings failed to load; otherwise runSubcommand picks a row of kMeasureFunctions by its
 * word and calls that row's handler with the ready target. Each handler reads its numeric words,
 * looks up the RX or TX line loss and the DBC limits for them in the FabConfig, checks the
 * relevant test configuration and starts its runner. startCurrentTask then makes that runner the
 * one device events are routed to, and any failed step answers an ERR and starts nothing.
 */
#include "proxy/MeasureCommands.h"

#include <cstdio>
#include <cstring>

#include "config/FabConfig.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

// This only records the runner; the runner was already started by its own start function.
void startCurrentTask(ProxyServer* server, Runner* runner) { server->curRunner = runner; }

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// The path is the last letter of the function word: "rssiA" gives 'A' and "senseB" gives 'B'. Any
// other ending, or an empty word, gives 'B'.
char pathOf(const char* function) {
    std::size_t length = std::strlen(function);
    return length > 0 && function[length - 1] == 'A' ? 'A' : 'B';
}

void measureRssi(ProxyServer* server, char** words, int count, UmpClient* target) {
    // Words 3 onward are the function's arguments, so a count of 4 is the least that carries a
    // frequency.
    if (count < 4) {
        reportUiError(server, "in-sufficient rssi measure settings!");  // name kept: see docs/naming.md
        return;
    }
    const FabConfig* config = server->config;
    int frequency = 0;
    // When parseIntArg returns false the command ends here, and this function sends no further
    // ERR.
    if (!parseIntArg(server, "RX频率", words[3], &frequency)) return;
    int loss = 0;
    // The loss is looked up before the RSSI configuration is checked, so a missing loss is
    // reported first.
    if (!lookupRxLoss(config, frequency, &loss)) {
        reportUiError(server, "未定义指定频率的RX线损!");
        return;
    }
    if (!isValidRssiConfig(&config->rssi)) {
        reportUiError(server, "rssi测试配置错误!");
        return;
    }
    char path = pathOf(words[2]);
    // From 5000 MHz up, the configured reference reading is the target; at 2400 MHz, for example,
    // the target is kLowBandExpectedRssi.
    int expect = frequency >= 5000 ? config->rssi.refRssi : kLowBandExpectedRssi;
    std::printf("%ld: start task Rssi%c ...\n", nowMs(), path);
    startRssiRunner(&server->rssiRunner, server->session.c_str(), target, path, frequency, config->rssi.initPower,
                    expect, static_cast<float>(loss));
    startCurrentTask(server, &server->rssiRunner.runner);
}

void measureSense(ProxyServer* server, char** words, int count, UmpClient* target) {
    if (count < 4) {
        reportUiError(server, "in-sufficient sensibility measure settings!");  // name kept: see docs/naming.md
        return;
    }
    const FabConfig* config = server->config;
    // Unlike rssi, the configuration is checked here before the frequency is read.
    if (!isValidSenseConfig(&config->sensitivity)) {
        reportUiError(server, "灵敏度测试配置错误!");
        return;
    }
    // Read as atoi reads it: a word that is not a number is frequency 0,
    // which then has no loss entry.
    int frequency = 0;
    if (!readLeadingInt(words[3], frequency)) frequency = 0;
    int loss = 0;
    if (!lookupRxLoss(config, frequency, &loss)) {
        reportUiError(server, "未定义指定频率的RX线损!");
        return;
    }
    char path = pathOf(words[2]);
    std::printf("%ld: start task Sense%c ...\n", nowMs(), path);
    // The expected value passed to the sense runner is 0.
    startSenseRunner(&server->senseRunner, server->session.c_str(), target, path, frequency,
                     config->sensitivity.initPower, 0, static_cast<float>(loss));
    startCurrentTask(server, &server->senseRunner.runner);
}

// The transmit loss and the DBC limits at the power, or the ERR of the
// first that is missing.
struct TxLimits {
    float loss;
    int minDbc;
    int maxDbc;
};

// Looks up the loss by frequency, then both DBC limits by power, and stops at the first missing
// entry. On false, the fields after that entry keep whatever they held before.
bool lookupTxLimits(ProxyServer* server, int frequency, int power, TxLimits* limits) {
    const FabConfig* config = server->config;
    if (!lookupTxLoss(config, frequency, &limits->loss)) {
        reportUiError(server, "未定义指定频率的TX线损!");
        return false;
    }
    if (!lookupMinDBC(config, power, &limits->minDbc)) {
        reportUiError(server, "未定义指定功率的最小DBC!");
        return false;
    }
    if (!lookupMaxDBC(config, power, &limits->maxDbc)) {
        reportUiError(server, "未定义指定功率的最大DBC!");
        return false;
    }
    return true;
}

// tssiA / tssiChPA: <frequency> <power>.
bool readTssiAWords(ProxyServer* server, char** words, int count, int* frequency, int* power, TxLimits* limits) {
    // Words 3 and 4 are needed, the frequency and the power.
    if (count < 5) {
        reportUiError(server, "缺少tssiA测试参数!");
        return false;
    }
    // The frequency is parsed first, so a bad frequency stops the read before the power is looked
    // at.
    if (!parseIntArg(server, "TX频率", words[3], frequency) || !parseIntArg(server, "TX功率", words[4], power))
        return false;
    if (!lookupTxLimits(server, *frequency, *power, limits)) return false;
    // The TSSI configuration is checked last, after all three table lookups have passed.
    if (!isValidTssiConfig(&server->config->tssi)) {
        reportUiError(server, "tssi测试配置错误!");
        return false;
    }
    return true;
}

// tssiB / tssiChPB: <frequency> <power> <maxGain> <initGain> <code> <gainA> <gainB>.
struct TssiBWords {
    int frequency, power, maxRf, initGain, refCode, aGain, bGain;
};

bool readTssiBWords(ProxyServer* server, char** words, int count, TssiBWords* b, TxLimits* limits) {
    // Seven values sit in words 3 to 9, so the count must be at least 10.
    if (count < 10) {
        reportUiError(server, "缺少tssiB测试参数!");
        return false;
    }
    // Each label names its value in parseIntArg's refusal, and the table order is the word order.
    const struct {
        const char* label;
        int* out;
    } fields[] = {
        {"TX频率", &b->frequency}, {"TX功率", &b->power}, {"最大增益", &b->maxRf}, {"初始增益", &b->initGain},
        {"参考code", &b->refCode}, {"增益A", &b->aGain},  {"增益B", &b->bGain},
    };
    int word = 3;
    for (const auto& field : fields) {
        // word runs from 3 to 9. The first bad value ends the read, and the fields after it stay
        // at the caller's zeros.
        if (!parseIntArg(server, field.label, words[word++], field.out)) return false;
    }
    // The limits are looked up only after every value has parsed.
    return lookupTxLimits(server, b->frequency, b->power, limits);
}

void measureTssiA(ProxyServer* server, char** words, int count, UmpClient* target) {
    int frequency = 0;
    int power = 0;
    TxLimits limits{};
    // readTssiAWords answers its own refusals, so a false return simply ends the command.
    if (!readTssiAWords(server, words, count, &frequency, &power, &limits)) return;
    std::printf("%ld: start task TssiA ...\n", nowMs());
    startTssiARunner(&server->tssiARunner, server->session.c_str(), target, frequency, power, limits.loss,
                     static_cast<float>(limits.minDbc), static_cast<float>(limits.maxDbc));
    startCurrentTask(server, &server->tssiARunner.runner);
}

void measureTssiB(ProxyServer* server, char** words, int count, UmpClient* target) {
    TssiBWords b{};
    TxLimits limits{};
    if (!readTssiBWords(server, words, count, &b, &limits)) return;
    std::printf("%ld: start task TssiB ...\n", nowMs());
    startTssiBRunner(&server->tssiBRunner, server->session.c_str(), target, b.frequency, b.power, b.maxRf, b.initGain,
                     b.refCode, b.aGain, b.bGain, limits.loss, static_cast<float>(limits.minDbc),
                     static_cast<float>(limits.maxDbc));
    startCurrentTask(server, &server->tssiBRunner.runner);
}

void measureTssiChPA(ProxyServer* server, char** words, int count, UmpClient* target) {
    int frequency = 0;
    int power = 0;
    TxLimits limits{};
    // One limit, the minimum DBC, for the run; the checks are tssiA's.
    if (!readTssiAWords(server, words, count, &frequency, &power, &limits)) return;
    std::printf("%ld: start task TssiA ...\n", nowMs());
    std::printf("freq = %d, power = %d, txLoss = %f, dbc = %d\n", frequency, power, static_cast<double>(limits.loss),
                limits.minDbc);
    // Only the minimum DBC reaches this runner; the maximum is still looked up and must exist for
    // the run to start.
    startTssiChPARunner(&server->tssiChPARunner, server->session.c_str(), target, frequency, power, limits.loss,
                        static_cast<float>(limits.minDbc));
    startCurrentTask(server, &server->tssiChPARunner.runner);
}

void measureTssiChPB(ProxyServer* server, char** words, int count, UmpClient* target) {
    TssiBWords b{};
    TxLimits limits{};
    if (!readTssiBWords(server, words, count, &b, &limits)) return;
    std::printf("%ld: start task TssiB ...\n", nowMs());
    // This takes the same words and lookups as tssiB, but only the minimum DBC is passed on.
    startTssiChPBRunner(&server->tssiChPBRunner, server->session.c_str(), target, b.frequency, b.power, b.maxRf,
                        b.initGain, b.refCode, b.aGain, b.bGain, limits.loss, static_cast<float>(limits.minDbc));
    startCurrentTask(server, &server->tssiChPBRunner.runner);
}

// Takes no words; the run is driven only by the phaseNoise block of the configuration.
void measurePhaseNoise(ProxyServer* server, char**, int, UmpClient* target) {
    if (!isValidToneCtrl(&server->config->phaseNoise)) {
        reportUiError(server, "非法相噪测试配置");
        return;
    }
    std::printf("%ld: start task phaseNoise ...\n", nowMs());
    startPhaseNoiseRunner(&server->phaseNoiseRunner, server->session.c_str(), target, &server->config->phaseNoise);
    startCurrentTask(server, &server->phaseNoiseRunner.runner);
}

// Lines shared by the help of several measure rows.
constexpr std::string_view kFrequencyParam = helpLine("  参数: <频率>\n");
// Each measure row's help is its own title line followed by one of these parameter lines and one
// of the result lines.
constexpr std::string_view kPowerParams = helpLine("  参数: <频率> <功率>\n");
constexpr std::string_view kGainParams = helpLine("  参数: <频率> <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n");
constexpr std::string_view kRssiResult = helpLine("  返回: <R值>\n");
constexpr std::string_view kSenseResult = helpLine("  返回: <灵敏度值>\n");
constexpr std::string_view kTssiResult = helpLine("  返回: <功率> <最大增益> <初始增益> <参考code> <增益A> <增益B>\n");

// Rows are matched by their word. rssiA/rssiB and senseA/senseB share a handler, which tells the
// two paths apart with pathOf. The phaseNoise row has no help lines.
constexpr Subcommand kMeasureFunctions[] = {
    {"rssiA", nullptr, measureRssi, {helpLine("measure rssiA - 测试A路的射频RSSI\n"), kFrequencyParam, kRssiResult}},
    {"rssiB", nullptr, measureRssi, {helpLine("measure rssiB - 测试B路的射频RSSI\n"), kFrequencyParam, kRssiResult}},
    {"senseA", nullptr, measureSense, {helpLine("measure senseA - 测试A路的射频灵敏度\n"), kFrequencyParam, kSenseResult}},
    {"senseB", nullptr, measureSense, {helpLine("measure senseB - 测试B路的射频灵敏度\n"), kFrequencyParam, kSenseResult}},
    {"tssiA", nullptr, measureTssiA, {helpLine("measure tssiA - 测试A路的射频TSSI\n"), kPowerParams, kTssiResult}},
    {"tssiB", nullptr, measureTssiB, {helpLine("measure tssiB - 测试B路的射频TSSI\n"), kGainParams, kTssiResult}},
    {"tssiChPA", nullptr, measureTssiChPA, {helpLine("measure tssiChPA - 测试A路的射频TSSI\n"), kPowerParams, kTssiResult}},
    {"tssiChPB", nullptr, measureTssiChPB, {helpLine("measure tssiChPB - 测试B路的射频TSSI\n"), kGainParams, kTssiResult}},
    {"phaseNoise", nullptr, measurePhaseNoise, {}},
};

}  // namespace

// Returns the same table that handleMeasure dispatches on.
std::span<const Subcommand> measureSubcommands() { return kMeasureFunctions; }

void handleMeasure(ProxyServer* server, char** words, int count) {
    // A failed settings load refuses every measure command, before the word count is even checked.
    if (settingsRefuseTests(server->configState)) {
        reportUiError(server, "配置文件载入失败!");
        return;
    }
    if (count < 3) {
        reportUiError(server, "测量指令缺少待测功能!");
        return;
    }
    // An unknown function word gets the given ERR text, and kTargetNotReady is the answer when no
    // target is ready.
    runSubcommand(server, kMeasureFunctions, words, count, "unknown measure function!", kTargetNotReady);
}

