#pragma once
// The dispatcher's own factory-test commands: the IO test, the RF switch
// (extopen, channel, bypass), the MCU reboot, and the firmware version read
// behind `getprop 3 1`.

struct ProxyServer;

void handleGpioRequest(ProxyServer* server, char** words, int count);
void handleExtopenRequest(ProxyServer* server, char** words, int count);
void handleChannelRequest(ProxyServer* server, char** words, int count);
void handleBypassRequest(ProxyServer* server, char** words, int count);
void handleMcurebootRequest(ProxyServer* server, char** words, int count);
// Answered in the property form: page 3, tag 1, length and the text in hex.
// Without a target the task ends with an ERR reply and nothing is sent.
void startFirmwareVersionProperty(ProxyServer* server);
