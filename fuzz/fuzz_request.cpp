// Feeds each input to the UI dispatcher as one datagram text, once with the
// engine idle and once with a task running.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "config/FabConfig.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"

namespace {

FabConfig gConfig;
ProxyServer gServer;
UniqueFd gPeer;  // stands in for the UI; its replies are drained and dropped
Runner gBusyRunner;

// Commands that run a shell pipeline, reach an address named by the request
// or send raw Ethernet frames: never from a fuzzer.
constexpr std::string_view kUnsafeCommands[] = {"add", "reset", "ta1", "ta2", "ta3"};

sockaddr_in loopbackAnyPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int busyRunnerOnTimer(void*) { return RUNNER_RUNNING; }

bool setUp() {
    fuzzsupport::silenceStdout();
    // The sample's relative log directory ("../logs") lands inside the
    // scratch directory, and `reload` only ever reads this copy.
    std::string cfgDir = fuzzsupport::makeScratchDir() + "/cfg";
    std::string cfgPath = cfgDir + "/fab.cfg";
    std::error_code error;
    std::filesystem::create_directories(cfgDir, error);
    std::filesystem::copy_file(RADADO_SAMPLE_CFG, cfgPath, error);
    if (error || !loadFabConfig(&gConfig, cfgPath.c_str())) {
        initFabConfig(&gConfig);
        gConfig.path.assign(cfgPath);
    }

    ProxyServer* server = &gServer;
    initProxyServer(server, &gConfig);
    sockaddr_in addr = loopbackAnyPort();
    if (bind(server->uiSocket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();

    gPeer.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (bind(gPeer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    socklen_t len = sizeof server->uiPeer;
    getsockname(gPeer.get(), reinterpret_cast<sockaddr*>(&server->uiPeer), &len);
    server->uiPeerLen = sizeof server->uiPeer;
    // So that `record` has something to answer for the seeds' session.
    rememberTaskRecord(&server->taskRecords, "S1", "{\"session\":\"S1\",\"result\":1}\n");
    return true;
}

bool isUnsafe(const std::vector<char>& text) {
    std::vector<char> scratch(text);
    char* words[kUiMaxWords];
    int count = splitArgs(scratch.data(), " \n\r", words);
    if (count < 2) return false;
    return std::find(std::begin(kUnsafeCommands), std::end(kUnsafeCommands), std::string_view(words[1])) !=
           std::end(kUnsafeCommands);
}

void drainPeer() {
    char buf[65536];
    while (recv(gPeer.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

void startBusyRunner(ProxyServer* server) {
    initRunnerSession(&gBusyRunner, "S1", nullptr, "fuzz");
    gBusyRunner.context = &gBusyRunner;
    gBusyRunner.onTimer = busyRunnerOnTimer;
    setRunnerProgress(&gBusyRunner, "fuzz");
    server->curRunner = &gBusyRunner;
    setProxyDeposit(server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    (void)ready;

    // As the engine receives it: at most kUiRequestMax bytes, terminated.
    std::size_t length = std::min(size, kUiRequestMax);
    std::vector<char> text(data, data + length);
    text.push_back('\0');
    if (isUnsafe(text)) return 0;

    ProxyServer* server = &gServer;
    for (bool busy : {false, true}) {
        server->curRunner = nullptr;
        server->configState = CONFIG_AS_BUILT;
        clearProxyDeposit(server);
        if (busy) startBusyRunner(server);

        // A buffer of the exact size, so that reads past the text are caught.
        std::vector<char> line(text);
        handleRequest(server, line.data());
        if (busy) proxyServerOnTimer(server);
        drainPeer();
    }
    server->curRunner = nullptr;
    return 0;
}
