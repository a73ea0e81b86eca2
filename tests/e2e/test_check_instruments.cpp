// `check generator` and `check analyzer` against the simulated instruments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Engine.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Delegates to askUntilAnswered, giving instruments up to 15 s by default.
Replies ask(UdpEndpoint& ui, const std::string& line, std::chrono::milliseconds limit = 15s) {
    return askUntilAnswered(ui, line, limit);
}

// Polls every 20 ms until the simulator prints "ready", exits, or 5 s pass. It returns the process
// in every case, so callers assert that it is still running.
Process startInstruments(std::vector<std::string> args) {
    args.insert(args.begin(), RADADO_SIM_INSTRUMENTS_BIN);
    Process sim(args);
    auto deadline = Clock::now() + 5s;
    while (sim.running() && sim.output().find("ready") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return sim;
}

// The sample configuration with the instrument addresses replaced.
std::string configWith(const std::string& generator, const std::string& analyzer) {
    std::ifstream in(RADADO_SOURCE_DIR "/cfg/fab.cfg");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex("\"generatorIP\": \"[^\"]*\""), "\"generatorIP\": \"" + generator + "\"");
    text = std::regex_replace(text, std::regex("\"analyzerIP\": \"[^\"]*\""), "\"analyzerIP\": \"" + analyzer + "\"");
    fs::path dir = fs::temp_directory_path() / ("radado-instr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / (generator + "-" + analyzer + ".cfg");
    // The temporary stream is flushed and closed at the end of this statement, before the engine
    // is given the path.
    std::ofstream(file) << text;
    return file.string();
}

TEST(CheckInstruments, LxiGeneratorAndAnalyzerAnswerWithTheirIdentity) {
    Process sim = startInstruments({"--generator", "127.0.0.20", "--analyzer", "127.0.0.21"});
    ASSERT_TRUE(sim.running()) << sim.output() << sim.errors();
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    UdpEndpoint ui;

    Replies generator = ask(ui, "S1 check generator");
    ASSERT_EQ(generator.size(), 2u);
    EXPECT_EQ(generator[0], "S1 ACK");
    // rfind(prefix, 0) == 0 checks only the start, so any text after the identity is allowed.
    EXPECT_EQ(generator[1].rfind("S1 OK Radado,SimGen-100,SN0001,1.0", 0), 0u) << generator[1];
    // Open already: asked again without a new session.
    EXPECT_EQ(ask(ui, "S1 check generator"), generator);

    Replies analyzer = ask(ui, "S1 check analyzer");
    ASSERT_EQ(analyzer.size(), 2u);
    EXPECT_EQ(analyzer[1].rfind("S1 OK Radado,SimSA-200,SN0002,1.0", 0), 0u) << analyzer[1];
}

TEST(CheckInstruments, AnE8600bIsRecognisedOverItsSocket) {
    Process sim = startInstruments({"--e8600b", "127.0.0.22"});
    ASSERT_TRUE(sim.running()) << sim.output() << sim.errors();
    // Points the analyzer at the E8600B simulator's address.
    Process engine = startEngine({configWith("127.0.0.20", "127.0.0.22")});
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    UdpEndpoint ui;
    EXPECT_EQ(ask(ui, "S1 check analyzer"), (Replies{"S1 ACK", "S1 OK E8600B"}));
}

// liblxi itself aborts when it reconnects to an address that now refuses;
// the engine must report a switched-off instrument and keep serving.
TEST(CheckInstruments, AnInstrumentSwitchedOffIsReported) {
    Process sim = startInstruments({"--generator", "127.0.0.20"});
    ASSERT_TRUE(sim.running()) << sim.output() << sim.errors();
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    UdpEndpoint ui;
    ASSERT_EQ(ask(ui, "S1 check generator").size(), 2u);
    sim.kill();
    // The link it had fails its identity query; opening a new one is refused.
    EXPECT_EQ(ask(ui, "S1 check generator"), (Replies{"S1 ACK", "S1 ERR 无法连接信号发生器"}));
    EXPECT_EQ(ask(ui, "S1 check generator"), (Replies{"S1 ACK", "S1 ERR 无法连接信号发生器"}));
    EXPECT_TRUE(engine.running());
    // A version reply proves the engine still serves after both failures.
    EXPECT_EQ(ask(ui, "S1 version"), (Replies{"S1 ACK", "S1 OK 46.42v6e7r"}));
}

// A check proves the link it reports: after the instrument restarted (its
// old link dead) the first check answers with its identity, and after it was
// switched off the check fails, an E8600B's as well.
TEST(CheckInstruments, ACheckProvesTheLinkAfterTheInstrumentRestartedOrWentAway) {
    struct Case {
        std::vector<std::string> sim;
        std::string generator, analyzer;
        std::string check, identity, unreachable;
    } cases[] = {
        {{"--generator", "127.0.0.20"}, "127.0.0.20", "127.0.0.21", "check generator",
         "Radado,SimGen-100,SN0001,1.0", "S1 ERR 无法连接信号发生器"},
        {{"--analyzer", "127.0.0.21"}, "127.0.0.20", "127.0.0.21", "check analyzer", "Radado,SimSA-200,SN0002,1.0",
         "S1 ERR 无法连接频谱仪"},
        {{"--e8600b", "127.0.0.22"}, "127.0.0.20", "127.0.0.22", "check analyzer", "E8600B",
         "S1 ERR 无法连接频谱仪"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check + " " + c.analyzer);
        // The simulator is held in an optional so the killed process can be destroyed before a new
        // one takes the same address.
        std::optional<Process> sim = startInstruments(c.sim);
        ASSERT_TRUE(sim->running()) << sim->output() << sim->errors();
        Process engine = startEngine({configWith(c.generator, c.analyzer)});
        ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
        UdpEndpoint ui;
        Replies first = ask(ui, "S1 " + c.check);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[1].rfind("S1 OK " + c.identity, 0), 0u) << first[1];

        sim->kill();
        sim.reset();
        // Restarted on the same addresses, so the engine's earlier link to it is dead.
        sim.emplace(startInstruments(c.sim));
        ASSERT_TRUE(sim->running()) << sim->output() << sim->errors();
        // The same identity as the first check must come back over a new link, with no error
        // passed on from the dead one.
        EXPECT_EQ(ask(ui, "S1 " + c.check), first) << engine.output();

        sim->kill();
        // Each case expects the error message that belongs to its own instrument.
        EXPECT_EQ(ask(ui, "S1 " + c.check), (Replies{"S1 ACK", c.unreachable})) << engine.output();
        EXPECT_TRUE(engine.running());
    }
}

