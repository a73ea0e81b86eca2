/*
 * Runs one loop that serves every added simulated device. add() binds a UDP socket for each device
 * and, when its config asks, an mDNS responder and a packet socket for reset frames, all kept in
 * one Entry. serveOnce() waits on all these descriptors at once, cutting the wait short for the
 * earliest held reply. It then sends the replies that are due and dispatches each readable
 * descriptor. Replies go only to the sender last recorded in Entry::engine. One shared buffer_
 * takes every read, so each read overwrites the one before.
 */
#include "SimDutServer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/st_encrypt.h"
#include "device/tsp_ump.h"
#include "util/TimeUtil.h"

namespace {

// Milliseconds on the monotonic clock: the time base that nextReplyMs and dueReplies due times are
// compared against.
int64_t nowMs() {
    return monotonicMicros() / 1000;
}

// A packet socket for factory-reset frames arriving on the interface.
UniqueFd openResetListener(const std::string& interface, std::string* error) {
    // Every failure path returns an invalid UniqueFd, so callers test valid() and read the reason
    // from error.
    auto fail = [&](const std::string& what) {
        if (error) *error = "reset_if=" + interface + ": " + what;
        return UniqueFd();
    };
    unsigned index = if_nametoindex(interface.c_str());
    if (index == 0) return fail("no such interface");
    // Protocol 0 until bound, so that no frame of another interface gets in first.
    UniqueFd sock(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid())
        return fail(std::string("cannot open a packet socket: ") + std::strerror(errno) +
                    " (needs root or CAP_NET_RAW)");
    // select can only watch descriptors below FD_SETSIZE, and FD_SET on a higher one would write
    // past the fd_set.
    if (sock.get() >= FD_SETSIZE) return fail("too many open files");
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    // Once bound, only frames of kResetEtherType arriving on this one interface reach the socket.
    local.sll_protocol = htons(kResetEtherType);
    local.sll_ifindex = static_cast<int>(index);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(std::string("cannot bind the packet socket: ") + std::strerror(errno));
    return sock;
}

}  // namespace

bool SimDutServer::add(const SimDutConfig& config, std::string* error) {
    std::string where = dottedIp(config.ip) + ":" + std::to_string(config.port);
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The same FD_SETSIZE limit as the reset listener, because this socket also goes into the
    // select set.
    if (!sock.valid() || sock.get() >= FD_SETSIZE) {
        if (error) *error = "cannot make a socket for " + where + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = config.ip;
    local.sin_port = htons(config.port);
    // The socket is bound to config.ip as well as the port, so devices on different addresses can
    // share a port number.
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (error) *error = "cannot bind " + where + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<MdnsResponder> mdns;
    if (!config.mdnsName.empty()) {
        mdns = std::make_unique<MdnsResponder>(MdnsIdentity{config.mdnsName, config.ip, config.port}, log_);
        mdns->captureTo(config.captureDir);
        // On failure, open has set error, and the UDP socket closes when sock goes out of scope.
        if (!mdns->open(error)) return false;
    }
    UniqueFd resetSocket;
    // The listener is opened only when an interface is configured; if opening fails,
    // openResetListener's reason stays in error.
    if (!config.resetInterface.empty() && !(resetSocket = openResetListener(config.resetInterface, error)).valid())
        return false;
    // A new entry has no engine, so send drops every frame until receive records a sender.
    duts_.push_back(Entry{std::make_unique<SimDut>(config, log_), std::move(sock), std::nullopt, std::move(mdns),
                          std::move(resetSocket), MessageCapture(config.captureDir)});
    return true;
}

bool SimDutServer::serveOnce(int timeoutMs, const sigset_t* waitMask) {
    fd_set readable;
    FD_ZERO(&readable);
    // top tracks the highest descriptor because pselect needs top + 1. With no entries it stays -1
    // and pselect only sleeps.
    int top = -1;
    for (const Entry& entry : duts_) {
        FD_SET(entry.socket.get(), &readable);
        top = std::max(top, entry.socket.get());
        if (entry.mdns) {
            FD_SET(entry.mdns->fd(), &readable);
            top = std::max(top, entry.mdns->fd());
        }
        if (entry.resetSocket.valid()) {
            FD_SET(entry.resetSocket.get(), &readable);
            top = std::max(top, entry.resetSocket.get());
        }
    }
    // A held answer falling due ends the wait as a datagram would.
    int64_t waitMs = std::max(timeoutMs, 0);
    // Each held reply can shorten the wait. For example, timeoutMs 500 with a reply due in 120 ms
    // gives 120, and an overdue reply gives 0.
    for (const Entry& entry : duts_) {
        if (std::optional<int64_t> due = entry.dut->nextReplyMs())
            waitMs = std::clamp(*due - nowMs(), int64_t{0}, waitMs);
    }
    // Splits milliseconds into seconds and nanoseconds, for example 1250 ms becomes {1,
    // 250000000}.
    timespec wait{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000L};
    int ready = ::pselect(top + 1, &readable, nullptr, nullptr, &wait, waitMask);
    // EINTR counts as success so the caller can react to the signal and loop again; any other
    // failure returns false.
    if (ready < 0) return errno == EINTR;
    for (Entry& entry : duts_) {
        // sendDue runs for every entry even when the wait timed out (ready == 0); that is how held
        // replies get out without new input.
        sendDue(entry);
        if (ready > 0 && FD_ISSET(entry.socket.get(), &readable)) receive(entry);
        if (ready > 0 && entry.mdns && FD_ISSET(entry.mdns->fd(), &readable)) entry.mdns->receive(nowMs());
        if (ready > 0 && entry.resetSocket.valid() && FD_ISSET(entry.resetSocket.get(), &readable))
            receiveResetFrame(entry);
    }
    return true;
}

void SimDutServer::sendDue(Entry& entry) {
    // dueReplies(now) yields the held replies that are ready; each goes through send, so it
    // reaches the recorded engine.
    for (const Frame& reply : entry.dut->dueReplies(nowMs())) send(entry, reply);
}

void SimDutServer::receive(Entry& entry) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(entry.socket.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed read, or a sender that is not IPv4, is dropped without touching engine or the
    // device.
    if (n < 0 || fromLength != sizeof from || from.sin_family != AF_INET) return;
    // Every accepted datagram replaces the engine, so replies always follow the most recent
    // sender.
    entry.engine = from;
    std::vector<Frame> replies =
        entry.dut->handle(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), nowMs());
    for (const Frame& reply : replies) send(entry, reply);
}

