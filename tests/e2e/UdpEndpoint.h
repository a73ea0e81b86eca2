#pragma once
// A UDP socket on 127.0.0.1 with a port of its own, as an operator UI uses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/UniqueFd.h"

// One received datagram: its payload as bytes in a string, and the sender's port already converted
// to host order.
struct Datagram {
    std::string text;
    uint16_t fromPort = 0;
};

// A UDP socket on 127.0.0.1 with a port of its own.
class UdpEndpoint {
public:
    UdpEndpoint() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = loopback(0);
        bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t len = sizeof local;
        // Reads back the port the kernel chose, because bind was asked for port 0.
        getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &len);
        port_ = ntohs(local.sin_port);
    }

    uint16_t port() const { return port_; }

    void sendTo(uint16_t port, std::string_view text) {
        sockaddr_in to = loopback(port);
        sendto(socket_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    std::optional<Datagram> receive(std::chrono::milliseconds limit) {
        pollfd readable{socket_.get(), POLLIN, 0};
        // A timeout (0) and a poll error (-1) both yield nullopt; only one ready socket goes on to
        // the read.
        if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        // 65536 bytes is more than the largest IPv4 UDP payload of 65507, so no datagram is cut
        // short.
        std::vector<char> buffer(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        return Datagram{std::string(buffer.data(), static_cast<std::size_t>(n)), ntohs(from.sin_port)};
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    UniqueFd socket_;
    uint16_t port_ = 0;
};
