#include <lxi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/app_version.h"
#include "config/FabConfig.h"
#include "proxy/ProxyServer.h"
#include "util/SafeConsole.h"

namespace {

constexpr const char* kDefaultConfigPath = "../cfg/fab.cfg";

FabConfig gFabConfig;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s\n", getAppVersion());
        return 0;
    }
    // The console is the engine's log. The loop flushes it once per pass, so
    // a burst of lines costs one write and nothing waits in the buffer.
    static char consoleBuffer[1 << 16];
    if (!installSafeConsole(consoleBuffer, sizeof consoleBuffer)) {
        std::setvbuf(stdout, consoleBuffer, _IOFBF, sizeof consoleBuffer);
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    lxi_init();

    bool onDefaults = false;
    if (argc < 2) {
        if (!loadFabConfig(&gFabConfig, kDefaultConfigPath)) {
            std::printf("  ERR: fail to load default fab config at '%s'\n", kDefaultConfigPath);
            return -1;
        }
    } else if (!loadFabConfig(&gFabConfig, argv[1])) {
        std::printf("  ERR: fail to load default fab config at '%s'\n", argv[1]);
        initFabConfig(&gFabConfig);
        onDefaults = true;
        // Keep the path so that `reload` can pick the file up once it is fixed.
        gFabConfig.path.assign(argv[1]);
    }

    const TssiConfig& tssi = gFabConfig.tssi;
    std::printf("  DBG: openObvserve=%d rangeA=[%.2f, %.2f] rangeB=[%.2f, %.2f] codeAmend=%d\n", tssi.openObserve,
                tssi.rangeA[0], tssi.rangeA[1], tssi.rangeB[0], tssi.rangeB[1], tssi.codeAmend);

    initProxyServer(&gProxyServer, &gFabConfig);
    if (onDefaults) gProxyServer.configState = CONFIG_DEFAULTS;
    std::printf("start proxy service ...\n");
    int status = runProxyService(&gProxyServer);
    std::fflush(stdout);
    return status;
}
