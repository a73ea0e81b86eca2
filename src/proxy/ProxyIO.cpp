/*
 * Sends UI replies over the UI socket and receives UI requests on it. onUiPacket accepts a
 * datagram only from an allowed sender, stores that sender as uiPeer and passes the text to
 * handleRequest. Every reply form then goes to uiPeer, formatted in replyBuf as "<session> <kind>
 * <text>". A task's starter is kept as taskPeer for its final reply. A running task's reply is
 * deposited with its session and peer, so a later poll from that client can fetch it once.
 */
#include "proxy/ProxyIO.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyServer.h"
#include "util/SafeConsole.h"

// Nothing is sent until some request has been accepted, since uiPeerLen stays 0 until then.
void sendUiResponse(ProxyServer* server, std::string_view text) {
    if (server->uiPeerLen == 0) return;
    // Replies are best effort: the UI polls again when one is lost.
    (void)sendto(server->uiSocket.get(), text.data(), text.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server->uiPeer), server->uiPeerLen);
}

// With no remembered starter (taskPeerLen 0, as after releaseCurrentTask), the reply goes to the
// latest UI sender instead.
void sendTaskReply(ProxyServer* server, std::string_view text) {
    if (server->taskPeerLen == 0) {
        sendUiResponse(server, text);
        return;
    }
    (void)sendto(server->uiSocket.get(), text.data(), text.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server->taskPeer), server->taskPeerLen);
}

void rememberTaskPeer(ProxyServer* server) {
    if (server->uiPeerLen == 0) return;
    server->taskPeer = server->uiPeer;
    server->taskPeerLen = server->uiPeerLen;
}

void sendUiAck(ProxyServer* server) {
    server->replyBuf.format("%s ACK", server->session.c_str());
    sendUiResponse(server, server->replyBuf.view());
}

void reportUiOk(ProxyServer* server, const char* text) {
    server->replyBuf.format("%s OK %s", server->session.c_str(), text);
    sendUiResponse(server, server->replyBuf.view());
}

void reportUiError(ProxyServer* server, const char* text) {
    server->replyBuf.format("%s ERR %s", server->session.c_str(), text);
    sendUiResponse(server, server->replyBuf.view());
}

UmpClient* requireReadyTarget(ProxyServer* server, const char* refusal) {
    UmpClient* target = readyTarget(server);
    if (target == nullptr) reportUiError(server, refusal);
    return target;
}

void reportUiNak(ProxyServer* server) {
    server->replyBuf.format("%s NAK unknown command '%s'", server->session.c_str(), server->command.c_str());
    sendUiResponse(server, server->replyBuf.view());
}

void clearProxyDeposit(ProxyServer* server) {
    server->depositSession.clear();
    server->depositCommand.clear();
    server->depositReply.clear();
    server->depositPeerLen = 0;
}

// Only a non-empty reply of the current runner is deposited. The runner's reply is then cleared so
// the next tick does not deposit the same text again, and a newer reply replaces the older
// deposit.
void setProxyDeposit(ProxyServer* server) {
    Runner* runner = server->curRunner;
    if (runner == nullptr || runner->reply.empty()) return;
    clearProxyDeposit(server);
    server->depositCommand.assign(runner->taskName.view());
    server->depositSession.assign(runner->session.view());
    server->depositReply.assign(runner->reply.view());
    server->depositPeer = server->taskPeer;
    server->depositPeerLen = server->taskPeerLen;
    runner->reply.clear();
}

bool isDepositForSender(const ProxyServer* server, std::string_view session) {
    if (server->depositSession.empty() || !(server->depositSession == session)) return false;
    // A task started without a known sender (never from the UI socket) is
    // served by its session alone.
    if (server->depositPeerLen == 0) return true;
    // The sender is identified by IPv4 address and UDP port, so a client that polls from a new
    // port no longer matches.
    return server->uiPeerLen != 0 && server->uiPeer.sin_addr.s_addr == server->depositPeer.sin_addr.s_addr &&
           server->uiPeer.sin_port == server->depositPeer.sin_port;
}

namespace {

// With no config every sender is accepted. Only the last refused address is remembered, so two
// refused senders taking turns each get logged every time.
bool isUiSenderAllowed(ProxyServer* server, in_addr sender) {
    if (server->config == nullptr || isUiClientAllowed(&server->config->uiClients, sender)) return true;
    // One line per new refused sender, so a flood cannot fill the console.
    if (sender.s_addr != server->lastRefusedSender.s_addr) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sender, text, sizeof text);
        std::printf("  ignore ui request from %s (not in uiClients)\n", text);
        server->lastRefusedSender = sender;
    }
    return false;
}

}  // namespace

void onUiPacket(ProxyServer* server) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    // At most kUiRequestMax bytes are read and the terminator is written at requestBuf[received],
    // so requestBuf needs kUiRequestMax + 1 bytes.
    ssize_t received = recvfrom(server->uiSocket.get(), server->requestBuf, kUiRequestMax, 0,
                                reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::printf("  ERR: recvmsg failed - %d\n", -1);
        return;
    }
    // An empty datagram is dropped without a reply.
    if (received == 0) return;
    if (!isUiSenderAllowed(server, peer.sin_addr)) return;
    // Stored before dispatch, so every reply to this request, and a task peer taken from it, goes
    // to this sender.
    server->uiPeer = peer;
    server->uiPeerLen = sizeof server->uiPeer;
    // Line feed and carriage return separate words; other control bytes
    // read as '?' and so never reach a reply, the console or a log name.
    maskControlBytes(server->requestBuf, static_cast<std::size_t>(received), std::string_view("\n\r\0", 3));
    server->requestBuf[received] = '\0';
    handleRequest(server, server->requestBuf);
}
