#pragma once
// Commands that start RF work or check the station's instruments.

struct ProxyServer;

// Below 5000 MHz the RSSI is steered towards this reading, not the
// configured one.
inline constexpr int kLowBandExpectedRssi = -70;

void handleCheckRequest(ProxyServer* server, char** words, int count);
// ta1, ta2, ta3 <address>: analyzer debug procedures, no reply at all.
void handleAnalyzerSelfTest(ProxyServer* server, char** words, int count);
// measure rssiA|rssiB|senseA|senseB <MHz>, tssiA|tssiChPA <MHz> <dBm>,
// tssiB|tssiChPB <MHz> <dBm> <maxGain> <initGain> <code> <gainA> <gainB>,
// phaseNoise.
void handleMeasureRequest(ProxyServer* server, char** words, int count);
// stop tone|spectrum: the device stops transmitting.
void handleStopRequest(ProxyServer* server, char** words, int count);
// start tone freqBias|phaseNoise, start spectrum flatness, start aging.
void handleStartRequest(ProxyServer* server, char** words, int count);
// test port|button|mesh, test fac_sip <parameters...>.
void handleTestRequest(ProxyServer* server, char** words, int count);
