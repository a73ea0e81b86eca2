#pragma once
// The device side of session tests: a loopback socket that reads what the
// engine sends.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint16_t type = 0;
    Bytes payload;
};

// The next datagram on the socket; empty when none comes within a second.
inline Bytes receiveDatagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return {};
    Bytes buf(70000);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

// True when nothing is waiting on the socket.
inline bool nothingWaiting(int fd) {
    uint8_t byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
}

// A device session of a fresh manager whose requests reach a loopback socket
// standing in for the device; the test reads the text operations it sends
// and hands the runner its answers directly.
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "device/UmpManager.h"
#include "device/tsp_ump.h"
#include "util/UniqueFd.h"

class FakeDeviceLink {
public:
    FakeDeviceLink() {
        manager_ = std::make_unique<UmpManager>();
        initUmpManager(manager_.get(), "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        device_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        bind(device_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t len = sizeof any;
        getsockname(device_.get(), reinterpret_cast<sockaddr*>(&any), &len);
        client_ = &manager_->clients[0];
        initUmpClient(client_, manager_.get(), htonl(INADDR_LOOPBACK), UCS_AS_OLD_DEV);
        // A logged-in session: a fixed key stands in for the handshake.
        client_->keys.sessionKeyLen = static_cast<int32_t>(kSessionKeySize);
        client_->loggedIn = 1;
        manager_->count = 1;
        client_->peer = any;
    }
    ~FakeDeviceLink() { freeSessionKeys(&client_->keys); }
    FakeDeviceLink(const FakeDeviceLink&) = delete;
    FakeDeviceLink& operator=(const FakeDeviceLink&) = delete;

    UmpClient* client() { return client_; }

    // The payload of the next clear frame of `type` the device received,
    // skipping others; empty when none is waiting.
    Bytes nextFrame(uint16_t type) {
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = recv(device_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) return {};
            auto size = static_cast<std::size_t>(n);
            if (size < kTspHeadSize || readLe16(&buf[4]) != type) continue;
            return Bytes(buf + kTspHeadSize, buf + size);
        }
    }

    // The text of the next test operation the device received (without its
    // sequence and CR LF); "" when none is waiting.
    std::string nextTestOper() {
        Bytes payload = nextFrame(TSP_TEST_OPER);
        if (payload.size() < 6) return "";
        return std::string(payload.begin() + 4, payload.end() - 2);
    }

    // Every text operation waiting, in order.
    std::vector<std::string> testOpers() {
        std::vector<std::string> all;
        for (std::string text = nextTestOper(); !text.empty(); text = nextTestOper()) all.push_back(text);
        return all;
    }

    // Whether any datagram at all is waiting (UMP requests included).
    bool quiet() { return nothingWaiting(device_.get()); }

private:
    std::unique_ptr<UmpManager> manager_;
    UniqueFd device_;
    UmpClient* client_ = nullptr;
};
