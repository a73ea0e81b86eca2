#pragma once
// radado-web's command line.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct WebOptions {
    std::string config;  // fab.cfg, whose logDir holds the logs
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8062;
    sockaddr_in engine{};  // 127.0.0.1:6062 unless --engine
    bool help = false;
};

extern const char* const kWebUsage;

// Reads the arguments after the program name; on failure says why in `error`.
std::optional<WebOptions> parseWebCommandLine(std::span<const std::string_view> args, std::string& error);

// "ADDR:PORT" with a dotted IPv4 address and a port 1..65535.
std::optional<sockaddr_in> parseHostPort(std::string_view text);
