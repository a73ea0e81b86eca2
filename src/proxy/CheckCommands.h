#pragma once
// check: the device search and the station's instruments.

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

// check target|generator|analyzer, and the bench set-ups acpower|peak|read.
// A new check forgets the serial numbers learned from the last device.
void handleCheck(ProxyServer* server, char** words, int count);
std::span<const Subcommand> checkSubcommands();

// ta1, ta2, ta3 <address>: analyzer debug procedures, no reply at all.
void handleAnalyzerSelfTest(ProxyServer* server, char** words, int count);
