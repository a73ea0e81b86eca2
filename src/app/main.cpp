#include <lxi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/EngineOptions.h"
#include "app/app_version.h"
#include "config/FabConfig.h"
#include "proxy/ProxyServer.h"
#include "util/ConsoleTexts.h"
#include "util/SafeConsole.h"

namespace {

constexpr const char* kDefaultConfigPath = "../cfg/fab.cfg";

FabConfig gFabConfig;

}  // namespace

int main(int argc, char** argv) {
    EngineOptions options = parseEngineOptions(argc, argv);
    switch (options.action) {
        case ENGINE_PRINT_VERSION:
            std::printf("%s\n", getAppVersion());
            return 0;
        case ENGINE_PRINT_USAGE:
            printEngineUsage(stdout);
            return 0;
        case ENGINE_USAGE_ERROR:
            if (options.configPath != nullptr) {
                std::fprintf(stderr, "radadodev: %s '%s'\n", options.fault, options.configPath);
            } else {
                std::fprintf(stderr, "radadodev: %s\n", options.fault);
            }
            printEngineUsage(stderr);
            return kExitUsageError;
        case ENGINE_CHECK_CONFIG:
        case ENGINE_SERVE:
            break;
    }
    // The console is the engine's log. The loop flushes it once per pass, so
    // a burst of lines costs one write and nothing waits in the buffer.
    static char consoleBuffer[1 << 16];
    if (!installSafeConsole(consoleBuffer, sizeof consoleBuffer)) {
        std::setvbuf(stdout, consoleBuffer, _IOFBF, sizeof consoleBuffer);
    }
    if (options.action == ENGINE_CHECK_CONFIG) {
        int status = checkFabConfigFile(options.configPath);
        std::fflush(stdout);
        return status;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    lxi_init();

    bool onDefaults = false;
    if (options.configPath == nullptr) {
        if (!loadFabConfig(&gFabConfig, kDefaultConfigPath)) {
            printConfigLoadFailed(kDefaultConfigPath);
            return -1;
        }
    } else if (!loadFabConfig(&gFabConfig, options.configPath)) {
        printConfigLoadFailed(options.configPath);
        initFabConfig(&gFabConfig);
        onDefaults = true;
        // Keep the path so that `reload` can pick the file up once it is fixed.
        gFabConfig.path.assign(options.configPath);
    }

    const TssiConfig& tssi = gFabConfig.tssi;
    printTssiObserveSettings(tssi.openObserve, tssi.rangeA[0], tssi.rangeA[1], tssi.rangeB[0], tssi.rangeB[1],
                             tssi.codeAmend);

    // The one engine record, with every runner's, for the life of the process.
    static ProxyServer proxyServer;
    initProxyServer(&proxyServer, &gFabConfig);
    // Serving on defaults only so that `reload` can repair the file: until
    // then tests refuse as after a failed reload, not with misleading
    // faults of the defaults.
    if (onDefaults) proxyServer.configState = CONFIG_DEFAULTS;
    printServiceStart();
    int status = runProxyService(&proxyServer);
    std::fflush(stdout);
    return status;
}