TEST(CheckInstruments, UnreachableInstrumentsAreReported) {
    Process engine = startEngine({configWith("127.0.0.40", "127.0.0.41")});
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    UdpEndpoint ui;
    EXPECT_EQ(ask(ui, "S1 check generator"), (Replies{"S1 ACK", "S1 ERR 无法连接信号发生器"}));
    EXPECT_EQ(ask(ui, "S1 check analyzer"), (Replies{"S1 ACK", "S1 ERR 无法连接频谱仪"}));
}

// An instrument that stops answering holds the engine only for the bounded
// time of one call.
TEST(CheckInstruments, ASilentInstrumentReleasesTheEngineWithinFourSeconds) {
    struct Case {
        std::vector<std::string> sim;
        std::string analyzer;
    } cases[] = {
        {{"--analyzer", "127.0.0.21", "--fault", "analyzer=silent@*IDN"}, "127.0.0.21"},
        {{"--e8600b", "127.0.0.22", "--fault", "e8600b=silent"}, "127.0.0.22"},
    };
    for (const Case& c : cases) {
        Process sim = startInstruments(c.sim);
        ASSERT_TRUE(sim.running()) << sim.output() << sim.errors();
        Process engine = startEngine({configWith("127.0.0.20", c.analyzer)});
        ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
        UdpEndpoint ui;
        UdpEndpoint second;
        // Timing starts before either command is sent, so the limit covers the whole stalled
        // check.
        auto start = Clock::now();
        ui.sendTo(kEnginePort, "S1 check analyzer");
        // Sent from a second socket right after the check, so its answer can only come once the
        // engine is free again.
        second.sendTo(kEnginePort, "S2 version");
        std::optional<Datagram> answer;
        // Skips "S2 ACK" and any other text until the version answer arrives. A 10 s silence
        // leaves answer empty and ends the loop.
        do {
            answer = second.receive(10s);
        } while (answer && answer->text != "S2 OK 46.42v6e7r");
        ASSERT_TRUE(answer) << c.analyzer << engine.output();
        // A version answer under 4 s shows that the silent instrument held the engine for less
        // than that.
        EXPECT_LT(Clock::now() - start, 4s) << c.analyzer;
        Replies check;
        while (std::optional<Datagram> d = ui.receive(1s)) check.push_back(d->text);
        EXPECT_EQ(check.back().rfind("S1 ERR ", 0), 0u) << c.analyzer;
    }
}

}  // namespace
