#pragma once
// The table of up to eight device sessions, the one socket they share, the
// current target and the hooks through which device events reach the engine.

#include <cstdint>

#include "device/UmpClient.h"
#include "util/FixedText.h"
#include "util/UniqueFd.h"

inline constexpr int kUmpClientCapacity = 8;
// Room for eight dotted addresses separated by blanks.
inline constexpr std::size_t kUmpTargetListSize = 8 * 16;

using DevicePacketHook = int (*)(void* owner, const uint8_t* data, int length);
using TextResponseHook = int (*)(void* owner, uint32_t value, const char* response);
using FileResponseHook = int (*)(void* owner, int messageType, const uint8_t* payload, int length);

struct UmpManager {
    UmpClient* target;
    UmpClient clients[kUmpClientCapacity];
    int32_t count;
    uint8_t targetLocked;
    UniqueFd sock;
    FixedText<64> userName;
    TextResponseHook onFabResponse;
    FileResponseHook onFileResponse;
    TextResponseHook onTestResponse;
    TextResponseHook onFacSipTestResponse;
    DevicePacketHook onDevicePacket;
    void* owner;
    uint8_t rxBuffer[6144];
};

void initUmpManager(UmpManager* manager, const char* userName, void* owner, TextResponseHook onFabResponse,
                    FileResponseHook onFileResponse, TextResponseHook onTestResponse,
                    TextResponseHook onFacSipTestResponse, DevicePacketHook onDevicePacket);
void clearUmpClients(UmpManager* manager);
UmpClient* lookupUmpClient(UmpManager* manager, uint32_t ip);
bool hasUmpClient(UmpManager* manager, uint32_t ip);
int addUmpClient(UmpManager* manager, uint32_t ip, int32_t status);
int addUmpTarget(UmpManager* manager, uint32_t ip);
// Number of ready devices; their addresses, separated by blanks, go to
// `list` (kUmpTargetListSize bytes).
int checkUmpTarget(UmpManager* manager, char* list);
void pollUmpClients(UmpManager* manager);
void processUmpPacket(UmpManager* manager);
