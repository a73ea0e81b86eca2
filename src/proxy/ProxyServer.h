#pragma once
// The engine record and its single-threaded service loop.

#include <netinet/in.h>

#include <cstdint>

#include "config/FabConfig.h"
#include "device/UmpManager.h"
#include "instrument/Analyzer.h"
#include "instrument/Generator.h"
#include "proxy/ProxyRunners.h"
#include "proxy/TaskRecordStore.h"
#include "runner/Runner.h"
#include "runner/TaskRecord.h"
#include "util/FixedText.h"
#include "util/TimeUtil.h"
#include "util/UniqueFd.h"

inline constexpr uint16_t kUiPort = 6062;
inline constexpr std::size_t kUiRequestMax = 6143;
inline constexpr int64_t kTickMicros = kTickMs * 1000;
inline constexpr int64_t kMaxTickCatchUpMicros = 100000;

enum ConfigState : uint32_t {
    CONFIG_AS_BUILT = 0,
    CONFIG_RELOADED = 1,
    CONFIG_RELOAD_FAILED = 2,
    CONFIG_DEFAULTS = 3,  // started on the built-in settings: the file did not load
};

// Tests measure nothing on settings that are not the station's own.
inline bool settingsRefuseTests(uint32_t state) {
    return state == CONFIG_RELOAD_FAILED || state == CONFIG_DEFAULTS;
}

struct ProxyServer {
    FabConfig* config;
    Generator generator;
    Analyzer analyzer;
    UniqueFd uiSocket;
    sockaddr_in uiAddr;
    sockaddr_in uiPeer;
    socklen_t uiPeerLen;
    // The client that started the running task: its final reply goes there
    // and nowhere else, whoever else speaks with the same session word.
    sockaddr_in taskPeer;
    socklen_t taskPeerLen;
    in_addr lastRefusedSender;
    UmpManager umpManager;
#define PROXY_RUNNER_MEMBER(Type, member, radio, init, ...) Type member;
    PROXY_RUNNERS(PROXY_RUNNER_MEMBER)
#undef PROXY_RUNNER_MEMBER
    Runner* curRunner;
    FixedText<1024> replyBuf;
    FixedText<64> session;
    FixedText<64> command;
    FixedText<64> depositSession;
    FixedText<64> depositCommand;
    FixedText<512> depositReply;
    // The client the deposit is kept for: the starter of the task that left
    // it. A poll from any other client gets the empty answer.
    sockaddr_in depositPeer;
    socklen_t depositPeerLen;
    uint32_t configState;

    // Listings (help, property pages) are larger than replyBuf and still go
    // out as one datagram.
    FixedText<8192> listingBuf;
    char requestBuf[kUiRequestMax + 1];
    char resultsLine[kTaskRecordLineBytes];  // the finished task's record
    TaskRecordStore taskRecords;             // each recent session's last record
    int64_t nextTickMicros;  // monotonic deadline of the next tick
    uint64_t tickCount;
};

// Builds the record and its UI socket (bound later, by runProxyService).
void initProxyServer(ProxyServer* server, FabConfig* config);
// Binds the UI socket and serves for ever; returns -101 when the port cannot
// be bound, 4 when select is interrupted by a signal.
int runProxyService(ProxyServer* server);
// One pass of the loop: wait until a socket is readable or the tick is due,
// tick if due, then serve what is readable. Returns 0 to go on, or the
// status the service ends with.
int serveProxyPass(ProxyServer* server);
// The same pass waiting at most maxWaitMicros on the sockets (0: it only
// serves what is ready and the tick if due), for a loop run on a virtual
// clock.
int serveProxyPassWithin(ProxyServer* server, int64_t maxWaitMicros);
void proxyServerOnTimer(ProxyServer* server);
// The target device once its session is ready (handshake, login and serial
// reads done); none before, so that commands refuse it at once.
UmpClient* readyTarget(ProxyServer* server);
// Lets go of the current task: its log is closed and an mDNS search it left
// open is stopped. Nothing is sent to the device or the instruments.
void releaseCurrentTask(ProxyServer* server);
// Ends the running task at the operator's word: its radio is stopped, its
// progress line dropped, and its starter gets the final ERR "task interrupted"
// (recorded and shown on the console as any other final reply).
void interruptCurrentTask(ProxyServer* server);
// A transmit or receive task that ended early tells the device to stop.
void stopRadioOfEndedTask(ProxyServer* server, Runner* runner);
