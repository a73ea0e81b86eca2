#pragma once
// start and stop: the device's radio sends a tone or a spectrum until it is
// stopped.

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

// start tone freqBias|phaseNoise, start spectrum flatness, start aging.
void handleStart(ProxyServer* server, char** words, int count);
std::span<const Subcommand> startSubcommands();

// stop tone|spectrum: the device stops transmitting.
void handleStop(ProxyServer* server, char** words, int count);
std::span<const Subcommand> stopSubcommands();
