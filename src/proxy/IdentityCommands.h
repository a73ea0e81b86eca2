#pragma once
// Commands that read the device's identity, and the start of a factory test
// service request that most device commands share: getsn/getcfg, cpuid,
// logbaud.

#include "util/FixedText.h"

struct ProxyServer;
struct UmpClient;

// Room for the longest request text a command builds (an upgrade URL); the
// runner refuses what does not fit its own field.
using FacSipText = FixedText<1024>;

// getsn/getcfg [<word>]: without a word, the words it reads.
void handleGetSn(ProxyServer* server, char** words, int count);
void handleCpuid(ProxyServer* server, char** words, int count);
void handleLogbaud(ProxyServer* server, char** words, int count);

// Starts the factory test service request `text` and makes it the task.
void startFacSipTask(ProxyServer* server, UmpClient* client, const char* text);

// Without a target the query commands answer this ERR.
inline constexpr const char* kQueryNoTarget = "目标设备未就绪或未登陆!";
