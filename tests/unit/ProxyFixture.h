#pragma once
// An engine record on loopback sockets of its own: requests go straight to
// the dispatcher (or through the UI socket), replies are read back from a
// client socket as the UI would see them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/FabConfig.h"
#include "device/UmpClient.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"

// Holds the console of a test; it is shown only when the test failed.
class QuietConsole {
public:
    QuietConsole() { testing::internal::CaptureStdout(); }
    ~QuietConsole() {
        std::string out = testing::internal::GetCapturedStdout();
        if (::testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;
};

class ProxyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        initFabConfig(&config);
        server = std::make_unique<ProxyServer>();
        initProxyServer(server.get(), &config);
        sockaddr_in any = loopback();
        ASSERT_EQ(bind(server->uiSocket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t len = sizeof serverAddr;
        getsockname(server->uiSocket.get(), reinterpret_cast<sockaddr*>(&serverAddr), &len);

        client.reset(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_EQ(bind(client.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        len = sizeof server->uiPeer;
        getsockname(client.get(), reinterpret_cast<sockaddr*>(&server->uiPeer), &len);
        server->uiPeerLen = sizeof server->uiPeer;
    }

    // The engine never tears its device table down; a test does, key objects
    // included.
    void TearDown() override {
        for (UmpClient& client : server->umpManager.clients) freeSessionKeys(&client.keys);
    }

    // A device on 127.0.0.2, identified, as the engine's target.
    void addTarget(int32_t status = UCS_AS_NEW_DEV) {
        UmpClient* target = &server->umpManager.clients[0];
        initUmpClient(target, &server->umpManager, htonl(0x7f000002), status);
        if (isClientReady(target)) {
            // Identified devices have a logged-in session; a fixed key stands in for the handshake.
            target->keys.sessionKeyLen = static_cast<int32_t>(kSessionKeySize);
            target->loggedIn = 1;
        }
        server->umpManager.count = 1;
        server->umpManager.target = target;
    }

    static sockaddr_in loopback() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    // Hands a line to the dispatcher directly.
    void request(const std::string& line) {
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        handleRequest(server.get(), text.data());
    }

    // Sends raw bytes to the UI socket and lets the engine receive them.
    void deliver(const std::string& bytes) {
        sendto(client.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&serverAddr),
               sizeof serverAddr);
        onUiPacket(server.get());
    }

    // The next reply datagram, or "<none>" when nothing arrives in time.
    std::string reply(int timeoutMs = 200) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        static char buf[65536];
        ssize_t n = recv(client.get(), buf, sizeof buf, 0);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }

    // Every reply that arrives until the line goes quiet.
    std::vector<std::string> replies(int quietMs = 50) {
        std::vector<std::string> all;
        for (std::string r = reply(quietMs); r != "<none>"; r = reply(quietMs)) all.push_back(r);
        return all;
    }

    // The one datagram that follows the ACK of a request; nothing may
    // follow it.
    std::string replyAfterAck(const std::string& line) {
        request(line);
        EXPECT_EQ(reply(), std::string(server->session.view()) + " ACK") << line;
        std::string text = reply();
        EXPECT_EQ(reply(50), "<none>") << line;
        return text;
    }

    // Splits a listing into its lines, each keeping its line feed; a trailing
    // piece without one is kept as is so that a cut listing shows up.
    static std::vector<std::string> splitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start + 1));
            start = end + 1;
        }
        return lines;
    }

    FabConfig config;
    std::unique_ptr<ProxyServer> server;
    sockaddr_in serverAddr{};
    UniqueFd client;
};
