#pragma once
// Read-only commands for clients that drive the engine step by step:
// `status`, answered at any time, and `record`.

#include <string_view>

struct ProxyServer;

inline constexpr std::string_view kStatusWord = "status";

// ACK, then "<session> OK " and one JSON object: the engine's version, the
// running task (name, session, start and latest progress; empty when idle),
// the target and its session state, the serial numbers last read, whether
// the instruments are open and how the settings were loaded.
void handleStatus(ProxyServer* server);

// "<session> OK " and the session's last finished task, the object of its
// results line; ERR when the session has none or it does not fit a datagram.
void handleRecord(ProxyServer* server, char** words, int count);
