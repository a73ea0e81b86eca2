#pragma once
// Commands that start RF work or check the station's instruments.

struct ProxyServer;

void handleCheckRequest(ProxyServer* server, char** words, int count);
// ta1, ta2, ta3 <address>: analyzer debug procedures, no reply at all.
void handleAnalyzerSelfTest(ProxyServer* server, char** words, int count);
