/*
 * Keeps the session table: entries are added by address into a fixed array of kUmpClientCapacity
 * slots, found by a linear search on the network-order address, and polled together once per tick.
 * One UDP socket serves every session. processUmpPacket reads one datagram into the shared
 * rxBuffer and hands it to the entry whose address matches the sender. checkUmpTarget picks the
 * target among the ready entries and locks it once exactly one is ready. After that it stops
 * re-scanning until clearUmpClients, directly or through addUmpTarget, resets the lock.
 */
#include "device/UmpManager.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "device/tsp_ump.h"

// A received datagram may be terminated in place one byte past its end.
static_assert(sizeof(UmpManager::rxBuffer) > kDeviceDatagramMax);

namespace {

// Clamps count into 0..kUmpClientCapacity, whatever count holds, so every loop over the table
// stays inside clients[].
int usedEntries(const UmpManager* manager) {
    if (manager->count < 0) return 0;
    return manager->count > kUmpClientCapacity ? kUmpClientCapacity : manager->count;
}

}  // namespace

void initUmpManager(UmpManager* manager, const char* userName, void* owner, TextResponseHook onFabResponse,
                    FileResponseHook onFileResponse, TextResponseHook onTestResponse,
                    TextResponseHook onFacSipTestResponse, DevicePacketHook onDevicePacket) {
    manager->target = nullptr;
    std::memset(manager->clients, 0, sizeof manager->clients);
    manager->count = 0;
    manager->targetLocked = 0;
    // A null user name is stored as empty text.
    manager->userName.assign(userName != nullptr ? userName : "");
    manager->onFabResponse = onFabResponse;
    manager->onFileResponse = onFileResponse;
    manager->onTestResponse = onTestResponse;
    manager->onFacSipTestResponse = onFacSipTestResponse;
    manager->onDevicePacket = onDevicePacket;
    manager->owner = owner;
    std::memset(manager->rxBuffer, 0, sizeof manager->rxBuffer);
    manager->sock.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A failed socket is only reported; every other field is still set.
    if (!manager->sock.valid()) std::printf("ERR: fail to create socket for UmpManager\n");
}

// Only the count, lock and target are reset; old slot contents stay in memory until initUmpClient
// overwrites a reused slot.
void clearUmpClients(UmpManager* manager) {
    manager->count = 0;
    manager->targetLocked = 0;
    manager->target = nullptr;
}

UmpClient* lookupUmpClient(UmpManager* manager, uint32_t ip) {
    for (int i = 0; i < usedEntries(manager); ++i) {
        if (manager->clients[i].ip == ip) return &manager->clients[i];
    }
    return nullptr;
}

bool hasUmpClient(UmpManager* manager, uint32_t ip) { return lookupUmpClient(manager, ip) != nullptr; }

int addUmpClient(UmpManager* manager, uint32_t ip, int32_t status) {
    // An address already in the table counts as success and leaves its entry untouched, so 1 also
    // means already present; 0 comes only when every slot is used.
    if (hasUmpClient(manager, ip)) return 1;
    int index = usedEntries(manager);
    if (index >= kUmpClientCapacity) return 0;
    manager->count = index + 1;
    // The address is in network order, so its bytes in memory are the dotted octets in order.
    const auto* b = reinterpret_cast<const uint8_t*>(&ip);
    std::printf("MDNS Debug: addUmpClient: IP=%d.%d.%d.%d\n", b[0], b[1], b[2], b[3]);
    initUmpClient(&manager->clients[index], manager, ip, status);
    return 1;
}

int addUmpTarget(UmpManager* manager, uint32_t ip) {
    clearUmpClients(manager);
    if (addUmpClient(manager, ip, UCS_INIT) == 0) return 0;
    manager->target = lookupUmpClient(manager, ip);
    // Polls at once instead of waiting for the next tick; after the clear, the new target is the
    // only entry. The target is not locked here.
    pollUmpClients(manager);
    return 1;
}

int checkUmpTarget(UmpManager* manager, char* list) {
    // The list is emptied first, even when a locked target returns early and nothing is written.
    if (list != nullptr) list[0] = '\0';
    if (manager->targetLocked != 0) return 1;
    manager->target = nullptr;
    int ready = 0;
    std::size_t used = 0;
    for (int i = 0; i < usedEntries(manager); ++i) {
        UmpClient* client = &manager->clients[i];
        if (!isClientReady(client)) continue;
        manager->target = client;
        ++ready;
        // Once the list is full, further addresses are skipped but still counted; snprintf
        // truncates an address that does not fit.
        if (list == nullptr || used >= kUmpTargetListSize - 1) continue;
        const auto* b = reinterpret_cast<const uint8_t*>(&client->ip);
        int n = std::snprintf(list + used, kUmpTargetListSize - used, "%s%d.%d.%d.%d", used > 0 ? " " : "", b[0], b[1],
                              b[2], b[3]);
        if (n > 0) used += static_cast<std::size_t>(n);
    }
    if (ready == 1) manager->targetLocked = 1;
    return ready;
}

void pollUmpClients(UmpManager* manager) {
    for (int i = 0; i < usedEntries(manager); ++i) pollUmpClient(&manager->clients[i]);
}

void processUmpPacket(UmpManager* manager) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Reads at most kDeviceDatagramMax bytes, so rxBuffer[length] is always inside the buffer for
    // the terminating zero.
    ssize_t n = recvfrom(manager->sock.get(), manager->rxBuffer, kDeviceDatagramMax, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        std::printf("  ERR: recvmsg failed - %d\n", static_cast<int>(n));
        return;
    }
    // An empty datagram is dropped silently.
    if (n == 0) return;
    auto length = static_cast<std::size_t>(n);
    manager->rxBuffer[length] = 0;
    // Sessions are matched by sender address only; the source port is not compared.
    UmpClient* client = lookupUmpClient(manager, from.sin_addr.s_addr);
    if (client == nullptr) {
        const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
        std::printf("  ignore packet from unknown client %d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        return;
    }
    processClientPacket(client, manager->rxBuffer, length);
}
