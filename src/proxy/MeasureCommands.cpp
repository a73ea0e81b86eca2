#include "proxy/MeasureCommands.h"

#include <cstdio>
#include <cstring>

#include "config/FabConfig.h"
#include "instrument/SelfTest.h"
#include "proxy/IdentityCommands.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

void startCurrentTask(ProxyServer* server, Runner* runner) { server->curRunner = runner; }

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

constexpr int kTestPortRounds = 10;

char pathOf(const char* function) {
    std::size_t length = std::strlen(function);
    return length > 0 && function[length - 1] == 'A' ? 'A' : 'B';
}

// The current target, or an ERR reply when there is none.
UmpClient* requireTarget(ProxyServer* server) {
    UmpClient* target = readyTarget(server);
    if (target == nullptr) reportUiError(server, "待测设备未就绪");
    return target;
}

void measureRssi(ProxyServer* server, char** words, int count, UmpClient* target) {
    if (count < 4) {
        reportUiError(server, "in-sufficient rssi measure settings!");
        return;
    }
    const FabConfig* config = server->config;
    int frequency = 0;
    if (!parseIntArg(server, "RX频率", words[3], &frequency)) return;
    int loss = 0;
    if (!lookupRxLoss(config, frequency, &loss)) {
        reportUiError(server, "未定义指定频率的RX线损!");
        return;
    }
    if (!isValidRssiConfig(&config->rssi)) {
        reportUiError(server, "rssi测试配置错误!");
        return;
    }
    char path = pathOf(words[2]);
    int expect = frequency >= 5000 ? config->rssi.refRssi : kLowBandExpectedRssi;
    std::printf("%ld: start task Rssi%c ...\n", nowMs(), path);
    startRssiRunner(&server->rssiRunner, server->session.c_str(), target, path, frequency, config->rssi.initPower,
                    expect, static_cast<float>(loss));
    startCurrentTask(server, &server->rssiRunner.runner);
}

void measureSense(ProxyServer* server, char** words, int count, UmpClient* target) {
    if (count < 4) {
        reportUiError(server, "in-sufficient sensibility measure settings!");
        return;
    }
    const FabConfig* config = server->config;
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
    if (count < 5) {
        reportUiError(server, "缺少tssiA测试参数!");
        return false;
    }
    if (!parseIntArg(server, "TX频率", words[3], frequency) || !parseIntArg(server, "TX功率", words[4], power))
        return false;
    if (!lookupTxLimits(server, *frequency, *power, limits)) return false;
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
    if (count < 10) {
        reportUiError(server, "缺少tssiB测试参数!");
        return false;
    }
    const struct {
        const char* label;
        int* out;
    } fields[] = {
        {"TX频率", &b->frequency}, {"TX功率", &b->power}, {"最大增益", &b->maxRf}, {"初始增益", &b->initGain},
        {"参考code", &b->refCode}, {"增益A", &b->aGain},  {"增益B", &b->bGain},
    };
    int word = 3;
    for (const auto& field : fields) {
        if (!parseIntArg(server, field.label, words[word++], field.out)) return false;
    }
    return lookupTxLimits(server, b->frequency, b->power, limits);
}

void measureTssiA(ProxyServer* server, char** words, int count, UmpClient* target) {
    int frequency = 0;
    int power = 0;
    TxLimits limits{};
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
    startTssiChPARunner(&server->tssiChPARunner, server->session.c_str(), target, frequency, power, limits.loss,
                        static_cast<float>(limits.minDbc));
    startCurrentTask(server, &server->tssiChPARunner.runner);
}

void measureTssiChPB(ProxyServer* server, char** words, int count, UmpClient* target) {
    TssiBWords b{};
    TxLimits limits{};
    if (!readTssiBWords(server, words, count, &b, &limits)) return;
    std::printf("%ld: start task TssiB ...\n", nowMs());
    startTssiChPBRunner(&server->tssiChPBRunner, server->session.c_str(), target, b.frequency, b.power, b.maxRf,
                        b.initGain, b.refCode, b.aGain, b.bGain, limits.loss, static_cast<float>(limits.minDbc));
    startCurrentTask(server, &server->tssiChPBRunner.runner);
}

void measurePhaseNoise(ProxyServer* server, char**, int, UmpClient* target) {
    if (!isValidToneCtrl(&server->config->phaseNoise)) {
        reportUiError(server, "非法相噪测试配置");
        return;
    }
    std::printf("%ld: start task phaseNoise ...\n", nowMs());
    startPhaseNoiseRunner(&server->phaseNoiseRunner, server->session.c_str(), target, &server->config->phaseNoise);
    startCurrentTask(server, &server->phaseNoiseRunner.runner);
}

