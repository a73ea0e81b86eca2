#pragma once

struct ProxyServer;

// Answers `help` with the general list, or the lines of one topic, as one
// OK datagram.
void handleHelp(ProxyServer* server, char** words, int count);
