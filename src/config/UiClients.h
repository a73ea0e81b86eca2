#pragma once
// The networks whose hosts may command the engine over the UI port.

#include <netinet/in.h>

#include <cstdint>

struct cJSON;

inline constexpr int32_t kUiClientCapacity = 16;

struct UiClientNet {
    uint32_t address;  // host byte order, already masked
    uint32_t mask;
};

struct UiClientList {
    int32_t count;
    UiClientNet nets[kUiClientCapacity];
};

// Loopback only: the operator UI runs on the station unless fab.cfg says
// otherwise.
void setDefaultUiClients(UiClientList* list);
// "uiClients": an array of "a.b.c.d" or "a.b.c.d/prefix" strings. A missing
// member keeps the default; anything malformed is reported and refused.
bool readUiClients(const cJSON* json, UiClientList* list);
bool isUiClientAllowed(const UiClientList* list, in_addr sender);
// "a.b.c.d" or "a.b.c.d/prefix" into one network.
bool parseUiClientNet(const char* text, UiClientNet* net);
