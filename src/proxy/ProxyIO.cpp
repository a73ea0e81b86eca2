#include "proxy/ProxyIO.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyServer.h"

void sendUiResponse(ProxyServer* server, std::string_view text) {
    if (server->uiPeerLen == 0) return;
    // Replies are best effort: the UI polls again when one is lost.
    (void)sendto(server->uiSocket.get(), text.data(), text.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server->uiPeer), server->uiPeerLen);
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

void reportUiNak(ProxyServer* server) {
    server->replyBuf.format("%s NAK unknown command '%s'", server->session.c_str(), server->command.c_str());
    sendUiResponse(server, server->replyBuf.view());
}

void clearProxyDeposit(ProxyServer* server) {
    server->depositSession.clear();
    server->depositCommand.clear();
    server->depositReply.clear();
}

void setProxyDeposit(ProxyServer* server) {
    Runner* runner = server->curRunner;
    if (runner == nullptr || runner->reply.empty()) return;
    clearProxyDeposit(server);
    server->depositCommand.assign(runner->taskName.view());
    server->depositSession.assign(runner->session.view());
    server->depositReply.assign(runner->reply.view());
    runner->reply.clear();
}

void onUiPacket(ProxyServer* server) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    ssize_t received = recvfrom(server->uiSocket.get(), server->requestBuf, kUiRequestMax, 0,
                                reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::printf("  ERR: recvmsg failed - %d\n", -1);
        return;
    }
    if (received == 0) return;
    server->uiPeer = peer;
    server->uiPeerLen = sizeof server->uiPeer;
    server->requestBuf[received] = '\0';
    handleRequest(server, server->requestBuf);
}
