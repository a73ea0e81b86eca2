#pragma once
// The engine's `status`, asked over the UI protocol as any UI does: one
// request at a time, never more often than the page asks, and never waiting
// long, so that a silent engine does not hold up an answer.

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "util/UniqueFd.h"

struct EngineLink {
    using Clock = std::chrono::steady_clock;
    sockaddr_in engine{};
    UniqueFd socket;
    std::string latest;           // the engine's last status object
    Clock::time_point latestAt{};  // when it came
    Clock::time_point askedAt{};
    bool everAnswered = false;
};

// The session word of the dashboard's requests.
inline constexpr const char* kWebSession = "web";
// How long an answer stays the station's state.
inline constexpr auto kStatusFresh = std::chrono::milliseconds(2000);
// How long one /api/status waits for the engine.
inline constexpr auto kStatusWait = std::chrono::milliseconds(20);

bool openEngineLink(EngineLink* link, const sockaddr_in& engine);

// {"engine":"answering","age_ms":N,"status":{...}} or
// {"engine":"not answering"}.
std::string engineStatusJson(EngineLink* link);
