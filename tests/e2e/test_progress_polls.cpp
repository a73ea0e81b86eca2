// Long measurements on the virtual station as an operator follows them: the
// polls of a running task return its progress, and its final reply comes
// after, never in the place of a progress line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

class ProgressPollTest : public StationLineTest {
protected:
    // Starts `line` and polls its session every 200 ms until a reply other
    // than progress or the empty OK arrives; every reply after the ACK, in
    // order.
    Replies pollUntilFinal(const std::string& session, const std::string& line) {
        ui.sendTo(kEnginePort, session + " " + line);
        std::optional<Datagram> ack = ui.receive(5s);
        EXPECT_TRUE(ack && ack->text == session + " ACK") << (ack ? ack->text : "<none>");
        Replies replies;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            ui.sendTo(kEnginePort, session + " ?");
            while (std::optional<Datagram> d = ui.receive(100ms)) {
                replies.push_back(d->text);
                bool progress = d->text.starts_with(session + " WIP ");
                if (!progress && d->text != session + " OK ") {
                    // The answer to a poll still under way follows the pushed final reply.
                    while (ui.receive(300ms)) {
                    }
                    return replies;
                }
            }
        }
        ADD_FAILURE() << line << ": no final reply";
        return replies;
    }

    // The numbers that follow `label` in the progress lines, in order.
    static std::vector<int> progressCounts(const Replies& replies, const std::string& label) {
        std::vector<int> counts;
        const std::regex pattern(".* WIP " + label + " ([0-9]+)[:,].*");
        std::smatch m;
        for (const std::string& reply : replies)
            if (std::regex_match(reply, m, pattern)) counts.push_back(std::stoi(m[1]));
        return counts;
    }
};

TEST_F(ProgressPollTest, RssiAndTssiPollsShowReadingsAndObservationsBeforeTheResult) {
    startStation();
    struct Case {
        const char* session;
        const char* line;
        const char* label;     // the progress lines count these
        const char* progress;  // a whole progress line the run shows at least once
        const char* final;
    };
    const Case cases[] = {
        {"R1", "measure rssiA 5180", "reading",
         "R1 WIP reading ([0-9]+): generator -?[0-9]+ dBm, device -?[0-9]+, expect -?[0-9]+", "R1 OK -3 [0-9]+"},
        {"T1", "measure tssiA 5180 16", "observation",
         "T1 WIP observation ([0-9]+), (open|closed) loop: .*, power -?[0-9]+\\.[0-9]{2} dBm", "T1 OK 16 .*"},
        {"T2", "measure tssiChPA 5180 16", "observation",
         "T2 WIP observation ([0-9]+), closed loop: initGain [0-9]+ code [0-9]+ .*, power -?[0-9]+\\.[0-9]{2} dBm",
         "T2 OK 16 .*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Replies replies = pollUntilFinal(c.session, c.line);
        ASSERT_FALSE(replies.empty());
        EXPECT_TRUE(std::regex_match(replies.back(), std::regex(c.final))) << replies.back();
        std::vector<int> counts = progressCounts(replies, c.label);
        ASSERT_GE(counts.size(), 2u) << engine->output();
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_LT(counts.front(), counts.back());
        std::regex progress(c.progress);
        EXPECT_TRUE(std::any_of(replies.begin(), replies.end(),
                                [&](const std::string& r) { return std::regex_match(r, progress); }));
    }
}

// A phase-noise measurement waits about 10 s for the tone and the analyzer.
TEST_F(ProgressPollTest, PhaseNoisePollsShowItsWaits) {
    startStation();
    Replies replies = pollUntilFinal("P1", "measure phaseNoise");
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(std::regex_match(replies.back(), std::regex("P1 OK .*"))) << replies.back();
    auto seen = [&](const std::string& line) {
        return std::find(replies.begin(), replies.end(), line) != replies.end();
    };
    EXPECT_TRUE(seen("P1 WIP tone on, settling 6 s"));
    EXPECT_TRUE(seen("P1 WIP analyzer sweeping, reading in 4 s"));
}

// What the operator sees: radctl prints the progress of the measurement it
// started, then its result.
TEST_F(ProgressPollTest, RadctlShowsTheProgressOfItsMeasurement) {
    startStation();
    Process radctl({RADADO_RADCTL_BIN, "--session", "R2", "--timeout", "90", "measure", "senseA", "5180"});
    ASSERT_TRUE(radctl.started());
    EXPECT_EQ(radctl.wait(100s), 0) << radctl.errors();
    std::string out = radctl.output();
    EXPECT_NE(out.find("reading 1: generator -80 dBm, device "), std::string::npos) << out;
    EXPECT_NE(out.find("R2 OK -102"), std::string::npos) << out;
    EXPECT_LT(out.find("reading 1: generator"), out.find("R2 OK -102")) << out;
}

}  // namespace
