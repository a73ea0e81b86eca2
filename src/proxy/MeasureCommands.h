#pragma once
// measure: the RF calibrations and measurements.

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

// Below 5000 MHz the RSSI is steered towards this reading, not the
// configured one.
inline constexpr int kLowBandExpectedRssi = -70;

// measure rssiA|rssiB|senseA|senseB <MHz>, tssiA|tssiChPA <MHz> <dBm>,
// tssiB|tssiChPB <MHz> <dBm> <maxGain> <initGain> <code> <gainA> <gainB>,
// phaseNoise.
void handleMeasure(ProxyServer* server, char** words, int count);
std::span<const Subcommand> measureSubcommands();
