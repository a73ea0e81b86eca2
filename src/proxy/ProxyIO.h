#pragma once
// The UI reply forms and the deposit of a running task's pending reply.

#include <string_view>

struct ProxyServer;

void sendUiResponse(ProxyServer* server, std::string_view text);
// The running task's final reply, to the latest sender of its session.
void sendTaskReply(ProxyServer* server, std::string_view text);
// Called for every request while a task runs and once when one starts.
void rememberTaskPeer(ProxyServer* server);
void sendUiAck(ProxyServer* server);
void reportUiOk(ProxyServer* server, const char* text);
void reportUiError(ProxyServer* server, const char* text);
void reportUiNak(ProxyServer* server);

void clearProxyDeposit(ProxyServer* server);
void setProxyDeposit(ProxyServer* server);

// Receives one UI datagram and hands it to the dispatcher, when its sender
// is one of the configured UI clients.
void onUiPacket(ProxyServer* server);
