#pragma once
// Commands that start RF work or check the station: check (and, later,
// measure, start, stop, test).

struct ProxyServer;

void handleCheckRequest(ProxyServer* server, char** words, int count);
