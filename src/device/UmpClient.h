#pragma once
// One device session on UDP port 5656: handshake, login, identification by
// property reads, and the handling of every frame the device sends.

#include <netinet/in.h>

#include <cstdint>

#include "device/PendingRequests.h"
#include "device/st_encrypt.h"

struct UmpManager;

enum UmpClientStatus : int32_t {  // name kept: see docs/naming.md
    UCS_INIT = 0,
    UCS_LOGGED_IN = 2,
    UCS_IDENTING = 3,
    UCS_AS_OLD_DEV = 4,
    UCS_AS_NEW_DEV = 5,
    UCS_AUTH_FAIL = 6,
};

inline constexpr uint32_t kFirstClientSeq = 1000;
inline constexpr std::size_t kFacRegRecordSize = 132;
// regResult: 0 no answer yet, 1 registered, kRegRefused the device said no
// (its message in regMessage).
inline constexpr uint32_t kRegRefused = 2;

struct UmpClient {
    UmpSessionKeys keys;
    UmpManager* manager;
    uint32_t ip;  // network byte order
    int32_t status;
    uint32_t seq;
    sockaddr_in peer;
    uint32_t token;
    uint32_t regResult;
    char regMessage[64];
    PendingRequests pending;
    // Recovery of a session whose device went quiet, restarted or refused
    // it, all counted in polls (one per engine tick).
    uint32_t ticks;          // polls since the entry was made
    int32_t stepTicks;       // polls since the outstanding session step went out
    int32_t retryTicks;      // polls to wait before the next handshake
    uint8_t failedAttempts;  // session steps in a row that got no answer
    uint8_t authFailures;    // refusals since the last successful login
    uint8_t loggedIn;        // a login reply was read under the current key
};

// Polls (10 ms ticks) a session step may wait for its answer, and how long a
// property request of an identified session may go unanswered before the
// session counts as lost.
inline constexpr int32_t kSessionStepTimeoutTicks = 200;
inline constexpr uint32_t kPropertyAnswerTimeoutTicks = 200;
// Extra wait per failed attempt before the next handshake, up to the cap.
inline constexpr int32_t kRetryBackoffStepTicks = 100;
inline constexpr int32_t kRetryBackoffMaxTicks = 300;
// How long a device told to restart is left alone before the first handshake.
inline constexpr int32_t kDeviceRestartTicks = 300;
// Refusals after which the session stays refused, and the wait after each.
inline constexpr uint8_t kAuthFailureRetries = 3;
inline constexpr int32_t kAuthFailureBackoffTicks = 300;

// Device and board serial numbers last learned from a device.
extern char g_devicesn[128];  // name kept: see docs/naming.md
extern char g_boardsn[128];  // name kept: see docs/naming.md

bool isClientReady(const UmpClient* client);

void initUmpClient(UmpClient* client, UmpManager* manager, uint32_t ip, int32_t status);
void reconnectClient(UmpClient* client);
// Drops the session and starts a new handshake after `delayTicks` polls,
// retrying as long as the device does not answer. Used after a command that
// makes the device restart.
void restartClientSession(UmpClient* client, int32_t delayTicks);
// True when the session has a key and a login: only then do UMP requests go out.
bool hasClientSession(const UmpClient* client);
void pollUmpClient(UmpClient* client);
void processClientPacket(UmpClient* client, uint8_t* datagram, std::size_t length);
void processClientTspPacket(UmpClient* client, uint8_t* frame, std::size_t length);
void processClientUmpPacket(UmpClient* client, const uint8_t* ump, std::size_t length);
void sendClientRequest(UmpClient* client, const uint8_t* bytes, std::size_t length);
// Frames a payload into `frame` (capacity bytes) and sends it; false, with a
// console line and nothing sent, when the frame cannot be made.
bool sendClientFrame(UmpClient* client, uint16_t type, const uint8_t* payload, std::size_t length, uint8_t* frame,
                     std::size_t capacity);

void requestClientHandshake(UmpClient* client);
void requestClientLogin(UmpClient* client);
void requestClientRegister(UmpClient* client, const uint8_t record[kFacRegRecordSize]);
