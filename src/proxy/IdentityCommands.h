#pragma once
// Commands that write or read the device's identity and parameters, most of
// them carried by the factory test service: register, getsn/getcfg, cpuid,
// getprop, setprop, logbaud, and the RAM and ROM forms of upgrade.

struct ProxyServer;
struct UmpClient;

void handleRegisterRequest(ProxyServer* server, char** words, int count);
void handleGetSnRequest(ProxyServer* server, const char* session, UmpClient* client, const char* what);
void handleCpuidRequest(ProxyServer* server, const char* session, UmpClient* client, const char* word);
void handleGetPropRequest(ProxyServer* server, const char* session, UmpClient* client, const char* pageText,
                          const char* tagText);
void handleSetPropRequest(ProxyServer* server, const char* session, UmpClient* client, const char* pageText,
                          const char* tagText, const char* dataText, const char* lenText);
void handleLogbaudRequest(ProxyServer* server, char** words, int count);
// ram|rom <md5> <url> [version] through the factory test service; mcu|app
// <md5> <url> by the device's own upgrade.
void handleUpgradeRequest(ProxyServer* server, char** words, int count);

// Starts the factory test service request `text` and makes it the task.
void startFacSipTask(ProxyServer* server, UmpClient* client, const char* text);

// The first three characters of a serial number are upper-case letters or
// '-'.
bool isUpperCaseSerial(const char* sn);
