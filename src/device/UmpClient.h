#pragma once
// One device session on UDP port 5656: handshake, login, identification by
// property reads, and the handling of every frame the device sends.

#include <netinet/in.h>

#include <cstdint>

#include "device/PendingRequests.h"
#include "device/st_encrypt.h"

struct UmpManager;

enum UmpClientStatus : int32_t {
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
};

// Device and board serial numbers last learned from a device.
extern char g_devicesn[128];
extern char g_boardsn[128];

bool isClientReady(const UmpClient* client);

void initUmpClient(UmpClient* client, UmpManager* manager, uint32_t ip, int32_t status);
void reconnectClient(UmpClient* client);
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