using MeasureFunction = void (*)(ProxyServer*, char**, int, UmpClient*);

struct MeasureEntry {
    const char* word;
    MeasureFunction function;
};

constexpr MeasureEntry kMeasureFunctions[] = {
    {"rssiA", measureRssi},
    {"rssiB", measureRssi},
    {"senseA", measureSense},
    {"senseB", measureSense},
    {"tssiA", measureTssiA},
    {"tssiB", measureTssiB},
    {"tssiChPA", measureTssiChPA},
    {"tssiChPB", measureTssiChPB},
    {"phaseNoise", measurePhaseNoise},
};

// The identity query proves the link. A link that was open already may have
// died while idle (the instrument restarted, or dropped it): its failed
// query has closed it, and it is opened once more before the check answers.
void checkGenerator(ProxyServer* server) {
    Generator* generator = &server->generator;
    const char* address = server->config->generatorIP.c_str();
    if (address[0] == '\0') {
        reportUiError(server, "未配置信号发生器地址");
        return;
    }
    const bool wasOpen = isGeneratorOpen(generator);
    if (checkOpenGenerator(generator, address) < 0) {
        reportUiError(server, "无法连接信号发生器");
    } else if (queryGeneratorName(generator)) {
        reportUiOk(server, generator->identity);
    } else if (wasOpen && checkOpenGenerator(generator, address) < 0) {
        reportUiError(server, "无法连接信号发生器");
    } else if (wasOpen && queryGeneratorName(generator)) {
        reportUiOk(server, generator->identity);
    } else {
        reportUiError(server, "无法获取信号发生器名字");
    }
}

void checkAnalyzer(ProxyServer* server) {
    Analyzer* analyzer = &server->analyzer;
    const char* address = server->config->analyzerIP.c_str();
    if (address[0] == '\0') {
        reportUiError(server, "未配置频谱仪地址");
        return;
    }
    const bool wasOpen = isAnalyzerOpen(analyzer);
    if (checkOpenAnalyzer(analyzer, address) < 0) {
        reportUiError(server, "无法连接频谱仪");
    } else if (queryAnalyzerName(analyzer)) {
        reportUiOk(server, analyzer->identity);
    } else if (wasOpen && checkOpenAnalyzer(analyzer, address) < 0) {
        reportUiError(server, "无法连接频谱仪");
    } else if (wasOpen && queryAnalyzerName(analyzer)) {
        reportUiOk(server, analyzer->identity);
    } else {
        reportUiError(server, "无法获取频谱仪名字");
    }
}

// Analyzer set-ups for bench work: console only, the analyzer is used as it
// is (not opened first).
bool runAnalyzerSetup(ProxyServer* server, const char* what) {
    int (*setup)(Analyzer*) = nullptr;
    if (std::strcmp(what, "acpower") == 0) setup = setACPowerInterface;
    if (std::strcmp(what, "peak") == 0) setup = setPeakSearchInterface;
    if (std::strcmp(what, "read") == 0) setup = readPeakData;
    if (setup == nullptr) return false;
    std::printf("result = %d\n", setup(&server->analyzer) != 0 ? 1 : 0);
    return true;
}

}  // namespace

void handleAnalyzerSelfTest(ProxyServer*, char** words, int count) {
    if (count < 3) return;
    const char* command = words[1];
    if (std::strcmp(command, "ta1") == 0) testAnalyzerOrigin(words[2]);
    if (std::strcmp(command, "ta2") == 0) testAnalyzerMix(words[2]);
    if (std::strcmp(command, "ta3") == 0) testAnalyzerTop(words[2]);
}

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
    if (std::strcmp(what, "generator") == 0) {
        checkGenerator(server);
        return;
    }
    if (std::strcmp(what, "analyzer") == 0) {
        checkAnalyzer(server);
        return;
    }
    if (runAnalyzerSetup(server, what)) return;
    FixedText<128> message;
    message.format("未知设备'%s'!", what);
    reportUiError(server, message.c_str());
}

void handleMeasureRequest(ProxyServer* server, char** words, int count) {
    if (settingsRefuseTests(server->configState)) {
        reportUiError(server, "配置文件载入失败!");
        return;
    }
    if (count < 3) {
        reportUiError(server, "测量指令缺少待测功能!");
        return;
    }
    UmpClient* target = requireTarget(server);
    if (target == nullptr) return;
    for (const MeasureEntry& entry : kMeasureFunctions) {
        if (std::strcmp(words[2], entry.word) == 0) {
            entry.function(server, words, count, target);
            return;
        }
    }
    reportUiError(server, "unknown measure function!");
}

