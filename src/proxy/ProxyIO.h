#pragma once
// The UI reply forms and the deposit of a running task's pending reply.

#include <string_view>

struct ProxyServer;
struct UmpClient;

inline constexpr const char* kTargetNotReady = "待测设备未就绪";

void sendUiResponse(ProxyServer* server, std::string_view text);
// The running task's final reply, to the client that started the task.
void sendTaskReply(ProxyServer* server, std::string_view text);
// Called once, when a request has started a task: its sender is the task's
// starter.
void rememberTaskPeer(ProxyServer* server);
void sendUiAck(ProxyServer* server);
void reportUiOk(ProxyServer* server, const char* text);
void reportUiError(ProxyServer* server, const char* text);
void reportUiNak(ProxyServer* server);
// The ready target, or nullptr after replying ERR `refusal`.
UmpClient* requireReadyTarget(ProxyServer* server, const char* refusal = kTargetNotReady);

void clearProxyDeposit(ProxyServer* server);
void setProxyDeposit(ProxyServer* server);
// Whether a poll of `session` from the current sender takes the deposit: the
// session must match and the sender must be the client it is kept for.
bool isDepositForSender(const ProxyServer* server, std::string_view session);

// Receives one UI datagram and hands it to the dispatcher, when its sender
// is one of the configured UI clients.
void onUiPacket(ProxyServer* server);
