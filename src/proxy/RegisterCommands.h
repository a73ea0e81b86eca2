#pragma once
// register: the device's identity and parameters, written through the
// factory test service (the board serial by a task of its own).

#include <span>

#include "proxy/Subcommand.h"

struct ProxyServer;

void handleRegister(ProxyServer* server, char** words, int count);
std::span<const Subcommand> registerSubcommands();

// The first three characters of a serial number are upper-case letters or
// '-'.
bool isUpperCaseSerial(const char* sn);
