#pragma once
// Starting the real engine binary for end-to-end tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/Process.h"
#include "e2e/UdpEndpoint.h"

inline constexpr uint16_t kEnginePort = 6062;

// The engine on the sample configuration, or on the arguments given.
inline Process startEngine(std::vector<std::string> args = {RADADO_SOURCE_DIR "/cfg/fab.cfg"}) {
    args.insert(args.begin(), RADADO_ENGINE_BIN);
    return Process(args);
}

// True once the engine answers a poll on the UI port. False when it ended
// first, for example because another engine holds the port.
inline bool waitUntilServing(Process& engine) {
    using namespace std::chrono_literals;
    UdpEndpoint probe;
    for (int attempt = 0; attempt < 100 && engine.running(); ++attempt) {
        probe.sendTo(kEnginePort, "probe ?");
        std::optional<Datagram> answer = probe.receive(50ms);
        if (answer && answer->text == "probe OK ") return engine.running();
    }
    return false;
}

// The replies to one request, up to the first that is not an ACK (some
// commands work for seconds before they answer).
inline std::vector<std::string> askUntilAnswered(UdpEndpoint& ui, const std::string& line,
                                                 std::chrono::milliseconds limit) {
    ui.sendTo(kEnginePort, line);
    std::vector<std::string> replies;
    while (std::optional<Datagram> d = ui.receive(limit)) {
        replies.push_back(d->text);
        if (!d->text.ends_with(" ACK")) break;
    }
    return replies;
}
