#pragma once
// Event hooks: device and discovery events go to the current runner's
// callback of the same name, or are dropped when no task runs.

#include <cstdint>

struct ProxyServer;
struct MdnsFoundDevice;

int onMdnsFound(ProxyServer* server, const MdnsFoundDevice* device);
int onDevicePacket(void* owner, const uint8_t* data, int length);
int onFabResponse(void* owner, uint32_t value, const char* response);
int onFileResponse(void* owner, int messageType, const uint8_t* payload, int length);
int onTestResponse(void* owner, uint32_t value, const char* response);
int onFacSipTestResponse(void* owner, uint32_t value, const char* response);