void handleStopRequest(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "stop指令未指定功能!");
        return;
    }
    UmpClient* target = requireTarget(server);
    if (target == nullptr) return;
    if (std::strcmp(words[2], "tone") == 0 || std::strcmp(words[2], "spectrum") == 0) {
        startRadioOffRunner(&server->radioOffRunner, server->session.c_str(), target);
        startCurrentTask(server, &server->radioOffRunner.runner);
        return;
    }
    reportUiError(server, "stop指令指定了未知功能!");
}

void handleStartRequest(ProxyServer* server, char** words, int count) {
    if (settingsRefuseTests(server->configState)) {
        reportUiError(server, "配置文件载入失败!");
        return;
    }
    if (count < 3) {
        reportUiError(server, "start指令参数不全!");
        return;
    }
    UmpClient* target = requireTarget(server);
    if (target == nullptr) return;
    FabConfig* config = server->config;
    const char* function = words[2];
    const char* kind = count > 3 ? words[3] : "";
    if (std::strcmp(function, "tone") == 0) {
        const ToneCtrl* settings = nullptr;
        if (std::strcmp(kind, "freqBias") == 0) {
            if (!isValidToneCtrl(&config->freqBias)) {
                reportUiError(server, "非法频偏测试配置");
                return;
            }
            settings = &config->freqBias;
        } else if (std::strcmp(kind, "phaseNoise") == 0) {
            if (!isValidToneCtrl(&config->phaseNoise)) {
                reportUiError(server, "非法相噪测试配置");
                return;
            }
            settings = &config->phaseNoise;
        } else {
            reportUiError(server, count > 3 ? "未知单音测试类型" : "start tone缺少单音测试类型!");
            return;
        }
        startTxToneRunner(&server->txToneRunner, server->session.c_str(), target, kind, settings);
        startCurrentTask(server, &server->txToneRunner.runner);
    } else if (std::strcmp(function, "spectrum") == 0) {
        if (std::strcmp(kind, "flatness") != 0) {
            reportUiError(server, count > 3 ? "未知频谱测试类型" : "start spectrum缺少频谱测试类型!");
            return;
        }
        if (!isValidSpectrumCtrl(&config->flatness)) {
            reportUiError(server, "非法平坦度测试配置");
            return;
        }
        float loss = 0;
        if (!lookupTxLoss(config, config->flatness.freq, &loss)) {
            reportUiError(server, "未定义指定频率的TX线损!");
            return;
        }
        startTxSpectrumRunner(&server->txSpectrumRunner, server->session.c_str(), target, kind, &config->flatness,
                              loss);
        startCurrentTask(server, &server->txSpectrumRunner.runner);
    } else if (std::strcmp(function, "aging") == 0) {
        if (!isValidAgingCtrl(&config->aging)) {
            reportUiError(server, "非法老化测试配置");
            return;
        }
        startAgingRunner(&server->agingRunner, server->session.c_str(), target, &config->aging);
        startCurrentTask(server, &server->agingRunner.runner);
    } else {
        reportUiError(server, "start指令指定了未知功能!");
    }
}

void handleTestRequest(ProxyServer* server, char** words, int count) {
    if (count < 3) {
        reportUiError(server, "test指令未指定功能!");
        return;
    }
    UmpClient* target = requireTarget(server);
    if (target == nullptr) return;
    const char* function = words[2];
    if (std::strcmp(function, "fac_sip") == 0) {
        if (count < 4) {
            reportUiError(server, "fac_sip测试指令未指定参数!");
            return;
        }
        // Joined with single blanks; a text beyond the test's field is
        // refused by the task, never cut.
        FixedText<kUiRequestMax + 1> text;
        text.assign(words[3]);
        for (int i = 4; i < count; ++i) {
            text.append(" ");
            text.append(words[i]);
        }
        startFacSipTask(server, target, text.c_str());
        return;
    }
    const char* session = server->session.c_str();
    if (std::strcmp(function, "port") == 0) {
        startTestPortRunner(&server->testPortRunner, session, target, kTestPortRounds);
        startCurrentTask(server, &server->testPortRunner.runner);
    } else if (std::strcmp(function, "button") == 0) {
        startButtonRunner(&server->buttonRunner, session, target);
        startCurrentTask(server, &server->buttonRunner.runner);
    } else if (std::strcmp(function, "mesh") == 0) {
        startMeshRunner(&server->meshRunner, session, target);
        startCurrentTask(server, &server->meshRunner.runner);
    } else {
        reportUiError(server, "test指令指定了未知功能!");
    }
}
