#include "proxy/MeasureCommands.h"

#include <cstdio>
#include <cstring>

#include "instrument/SelfTest.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

void startCurrentTask(ProxyServer* server, Runner* runner) { server->curRunner = runner; }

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
