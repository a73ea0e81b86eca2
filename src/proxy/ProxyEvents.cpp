/*
 * Routes events from device discovery and from the device connections to the runner that
 * server->curRunner points at. Each forwarder returns 0 when there is no current runner or it has
 * no handler for that event. Otherwise it returns what the handler returns, with the runner's own
 * context passed along.
 */
#include "proxy/ProxyEvents.h"

#include <cstdio>

#include "discovery/MdnsFoundDevice.h"
#include "proxy/ProxyServer.h"

namespace {

// owner is cast to ProxyServer, so it must point to one.
Runner* currentRunner(void* owner) { return static_cast<ProxyServer*>(owner)->curRunner; }

}  // namespace

int onMdnsFound(ProxyServer* server, const MdnsFoundDevice* device) {
    std::printf("MDNS Debug: Found device - PTR=%s IP=%s\n", device->ptr.c_str(), device->ip.c_str());
    Runner* runner = server->curRunner;
    // A null runner or a null handler drops the found device and returns 0.
    if (runner == nullptr || runner->onDeviceFound == nullptr) {
        std::printf("MDNS Debug: No handler available - curRunner=%p\n", static_cast<void*>(runner));
        return 0;
    }
    std::printf("MDNS Debug: Calling onDeviceFound handler\n");
    return runner->onDeviceFound(runner->context, device);
}

int onDevicePacket(void* owner, const uint8_t* data, int length) {
    Runner* runner = currentRunner(owner);
    if (runner == nullptr || runner->onDevicePacket == nullptr) return 0;
    return runner->onDevicePacket(runner->context, data, length);
}

// The numeric argument is ignored; only the response text is passed on.
int onFabResponse(void* owner, uint32_t, const char* response) {
    Runner* runner = currentRunner(owner);
    if (runner == nullptr || runner->onFabResponse == nullptr) return 0;
    return runner->onFabResponse(runner->context, response);
}

int onFileResponse(void* owner, int messageType, const uint8_t* payload, int length) {
    Runner* runner = currentRunner(owner);
    if (runner == nullptr || runner->onFileResponse == nullptr) return 0;
    return runner->onFileResponse(runner->context, messageType, payload, length);
}

int onTestResponse(void* owner, uint32_t, const char* response) {
    Runner* runner = currentRunner(owner);
    if (runner == nullptr || runner->onTestResponse == nullptr) return 0;
    return runner->onTestResponse(runner->context, response);
}

int onFacSipTestResponse(void* owner, uint32_t, const char* response) {
    Runner* runner = currentRunner(owner);
    if (runner == nullptr || runner->onFacSipTestResponse == nullptr) return 0;
    return runner->onFacSipTestResponse(runner->context, response);
}
