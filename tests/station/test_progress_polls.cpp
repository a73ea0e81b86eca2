// Long measurements as an operator follows them, on the in-process station:
// the polls of a running task return its progress, and its final reply comes
// after, never in the place of a progress line.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "station/StationFixture.h"

namespace {

class ProgressPollStation : public StationFixture {
protected:
    // Starts `line` and polls its session every 200 ms until a reply other
    // than progress or the empty OK arrives; every reply after the ACK, in
    // order.
    Replies pollUntilFinal(const std::string& session, const std::string& line) {
        send(session + " " + line);
        EXPECT_EQ(receive(), session + " ACK");
        Replies replies;
        const int64_t end = clock.micros() + 120 * kSecond;
        while (clock.micros() < end) {
            advance(kSecond / 5);
            send(session + " ?");
            for (const std::string& reply : receiveFor(kSecond / 10)) {
                replies.push_back(reply);
                bool progress = reply.starts_with(session + " WIP ");
                if (!progress && reply != session + " OK ") {
                    // The answer to a poll still under way follows the pushed final reply.
                    receiveFor(kSecond * 3 / 10);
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

TEST_F(ProgressPollStation, RssiAndTssiPollsShowReadingsAndObservationsBeforeTheResult) {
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
        ASSERT_GE(counts.size(), 2u) << consoleText();
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_LT(counts.front(), counts.back());
        std::regex progress(c.progress);
        EXPECT_TRUE(std::any_of(replies.begin(), replies.end(),
                                [&](const std::string& r) { return std::regex_match(r, progress); }));
    }
}

// A phase-noise measurement waits about 10 s for the tone and the analyzer.
TEST_F(ProgressPollStation, PhaseNoisePollsShowItsWaits) {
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

}  // namespace
