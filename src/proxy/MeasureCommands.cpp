#include "proxy/MeasureCommands.h"

#include <cstdio>
#include <cstring>

#include "config/FabConfig.h"
#include "instrument/SelfTest.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

void startCurrentTask(ProxyServer* server, Runner* runner) { server->curRunner = runner; }

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

char pathOf(const char* function) {
    std::size_t length = std::strlen(function);
    return length > 0 && function[length - 1] == 'A' ? 'A' : 'B';
}

// The current target, or an ERR reply when there is none.
UmpClient* requireTarget(ProxyServer* server) {
    UmpClient* target = server->umpManager.target;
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

using MeasureFunction = void (*)(ProxyServer*, char**, int, UmpClient*);

void measureUnavailable(ProxyServer* server, char**, int, UmpClient*) { reportUiNak(server); }

struct MeasureEntry {
    const char* word;
    MeasureFunction function;
};

constexpr MeasureEntry kMeasureFunctions[] = {
    {"rssiA", measureRssi},
    {"rssiB", measureRssi},
    {"senseA", measureSense},
    {"senseB", measureSense},
    // Transmit-side calibrations: not in this build yet.
    {"tssiA", measureUnavailable},
    {"tssiB", measureUnavailable},
    {"tssiChPA", measureUnavailable},
    {"tssiChPB", measureUnavailable},
    {"phaseNoise", measureUnavailable},
};

void checkGenerator(ProxyServer* server) {
    Generator* generator = &server->generator;
    if (checkOpenGenerator(generator, server->config->generatorIP.c_str()) < 0) {
        reportUiError(server, "无法连接信号发生器");
    } else if (queryGeneratorName(generator)) {
        reportUiOk(server, generator->identity);
    } else {
        reportUiError(server, "无法获取信号发生器名字");
    }
}

void checkAnalyzer(ProxyServer* server) {
    Analyzer* analyzer = &server->analyzer;
    if (checkOpenAnalyzer(analyzer, server->config->analyzerIP.c_str()) < 0) {
        reportUiError(server, "无法连接频谱仪");
    } else if (queryAnalyzerName(analyzer)) {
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
    if (server->configState == CONFIG_RELOAD_FAILED) {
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
