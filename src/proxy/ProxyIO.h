#pragma once
// The UI reply forms and the deposit of a running task's pending reply.

#include <string_view>

struct ProxyServer;

void sendUiResponse(ProxyServer* server, std::string_view text);
void sendUiAck(ProxyServer* server);
void reportUiOk(ProxyServer* server, const char* text);
void reportUiError(ProxyServer* server, const char* text);
void reportUiNak(ProxyServer* server);

void clearProxyDeposit(ProxyServer* server);
void setProxyDeposit(ProxyServer* server);

// Receives one UI datagram and hands it to the dispatcher.
void onUiPacket(ProxyServer* server);
