#include "proxy/ProxyServer.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "device/UmpRequests.h"
#include "discovery/MdnsTool.h"
#include "proxy/ProxyEvents.h"
#include "proxy/ProxyIO.h"
#include "proxy/ResultsLog.h"
#include "util/TimeUtil.h"

void initProxyServer(ProxyServer* server, FabConfig* config) {
    *server = ProxyServer{};
    server->curRunner = nullptr;
    server->config = config;
    initUmpManager(&server->umpManager, "user", server, onFabResponse, onFileResponse, onTestResponse,
                   onFacSipTestResponse, onDevicePacket);
    initGenerator(&server->generator);
    initAnalyzer(&server->analyzer);
#define PROXY_RUNNER_INIT(Type, member, radio, init, ...) init(&server->member __VA_OPT__(, ) __VA_ARGS__);
    PROXY_RUNNERS(PROXY_RUNNER_INIT)
#undef PROXY_RUNNER_INIT

    // No SO_REUSEADDR: on a datagram socket it would let a second engine
    // bind the same port and silently take over part of the UI traffic.
    server->uiSocket.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    server->uiAddr.sin_family = AF_INET;
    server->uiAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    server->uiAddr.sin_port = htons(kUiPort);
}

int runProxyService(ProxyServer* server) {
    if (bind(server->uiSocket.get(), reinterpret_cast<const sockaddr*>(&server->uiAddr), sizeof server->uiAddr) != 0) {
        std::printf("  ERR: fail to bind service socket");
        return -101;
    }
    server->nextTickMicros = monotonicMicros() + kTickMicros;
    for (;;) {
        int status = serveProxyPass(server);
        if (status != 0) return status;
    }
}

namespace {

int forwardMdnsFound(void* server, const MdnsFoundDevice* found) {
    return onMdnsFound(static_cast<ProxyServer*>(server), found);
}

// Ticks run on a monotonic deadline, not on select timing out, so a steady
// stream of datagrams cannot starve the runners' time-outs. Deadlines follow
// a fixed 10 ms cadence, so the wake-up latency of each pass does not add up
// over a run's hundreds of ticks. Ticks missed in a short stall (the machine
// did not schedule the engine) are made up one per pass, with the sockets
// served in between; after a long one (a blocking instrument call) they are
// dropped, since a burst of them would time out answers still waiting in the
// sockets.
bool runTickIfDue(ProxyServer* server) {
    int64_t now = monotonicMicros();
    if (now < server->nextTickMicros) return false;
    server->nextTickMicros += kTickMicros;
    if (now - server->nextTickMicros > kMaxTickCatchUpMicros) server->nextTickMicros = now + kTickMicros;
    proxyServerOnTimer(server);
    pollUmpClients(&server->umpManager);
    return true;
}

}  // namespace

int serveProxyPass(ProxyServer* server) { return serveProxyPassWithin(server, kTickMicros); }

int serveProxyPassWithin(ProxyServer* server, int64_t maxWaitMicros) {
    fd_set readSet;
    FD_ZERO(&readSet);
    int uiFd = server->uiSocket.get();
    int deviceFd = server->umpManager.sock.get();
    FD_SET(uiFd, &readSet);
    int maxFd = uiFd;
    if (deviceFd >= 0) {
        FD_SET(deviceFd, &readSet);
        if (deviceFd > maxFd) maxFd = deviceFd;
    }
    int highestPlusOne = maxFd + 1;
    if (isMdnsInSearch()) addMdnsListener(&readSet, &highestPlusOne);

    int64_t wait = server->nextTickMicros - monotonicMicros();
    if (wait < 0) wait = 0;
    if (wait > maxWaitMicros) wait = maxWaitMicros;
    timeval timeout{0, static_cast<suseconds_t>(wait)};
    int ready = select(highestPlusOne, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
        int error = errno;
        if (error == EINTR) return EINTR;
        std::printf("  ERR: got select error %d - %s\n", error, std::strerror(error));
        runTickIfDue(server);
        std::fflush(stdout);
        return 0;
    }

    runTickIfDue(server);
    if (ready > 0 && FD_ISSET(uiFd, &readSet)) onUiPacket(server);
    if (ready > 0 && deviceFd >= 0 && FD_ISSET(deviceFd, &readSet)) {
        std::printf("MDNS Debug: Received packet on UMP manager socket\n");
        processUmpPacket(&server->umpManager);
    }
    if (ready > 0 && isMdnsInSearch()) checkMdnsReply(&readSet, server, forwardMdnsFound);
    std::fflush(stdout);
    return 0;
}

