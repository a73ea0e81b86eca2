// Micro-benchmarks of the request path and the configuration parser.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "config/FabConfig.h"
#include "proxy/ProxyHandlers.h"
#include "proxy/ProxyServer.h"
#include "util/StringUtil.h"

namespace {

void BM_HandleVersionRequest(benchmark::State& state) {
    FabConfig config;
    initFabConfig(&config);
    auto server = std::make_unique<ProxyServer>();
    initProxyServer(server.get(), &config);
    UniqueFd peer = loopbackUdpSocket();
    // Replies that handleRequest sends go to this benchmark's own loopback socket.
    server->uiPeer = loopbackAddr(localPort(peer.get()));
    server->uiPeerLen = sizeof server->uiPeer;

    static constexpr char kRequest[] = "S1 version";
    char line[sizeof kRequest];
    char drain[2048];
    QuietStdout quiet;
    int sinceDrain = 0;
    for (auto _ : state) {
        // The buffer is refilled on every iteration so each call sees the whole request, even if
        // an earlier call wrote into it.
        std::memcpy(line, kRequest, sizeof kRequest);
        handleRequest(server.get(), line);
        // ACK and OK go to the peer; keep its queue short.
        if (++sinceDrain == 32) {
            // Reads without blocking until the queue is empty and recv fails.
            while (recv(peer.get(), drain, sizeof drain, MSG_DONTWAIT) >= 0) {
            }
            sinceDrain = 0;
        }
    }
}
BENCHMARK(BM_HandleVersionRequest);

void BM_SplitArgs64Words(benchmark::State& state) {
    std::string text;
    // Builds kUiMaxWords words, "word0 word1 ...", so splitArgs fills the words array to capacity.
    for (int i = 0; i < kUiMaxWords; ++i) text.append(i == 0 ? "" : " ").append("word").append(std::to_string(i));
    // One extra byte holds the terminating NUL.
    std::string line(text.size() + 1, '\0');
    char* words[kUiMaxWords];
    for (auto _ : state) {
        std::memcpy(line.data(), text.c_str(), text.size() + 1);  // splitArgs cuts the line
        int count = splitArgs(line.data(), " \n\r", words);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_SplitArgs64Words);

void BM_ParseSampleFabConfig(benchmark::State& state) {
    std::ifstream file(RADADO_SAMPLE_CFG);
    // An unopenable file leaves text empty; the check after the loop reports that.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto config = std::make_unique<FabConfig>();
    QuietStdout quiet;
    for (auto _ : state) {
        // Parsing runs from the in-memory text, so reading the file is not timed.
        int valid = parseFabConfig(RADADO_SAMPLE_CFG, config.get(), text.c_str(), text.size());
        benchmark::DoNotOptimize(valid);
    }
    // One untimed parse after the loop reports a failing configuration as an error rather than as
    // a timing.
    if (!parseFabConfig(RADADO_SAMPLE_CFG, config.get(), text.c_str(), text.size())) {
        state.SkipWithError("the sample configuration does not parse");
    }
}
BENCHMARK(BM_ParseSampleFabConfig);

}  // namespace
