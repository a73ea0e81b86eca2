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
