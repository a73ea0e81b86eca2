/*
 * Parses radado-web's arguments into WebOptions, starting from the defaults. Each option takes the
 * next argument as its value. --help ends parsing at once, and --config must have been given by
 * the end. Both addresses are checked as dotted IPv4 with a port 1..65535, but the engine is kept
 * as a sockaddr_in while the listen address is kept as text and a port.
 */
#include "WebOptions.h"

#include <arpa/inet.h>

#include <charconv>

const char* const kWebUsage =
    "usage: radado-web --config FILE [--listen ADDR:PORT] [--engine HOST:PORT]\n"
    "  --config FILE       the station's fab.cfg; the logs are read from its logDir\n"
    "  --listen ADDR:PORT  where the page is served (default 127.0.0.1:8062); an address\n"
    "                      other than loopback shows the station to that network\n"
    "  --engine HOST:PORT  the engine's UI port (default 127.0.0.1:6062)\n";

std::optional<sockaddr_in> parseHostPort(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The port must be digits only, so "80x", "-1" and "0" all fail.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a numeric IPv4 address, so a name such as localhost is refused.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::optional<WebOptions> parseWebCommandLine(std::span<const std::string_view> args, std::string& error) {
    WebOptions options;
    // The literal always parses, so the dereference holds.
    options.engine = *parseHostPort("127.0.0.1:6062");
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        if (option == "--help" || option == "-h") {
            options.help = true;
            // Returns before the --config check, so --help works alone.
            return options;
        }
        if (option != "--config" && option != "--listen" && option != "--engine") {
            error = "unknown argument '" + std::string(option) + "'";
            return std::nullopt;
        }
        if (i + 1 == args.size()) {
            error = "option " + std::string(option) + " needs a value";
            return std::nullopt;
        }
        // A repeated option keeps its last value.
        std::string_view value = args[++i];
        if (option == "--config") {
            options.config = value;
            continue;
        }
        std::optional<sockaddr_in> address = parseHostPort(value);
        if (!address) {
            error = std::string(option) + " needs ADDR:PORT (an IPv4 address and a port), not '" + std::string(value) + "'";
            return std::nullopt;
        }
        if (option == "--engine") {
            options.engine = *address;
        } else {
            options.listenHost = value.substr(0, value.rfind(':'));
            options.listenPort = ntohs(address->sin_port);
        }
    }
    if (options.config.empty()) {
        error = "--config FILE is required";
        return std::nullopt;
    }
    return options;
}
