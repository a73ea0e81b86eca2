#pragma once
// test: the device's functional tests.

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

// test port|button|mesh, test fac_sip <parameters...>.
void handleTest(ProxyServer* server, char** words, int count);
std::span<const Subcommand> testSubcommands();
