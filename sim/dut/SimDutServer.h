#pragma once
// Hosts several simulated devices in one process: one UDP socket bound to
// each device's ip:port, one select loop, replies to each datagram's sender.
// A device given an mDNS name also answers searches on its interface, one
// given a reset interface listens there for factory-reset frames.

#include <netinet/in.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MdnsResponder.h"
#include "SimDut.h"
#include "capture/MessageCapture.h"
#include "util/UniqueFd.h"

class SimDutServer {
public:
    explicit SimDutServer(SimDut::LogSink log = {}) : log_(std::move(log)) {}

    // Binds the device's address, opens its mDNS responder when it has a
    // name and its reset listener when it has an interface; false with a
    // reason when that fails.
    bool add(const SimDutConfig& config, std::string* error);

    std::size_t size() const { return duts_.size(); }
    SimDut& dut(std::size_t index) { return *duts_[index].dut; }

    // Waits at most timeoutMs for datagrams (less when a held answer falls
    // due sooner), serves every one that is ready and sends the held answers
    // that are due. With a mask, the wait runs under it (pselect), so signals
    // blocked otherwise can interrupt it. False when the wait failed for any
    // other reason than a signal.
    bool serveOnce(int timeoutMs, const sigset_t* waitMask = nullptr);

    // Sends the device's identity record to the engine it last heard from;
    // false when it has heard from none.
    bool sendApInfo(std::size_t index);
    // Presses the device's button: its fab answer goes to the engine it last
    // heard from; false when it has heard from none.
    bool pressButton(std::size_t index);

private:
    struct Entry {
        std::unique_ptr<SimDut> dut;
        UniqueFd socket;
        std::optional<sockaddr_in> engine;
        std::unique_ptr<MdnsResponder> mdns;
        UniqueFd resetSocket;  // AF_PACKET, EtherType 0x2023 on the reset interface
        MessageCapture capture;  // capture=DIR
    };

    void receive(Entry& entry);
    void receiveResetFrame(Entry& entry);
    void sendDue(Entry& entry);
    void send(const Entry& entry, const Frame& frame);
    void capture(const Entry& entry, const Frame& frame);

    SimDut::LogSink log_;
    std::vector<Entry> duts_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};
