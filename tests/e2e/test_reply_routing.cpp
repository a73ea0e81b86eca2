// Two operators at one station, each with radctl in a shell of its own and
// the same (default) session word: every task's final reply reaches the
// radctl that started it, and no other.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

class ReplyRoutingLineTest : public StationLineTest {
protected:
    static Process radctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{RADADO_RADCTL_BIN, "--timeout", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv);
    }

    // Waits until the engine has acknowledged the task `starter` asked for.
    static bool acknowledged(Process& starter) {
        for (int i = 0; i < 250 && starter.output().find("S1 ACK\n") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        return starter.output().find("S1 ACK\n") != std::string::npos;
    }

    // The button test tells its wait as progress when radctl happens to poll.
    static std::string withoutProgress(const std::string& output) {
        std::istringstream lines(output);
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (!line.starts_with("S1 WIP ")) kept += line + "\n";
        return kept;
    }

    // A poll from a second shell, while the task runs: it must get the answer
    // of a session with nothing pending.
    static void pollFromAnotherShell() {
        Process other = radctl({"?"});
        EXPECT_EQ(other.wait(10s), 0) << other.errors();
        EXPECT_EQ(other.output(), "S1 OK \n");
    }
};

TEST_F(ReplyRoutingLineTest, AnInterruptedTasksStarterGetsItsErrAndNoLaterReply) {
    startStation();
    Process a = radctl({"test", "button"});
    ASSERT_TRUE(acknowledged(a)) << a.output() << a.errors();

    Process b = radctl({"interrupt"});
    EXPECT_EQ(b.wait(10s), 0) << b.errors();
    EXPECT_EQ(b.output(), "S1 ACK\nS1 OK 任务 S1 已被中断\n  = the task of that session was interrupted\n");
    EXPECT_EQ(a.wait(10s), 1) << a.errors();
    EXPECT_EQ(withoutProgress(a.output()), "S1 ACK\nS1 ERR task interrupted\n");
    EXPECT_TRUE(engine->outputShows("task finished with code -20 and reply S1 ERR task interrupted\n"))
        << engine->output();
    std::string results = readFile(dir / "logs" / "results.jsonl");
    EXPECT_NE(results.find("\"result\":-20"), std::string::npos) << results;
    EXPECT_NE(results.find("\"reply\":\"S1 ERR task interrupted\""), std::string::npos) << results;

    // A later task of the same session from a third shell. A client still
    // polling the session after its own task ended (as A did before it was
    // told) gets nothing of it.
    Process c = radctl({"test", "button"});
    ASSERT_TRUE(acknowledged(c)) << c.output() << c.errors();
    ui.sendTo(kEnginePort, "S1 ?");
    ASSERT_EQ(ui.receive(2s)->text, "S1 OK ");
    station.dut->signal(SIGUSR2);  // the operator presses the key
    EXPECT_EQ(c.wait(10s), 0) << c.errors();
    EXPECT_EQ(withoutProgress(c.output()), "S1 ACK\nS1 OK\n");
    ui.sendTo(kEnginePort, "S1 ?");
    EXPECT_EQ(ui.receive(2s)->text, "S1 OK ");
    EXPECT_FALSE(ui.receive(300ms));
}

TEST_F(ReplyRoutingLineTest, APollFromAnotherShellNeverTakesTheStartersReply) {
    startStation();
    Process a = radctl({"test", "button"});
    ASSERT_TRUE(acknowledged(a)) << a.output() << a.errors();
    for (int i = 0; i < 3; ++i) pollFromAnotherShell();
    station.dut->signal(SIGUSR2);
    pollFromAnotherShell();
    EXPECT_EQ(a.wait(10s), 0) << a.errors();
    EXPECT_EQ(withoutProgress(a.output()), "S1 ACK\nS1 OK\n");
    pollFromAnotherShell();
}

}  // namespace
