#pragma once
// upgrade: the device's firmware. ram|rom <md5> <url> [version] through the
// factory test service; mcu|app <md5> <url> by the device's own upgrade.

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

void handleUpgrade(ProxyServer* server, char** words, int count);
std::span<const Subcommand> upgradeSubcommands();
