#pragma once
// The in-process station: the engine record, the simulated devices
// (radado_sim_dut) and the simulated instruments' SCPI personalities on one
// virtual clock that only the test moves. Requests go to the engine's UI
// socket as an operator UI sends them; the test then lets virtual time pass
// tick by tick, each tick served as the service loop serves it, with every
// datagram between the engine and the devices handed over at once. A 15 s
// reboot or a 24 s search takes milliseconds, and the same run gives the same
// result every time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/FabConfig.h"
#include "device/UmpClient.h"
#include "dut/SimDutServer.h"
#include "model/RfModel.h"
#include "proxy/ProxyServer.h"
#include "proxy/Reachability.h"
#include "station/InProcessInstruments.h"
#include "station/VirtualClock.h"
#include "util/UniqueFd.h"

// Keeps what the process writes to standard output (the engine's console)
// in a file the test can read at any time; hands it back to the terminal
// when done.
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class ConsoleCapture {
public:
    explicit ConsoleCapture(const std::filesystem::path& file) : path_(file) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        dup2(out.get(), STDOUT_FILENO);
    }
    ~ConsoleCapture() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

class StationFixture : public ::testing::Test {
protected:
    using Replies = std::vector<std::string>;
    static constexpr int64_t kSecond = 1'000'000;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("radado-station-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        console.emplace(dir / "console.txt");
        gStation = this;
        setReachabilityProbe(probe);
    }

    // The devices' verdict: nothing the engine sent broke the protocol.
    void TearDown() override {
        setReachabilityProbe(nullptr);
        gStation = nullptr;
        checkDevices();
        if (engine)
            for (UmpClient& client : engine->umpManager.clients) freeSessionKeys(&client.keys);
        std::string shown = console->text();
        console.reset();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- devices\n%s\n", shown.c_str(), dutLog.c_str());
        std::filesystem::remove_all(dir);
    }

    // The station as the line tests know it: the device on 127.0.0.2 with
    // `dutOptions` (radado-sim-dut's, after a colon), the instruments given
    // as radado-sim-instruments takes them, the sample configuration edited
    // by `edit`; returns once the device is added and identified.
    void startStation(const std::string& dutOptions = "",
                      const std::vector<std::string>& instrumentArgs = {"--generator", "127.0.0.20", "--analyzer",
                                                                        "127.0.0.21"},
                      const std::function<void(std::string&)>& edit = {}) {
        ASSERT_NO_FATAL_FAILURE(startEngine(instrumentArgs, edit));
        ASSERT_NO_FATAL_FAILURE(addDevice("127.0.0.2" + dutOptions));
        ASSERT_EQ(ask("S1 add 127.0.0.2", 10 * kSecond), (Replies{"S1 ACK", "S1 OK 127.0.0.2"}));
        // A device whose answers are spoiled is never identified: the test
        // goes on after the time an identification takes.
        runUntil([&] { return consoleText().find("client->status = UCS_AS_") != std::string::npos; }, 5 * kSecond);
    }

