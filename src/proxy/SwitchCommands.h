#pragma once
// The dispatcher's own factory-test commands: the IO test, the RF switch
// (extopen, channel, bypass) and the MCU reboot.

struct ProxyServer;

void handleGpio(ProxyServer* server, char** words, int count);
void handleExtopen(ProxyServer* server, char** words, int count);
void handleChannel(ProxyServer* server, char** words, int count);
void handleBypass(ProxyServer* server, char** words, int count);
void handleMcureboot(ProxyServer* server, char** words, int count);
