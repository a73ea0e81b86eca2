// radado-web: one station at a glance in a browser, read-only. It follows
// the station's results.jsonl and duts.jsonl and asks the engine for its
// `status` over the UI port; it sends the engine nothing else.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RadctlResults.h"
#include "WebOptions.h"
#include "WebServer.h"

namespace {

// Stays null until the port is bound, so a signal that arrives earlier finds nothing to stop.
httplib::Server* g_server = nullptr;

// Handles SIGINT and SIGTERM by stopping the server, which makes listen_after_bind return and main
// exit with 0.
void stopServing(int) {
    if (g_server != nullptr) g_server->stop();
}

// If the file cannot be opened, the stream reads nothing and the result is an empty string.
std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    // Skips argv[0], the program's own name.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string error;
    std::optional<WebOptions> options = parseWebCommandLine(args, error);
    if (!options) {
        std::fprintf(stderr, "radado-web: %s\n%s", error.c_str(), kWebUsage);
        // Every startup failure exits with 2; only help and a clean stop exit with 0.
        return 2;
    }
    if (options->help) {
        std::fputs(kWebUsage, stdout);
        return 0;
    }
    std::string logDir;
    if (!radctl::readLogDir(options->config, logDir, error)) {
        std::fprintf(stderr, "radado-web: %s\n", error.c_str());
        return 2;
    }
    static WebState state;
    if (!openEngineLink(&state.engine, options->engine)) {
        std::fprintf(stderr, "radado-web: cannot open a UDP socket to the engine\n");
        return 2;
    }
    // A missing Chart.js is not fatal: the empty string tells the page to draw no charts.
    state.chartJs = readWholeFile(kChartJsPath);
    if (state.chartJs.empty()) std::printf("radado-web: cannot read %s, the page draws no charts\n", kChartJsPath);
    openStationStore(&state.store, logDir);

    httplib::Server server;
    installRoutes(server, state);
    // The URL is printed and the signals are caught only after the port is held.
    if (!server.bind_to_port(options->listenHost, options->listenPort)) {
        std::fprintf(stderr, "radado-web: cannot listen on %s:%u\n", options->listenHost.c_str(), options->listenPort);
        return 2;
    }
    g_server = &server;
    std::signal(SIGINT, stopServing);
    std::signal(SIGTERM, stopServing);
    std::printf("radado-web: the station's page is at http://%s:%u/ (logs in %s)\n", options->listenHost.c_str(),
                options->listenPort, logDir.c_str());
    std::fflush(stdout);
    // Blocks, answering requests, until stopServing calls stop.
    server.listen_after_bind();
    return 0;
}