    // The instruments and the engine on a copy of the sample configuration
    // whose logs go to the test's directory.
    void startEngine(const std::vector<std::string>& instrumentArgs = {"--generator", "127.0.0.20", "--analyzer",
                                                                       "127.0.0.21"},
                     const std::function<void(std::string&)>& edit = {}) {
        for (std::size_t i = 0; i + 1 < instrumentArgs.size(); i += 2) {
            std::optional<InstrumentKind> kind = kindFromName(instrumentArgs[i].substr(2));
            ASSERT_TRUE(kind && instrumentArgs[i].starts_with("--")) << "not served in-process: " << instrumentArgs[i];
            instruments.add(*kind, instrumentArgs[i + 1]);
        }
        instruments.model.rf = &rf;

        std::ifstream sample(RADADO_SOURCE_DIR "/cfg/fab.cfg");
        std::stringstream text;
        text << sample.rdbuf();
        std::string config = text.str();
        config.replace(config.find("\"../logs\""), 9, "\"" + (dir / "logs").string() + "\"");
        if (edit) edit(config);
        std::ofstream(configPath()) << config;

        initFabConfig(&fab);
        ASSERT_EQ(loadFabConfig(&fab, configPath().c_str()), 1) << config;
        engine = std::make_unique<ProxyServer>();
        initProxyServer(engine.get(), &fab);
        sockaddr_in local = loopback(0);
        ASSERT_EQ(bind(engine->uiSocket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof engineAddr;
        getsockname(engine->uiSocket.get(), reinterpret_cast<sockaddr*>(&engineAddr), &length);
        engine->nextTickMicros = clock.micros() + kTickMicros;

        ui = newClient();
    }

    // One more simulated device, from a radado-sim-dut --dut text, with the
    // station's RF model and cable losses.
    void addDevice(const std::string& dutArgument) {
        SimDutConfig device;
        std::string error;
        ASSERT_TRUE(parseDutArgument(dutArgument, device, &error)) << error;
        device.rf = &rf;
        for (int32_t i = 0; i < fab.rxPaths.count && i < kFabTableCapacity; ++i)
            device.rxLossDb[fab.rxPaths.keys[i]] = fab.rxPaths.values[i];
        for (int32_t i = 0; i < fab.txPaths.count && i < kFabTableCapacity; ++i)
            device.txLossDb[fab.txPaths.keys[i]] = fab.txPaths.values[i];
        ASSERT_TRUE(devices->add(device, &error)) << error;
    }

    // The devices switched off and `dutArgument` switched on in their place
    // (a cable moved, another device on the bench).
    void replaceDevices(const std::string& dutArgument) {
        checkDevices();
        devices.reset();
        devices = newDevices();
        ASSERT_NO_FATAL_FAILURE(addDevice(dutArgument));
    }

    // Sends a request and lets time pass until a reply other than an ACK
    // arrives, or `limit` has passed; the replies in order. From the test's
    // UI client, or from another one of `newClient`.
    Replies ask(const std::string& line, int64_t limit = 90 * kSecond) { return askFrom(ui.get(), line, limit); }
    Replies askFrom(int client, const std::string& line, int64_t limit = 90 * kSecond) {
        sendFrom(client, line);
        Replies replies;
        int64_t end = clock.micros() + limit;
        for (;;) {
            for (std::string reply = receiveOn(client); !reply.empty(); reply = receiveOn(client)) {
                replies.push_back(reply);
                if (!reply.ends_with(" ACK")) return replies;
            }
            if (clock.micros() >= end) return replies;
            tick();
        }
    }
    // The last reply to a line.
    std::string answer(const std::string& line, int64_t limit = 30 * kSecond) {
        Replies replies = ask(line, limit);
        return replies.empty() ? "<none>" : replies.back();
    }

    // A request and what the engine answers at once, without time passing.
    void send(const std::string& line) { sendFrom(ui.get(), line); }
    void sendFrom(int client, const std::string& line) {
        sendto(client, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&engineAddr),
               sizeof engineAddr);
        settle();
    }
    // The next reply waiting, "" when none.
    std::string receive() { return receiveOn(ui.get()); }
    static std::string receiveOn(int client) {
        char buffer[65536];
        ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }
    // Another UI client on loopback, such as a second operator's shell.
    UniqueFd newClient() {
        UniqueFd client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local = loopback(0);
        EXPECT_EQ(bind(client.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        return client;
    }
    // The next reply, waiting up to `limit`; "" when none came.
    std::string nextReply(int64_t limit) {
        std::string reply;
        runUntil([&] { return !(reply = receive()).empty(); }, limit);
        return reply;
    }
    // Every reply that arrives within `span` of virtual time.
    Replies receiveFor(int64_t span) {
        Replies replies;
        int64_t end = clock.micros() + span;
        for (;;) {
            for (std::string reply = receive(); !reply.empty(); reply = receive()) replies.push_back(reply);
            if (clock.micros() >= end) return replies;
            tick();
        }
    }

    // Lets `span` of virtual time pass.
    void advance(int64_t span) {
        int64_t end = clock.micros() + span;
        while (clock.micros() < end) tick();
    }
    // Lets time pass until `done` holds (checked after every tick); false
    // when `limit` passed first.
    bool runUntil(const std::function<bool()>& done, int64_t limit) {
        int64_t end = clock.micros() + limit;
        while (!done()) {
            if (clock.micros() >= end) return false;
            tick();
        }
        return true;
    }

    // The clock moves to the engine's next tick, which runs as the service
    // loop runs it; then every datagram in flight is served.
    void tick() {
        clock.set(engine->nextTickMicros);
        if (everyTick) everyTick();
        devices->serveOnce(0);
        serveProxyPassWithin(engine.get(), 0);
        settle();
    }

    // Serves the devices and the engine in turn until no datagram waits for
    // the engine, without moving the clock.
    void settle() {
        for (int round = 0; round < 1000; ++round) {
            devices->serveOnce(0);
            if (!engineHasInput()) return;
            serveProxyPassWithin(engine.get(), 0);
        }
        ADD_FAILURE() << "the engine and the devices never went quiet";
    }

    bool engineHasInput() const {
        pollfd fds[2] = {{engine->uiSocket.get(), POLLIN, 0}, {engine->umpManager.sock.get(), POLLIN, 0}};
        return poll(fds, engine->umpManager.sock.get() >= 0 ? 2 : 1, 0) > 0;
    }

    std::string consoleText() const { return console->text(); }
    // Whether `text` shows on the console after `mark` within `limit`.
    bool consoleShows(const std::string& text, std::size_t mark = 0, int64_t limit = 5 * kSecond) {
        return runUntil([&] { return consoleText().find(text, mark) != std::string::npos; }, limit);
    }
    std::string sessionLog(const std::string& session) const {
        std::ifstream in(dir / "logs" / (session + ".log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string configPath() const { return (dir / "fab.cfg").string(); }

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    std::filesystem::path dir;
    // Off for a test whose device forgets its session on purpose: the
    // engine's next request on the old session is a violation it must meet.
    bool protocolChecked = true;
    // Another peer of the test's, served at every tick before the devices.
    std::function<void()> everyTick;
    std::optional<ConsoleCapture> console;
    VirtualClock clock;
    RfModel rf;
    InProcessInstruments instruments;
    std::string dutLog;
    std::unique_ptr<SimDutServer> devices = newDevices();
    FabConfig fab{};
    std::unique_ptr<ProxyServer> engine;
    sockaddr_in engineAddr{};
    UniqueFd ui;

private:
    std::unique_ptr<SimDutServer> newDevices() {
        return std::make_unique<SimDutServer>([this](std::string_view line) { dutLog.append(line).append("\n"); });
    }
    void checkDevices() {
        if (!protocolChecked) return;
        for (std::size_t i = 0; i < devices->size(); ++i)
            EXPECT_EQ(devices->dut(i).violationCount(), 0u) << dutLog;
    }

    // `add` finds every address a simulated device serves answering its
    // pings, and no other.
    static PingOutcome probe(const char* address, int* lossPercent, FixedText<64>* lossText) {
        in_addr asked{};
        inet_pton(AF_INET, address, &asked);
        *lossPercent = 100;
        for (std::size_t i = 0; i < gStation->devices->size(); ++i)
            if (gStation->devices->dut(i).config().ip == asked.s_addr) *lossPercent = 0;
        lossText->assign(*lossPercent == 0 ? "0%" : "100%");
        return PING_MEASURED;
    }

    static inline StationFixture* gStation = nullptr;
};