void SimDutServer::receiveResetFrame(Entry& entry) {
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(entry.resetSocket.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A packet socket also sees what leaves the interface; the device sends none of these.
    if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) return;
    entry.dut->onResetFrame(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)), nowMs());
}

void SimDutServer::send(const Entry& entry, const Frame& frame) {
    // Before any engine has been heard from, the frame is neither captured nor sent.
    if (!entry.engine) return;
    if (entry.capture.enabled()) capture(entry, frame);
    ::sendto(entry.socket.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&*entry.engine),
             sizeof *entry.engine);
}

// The frame as sent, and its payload in the clear (decrypted with the
// session's key for the encrypted types), each labelled with the frame type.
void SimDutServer::capture(const Entry& entry, const Frame& frame) {
    const std::string label = "dut-" + dottedIp(entry.dut->config().ip) + "-";
    Problems ignored;
    // Problems are ignored because capture only needs the type and payload. A frame with no
    // locatable payload is written once, as "unknown" wire bytes.
    std::optional<TspView> view = checkTspFrame(frame, ignored);
    const std::string type = view ? std::to_string(view->type) : "unknown";
    entry.capture.write(label + "wire-" + type, frame);
    if (!view) return;
    // Only login replies and UMP data carry encrypted payloads; every other type is written in the
    // clear as it is.
    if (view->type != TSP_LOGIN_REPLY && view->type != TSP_UMP_DATA) {
        entry.capture.write(label + "plain-" + type, view->payload);
        return;
    }
    const UmpSessionKeys* keys = entry.dut->sessionKeys();
    // With no session key, or a payload no longer than the GCM overhead, only the wire copy is
    // kept.
    if (!keys || keys->sessionKeyLen <= 0 || view->payload.size() <= kGcmOverhead) return;
    std::vector<uint8_t> plain(view->payload.size() - kGcmOverhead + 1);
    int length = 0;
    if (aesGcmDecrypt(view->payload.data(), view->payload.size(), keys->sessionKey,
                      static_cast<std::size_t>(keys->sessionKeyLen), plain.data(), &length) != 0)
        return;
    // The decrypted length is clamped to the buffer before resizing, so a bad length can never
    // grow plain.
    plain.resize(static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(plain.size()))));
    entry.capture.write(label + "plain-" + type, plain);
}

bool SimDutServer::sendApInfo(std::size_t index) {
    // An out-of-range index or a device that has heard from no engine gives false, and nothing is
    // sent.
    if (index >= duts_.size() || !duts_[index].engine) return false;
    send(duts_[index], duts_[index].dut->apInfoFrame());
    return true;
}

bool SimDutServer::pressButton(std::size_t index) {
    // The same guard as sendApInfo, so the button frame is built only when it can be delivered.
    if (index >= duts_.size() || !duts_[index].engine) return false;
    send(duts_[index], duts_[index].dut->buttonFrame());
    return true;
}