namespace {

void printTaskFinished(const Runner* runner, int result) {
    std::string_view shown = shownReply(runner);
    std::printf("%ld: task finished with code %d and reply %.*s\n\n", static_cast<long>(currentMSecsSinceEpoch()),
                result, static_cast<int>(shown.size()), shown.data());
}

}  // namespace

void proxyServerOnTimer(ProxyServer* server) {
    ++server->tickCount;
    Runner* runner = server->curRunner;
    if (runner == nullptr) return;
    if (!(runner->session == server->depositSession.view())) clearProxyDeposit(server);

    int result = RUNNER_ERR_NO_TIMER;
    if (runner->onTimer == nullptr) {
        runner->result = result;
    } else {
        result = runner->onTimer(runner->context);
        if (result == RUNNER_RUNNING) {
            setProxyDeposit(server);
            return;
        }
        // Recorded before the reply goes out: whoever has the reply finds
        // the record already there.
        recordFinishedTask(server, runner, shownReply(runner));
        if (result < 0) stopRadioOfEndedTask(server, runner);
        if (runner->needReply) {
            // The task's last progress line must not reach a later poll.
            clearProxyDeposit(server);
            sendTaskReply(server, runner->reply.view());
        } else {
            setProxyDeposit(server);
        }
    }
    releaseCurrentTask(server);
    printTaskFinished(runner, result);
}

namespace {

// Tasks that put the device's radio into a transmit or receive test mode
// until it is told to stop.
bool isRadioTask(const ProxyServer* server, const Runner* runner) {
#define PROXY_RADIO_TASK(Type, member, radio, init, ...) \
    if (radio && runner == &server->member.runner) return true;
    PROXY_RUNNERS(PROXY_RADIO_TASK)
#undef PROXY_RADIO_TASK
    return false;
}

}  // namespace

void stopRadioOfEndedTask(ProxyServer* server, Runner* runner) {
    if (runner->client == nullptr || !isRadioTask(server, runner)) return;
    // Best effort and not waited for: a device left transmitting disturbs
    // the next station's measurements.
    std::printf("  stop the radio of task %s (%s)\n", runner->taskName.c_str(), runner->session.c_str());
    requestClientTestOper(runner->client, "test_stop");
}

void interruptCurrentTask(ProxyServer* server) {
    Runner* runner = server->curRunner;
    if (runner == nullptr) return;
    stopRadioOfEndedTask(server, runner);
    if (runner->session == server->depositSession.view()) clearProxyDeposit(server);
    // The starter's request was acknowledged, so it is owed a final reply;
    // without one it would keep polling and could take a later task's.
    abortRunner(runner, RUNNER_ERR_INTERRUPTED, "task interrupted");
    runner->secretReply = 0;
    recordFinishedTask(server, runner, shownReply(runner));
    sendTaskReply(server, runner->reply.view());
    releaseCurrentTask(server);
    printTaskFinished(runner, RUNNER_ERR_INTERRUPTED);
}

UmpClient* readyTarget(ProxyServer* server) {
    UmpClient* target = server->umpManager.target;
    return isClientReady(target) ? target : nullptr;
}

void releaseCurrentTask(ProxyServer* server) {
    if (server->curRunner != nullptr) closeRunnerLog(server->curRunner);
    server->curRunner = nullptr;
    server->taskPeerLen = 0;
    if (isMdnsInSearch()) stopMdnsSearch();
}
