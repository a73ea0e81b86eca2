#pragma once
// Commands that start RF work or check the station's instruments.

struct ProxyServer;

// Below 5000 MHz the RSSI is steered towards this reading, not the
// configured one.
inline constexpr int kLowBandExpectedRssi = -70;

void handleCheckRequest(ProxyServer* server, char** words, int count);
// ta1, ta2, ta3 <address>: analyzer debug procedures, no reply at all.
void handleAnalyzerSelfTest(ProxyServer* server, char** words, int count);
// measure rssiA|rssiB|senseA|senseB <frequency> (the transmit-side
// functions are refused with NAK in this build).
void handleMeasureRequest(ProxyServer* server, char** words, int count);
// stop tone|spectrum: the device stops transmitting.
void handleStopRequest(ProxyServer* server, char** words, int count);
