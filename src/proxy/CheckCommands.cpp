/*
 * Handles the UI check command and the analyzer self-test words. handleCheck looks up its target
 * word in kCheckSubcommands and runs the matching row. The generator and analyzer rows share
 * checkInstrument, which opens the instrument when needed and proves the link with an identity
 * query. It then answers the UI with the identity or a fixed error text. The acpower, peak and
 * read rows only print to the console, and handleAnalyzerSelfTest passes an address to one of the
 * SelfTest procedures.
 */
#include "proxy/CheckCommands.h"

#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "instrument/SelfTest.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/TimeUtil.h"

namespace {

void checkTarget(ProxyServer* server, char**, int, UmpClient*) {
    std::printf("%ld: start task Search ...\n", static_cast<long>(currentMSecsSinceEpoch()));
    // The runner gets the server's session text and is then recorded as the current runner.
    startSearchRunner(&server->searchRunner, server->session.c_str());
    server->curRunner = &server->searchRunner.runner;
}

// How the check of one instrument answers its failures.
struct InstrumentRefusals {
    const char* noAddress;
    const char* unreachable;
    const char* nameless;
};

// Binds one instrument type to its open test, its open-if-needed call and its name query, so the
// same check runs for Generator and Analyzer. The type must have an identity field to report.
template <typename Instrument>
struct InstrumentCheck {
    bool (*isOpen)(const Instrument*);
    int (*checkOpen)(Instrument*, const char* address);
    int (*queryName)(Instrument*);
};

// The identity query proves the link. A link that was open already may have
// died while idle (the instrument restarted, or dropped it): its failed
// query has closed it, and it is opened once more before the check answers.
template <typename Instrument>
void checkInstrument(ProxyServer* server, Instrument* instrument, const char* address,
                     const InstrumentCheck<Instrument>& check, const InstrumentRefusals& refusals) {
    if (address[0] == '\0') {
        reportUiError(server, refusals.noAddress);
        return;
    }
    // wasOpen decides whether a failed name query is retried. A link opened by this very check is
    // not retried, so a fresh instrument that gives no name answers nameless at once; one that was
    // already open gets one more open and query.
    const bool wasOpen = check.isOpen(instrument);
    if (check.checkOpen(instrument, address) < 0) {
        reportUiError(server, refusals.unreachable);
    } else if (check.queryName(instrument)) {
        reportUiOk(server, instrument->identity);
    } else if (wasOpen && check.checkOpen(instrument, address) < 0) {
        reportUiError(server, refusals.unreachable);
    } else if (wasOpen && check.queryName(instrument)) {
        reportUiOk(server, instrument->identity);
    } else {
        reportUiError(server, refusals.nameless);
    }
}

void checkGenerator(ProxyServer* server, char**, int, UmpClient*) {
    checkInstrument(server, &server->generator, server->config->generatorIP.c_str(),
                    {isGeneratorOpen, checkOpenGenerator, queryGeneratorName},
                    {.noAddress = "未配置信号发生器地址",
                     .unreachable = "无法连接信号发生器",
                     .nameless = "无法获取信号发生器名字"});
}

void checkAnalyzer(ProxyServer* server, char**, int, UmpClient*) {
    checkInstrument(server, &server->analyzer, server->config->analyzerIP.c_str(),
                    {isAnalyzerOpen, checkOpenAnalyzer, queryAnalyzerName},
                    {.noAddress = "未配置频谱仪地址", .unreachable = "无法连接频谱仪", .nameless = "无法获取频谱仪名字"});
}

// Analyzer set-ups for bench work: console only, the analyzer is used as it
// is (not opened first).
void printSetupResult(int result) { std::printf("result = %d\n", result != 0 ? 1 : 0); }

void checkACPower(ProxyServer* server, char**, int, UmpClient*) {
    printSetupResult(setACPowerInterface(&server->analyzer));
}

void checkPeak(ProxyServer* server, char**, int, UmpClient*) {
    printSetupResult(setPeakSearchInterface(&server->analyzer));
}

void checkRead(ProxyServer* server, char**, int, UmpClient*) { printSetupResult(readPeakData(&server->analyzer)); }

// The acpower, peak and read rows carry no help line.
constexpr Subcommand kCheckSubcommands[] = {
    {"target", nullptr, checkTarget, {helpLine("check target    - 在局域网中搜索空白设备\n")}},
    {"generator", nullptr, checkGenerator, {helpLine("check generator - 检查信号发生器是否就绪\n")}},
    {"analyzer", nullptr, checkAnalyzer, {helpLine("check analyzer  - 检查频谱仪是否就绪\n")}},
    {"acpower", nullptr, checkACPower, {}},
    {"peak", nullptr, checkPeak, {}},
    {"read", nullptr, checkRead, {}},
};

using SelfTestProcedure = void (*)(const char* address);

struct SelfTestCommand {
    const char* word;
    SelfTestProcedure procedure;
};

constexpr SelfTestCommand kSelfTests[] = {
    {"ta1", testAnalyzerOrigin},
    {"ta2", testAnalyzerMix},
    {"ta3", testAnalyzerTop},
};

}  // namespace

std::span<const Subcommand> checkSubcommands() { return kCheckSubcommands; }

void handleCheck(ProxyServer* server, char** words, int count) {
    // The serial numbers are cleared before the word count is checked, so even a rejected check
    // empties them.
    g_boardsn[0] = '\0';
    g_devicesn[0] = '\0';
    if (count < 3) {
        reportUiError(server, "check指令缺少目标!");
        return;
    }
    const char* what = words[kSubcommandWord];
    // findSubcommand gets nullptr as its last argument, and the handler gets a null client.
    if (const Subcommand* row = findSubcommand(kCheckSubcommands, what, nullptr)) {
        row->function(server, words, count, nullptr);
        return;
    }
    // A word without a row is echoed back inside the error text.
    FixedText<128> message;
    message.format("未知设备'%s'!", what);
    reportUiError(server, message.c_str());
}

void handleAnalyzerSelfTest(ProxyServer*, char** words, int count) {
    // Fewer than three words, or a second word other than ta1, ta2 or ta3, runs nothing and
    // reports nothing. The third word is the instrument address.
    if (count < 3) return;
    for (const SelfTestCommand& test : kSelfTests) {
        if (std::strcmp(words[1], test.word) == 0) test.procedure(words[2]);
    }
}
