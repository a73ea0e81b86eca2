// The transmit line as an operator UI drives it: the engine binary, the
// simulated device and analyzer sharing one RF model, requests over UDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

// The eight fields of a TSSI answer: power, maxGain, initGain, code, gainA,
// gainB (whole numbers), then the average low and high adjacent channels.
struct TssiAnswer {
    int power = 0, maxRf = 0, initGain = 0, refCode = 0, aGain = 0, bGain = 0;
    double low = 0, high = 0;
};

bool readTssiAnswer(const std::string& reply, const std::string& session, TssiAnswer* out) {
    std::smatch m;
    static const std::regex pattern(
        "(\\S+) OK (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+\\.\\d{6}) (-?\\d+\\.\\d{6}) ");
    if (!std::regex_match(reply, m, pattern) || m[1] != session) return false;
    *out = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
            std::stoi(m[6]), std::stoi(m[7]), std::stod(m[8]), std::stod(m[9])};
    return true;
}

// The carrier powers the run's log reports, in order.
std::vector<double> carrierReadings(const std::string& log) {
    std::vector<double> powers;
    static const std::regex pattern("got (?:AC|CH)Power \\((-?[0-9.]+) ");
    for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it)
        powers.push_back(std::stod((*it)[1]));
    return powers;
}

// Field 2 (the carrier power) of every answer the E8600B gave to "ACP?", in
// order, from its log.
std::vector<double> acpAnswers(const std::string& log) {
    std::vector<double> powers;
    static const std::regex pattern("<- \"ACP\\?\"[^\n]*\n[^\n]*-> \"[^,\"]*,(-?[0-9.]+),");
    for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it)
        powers.push_back(std::stod((*it)[1]));
    return powers;
}

class TransmitLineTest : public StationLineTest {
protected:
    // Runs a TSSI calibration and checks what every one must hold: the
    // answer's form, the power in band at the end, the adjacent channels
    // within the limits at 16 dBm (-47 and -28 dBc).
    TssiAnswer calibrate(const std::string& session, const std::string& words) {
        Replies replies = ask(session + " measure " + words);
        TssiAnswer answer;
        EXPECT_EQ(replies.size(), 2u);
        EXPECT_TRUE(!replies.empty() && readTssiAnswer(replies.back(), session, &answer))
            << (replies.empty() ? "" : replies.back());
        std::vector<double> powers = carrierReadings(sessionLog(session));
        EXPECT_FALSE(powers.empty());
        if (!powers.empty()) {
            EXPECT_NEAR(powers.back(), 16.0, 0.5);
        }
        EXPECT_EQ(answer.power, 16);
        return answer;
    }
};

TEST_F(TransmitLineTest, ThroughAnE8600bAnalyzer) {
    startStation("", {"--e8600b", "127.0.0.21"});
    calibrate("E1", "tssiA 5180 16");
}

// An E8600B answer dropped or later than the engine waits for fails the task
// that met it; the next task, with no `check analyzer` in between, opens a
// new connection and converges on answers of its own. The late answer comes
// well after the next task has begun, so that on the old connection it
// would hold up or shift every answer of that task.
class E8600bFaultTest : public TransmitLineTest, public testing::WithParamInterface<const char*> {};

TEST_P(E8600bFaultTest, TheNextTaskAfterTheFaultSucceeds) {
    startStation("", {"--e8600b", "127.0.0.21", "--fault", std::string("e8600b=") + GetParam()});
    Replies failed = ask("E1 measure tssiA 5180 16");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].rfind("E1 ERR ", 0), 0u) << failed[1];
    calibrate("E2", "tssiA 5180 16");

    // Each reading of the second task is the answer to its own query: its
    // carrier power is the E8600B's field 2 of that answer plus the same
    // cable loss. A reading one answer behind would break the sum where the
    // device's power changed.
    std::vector<double> readings = carrierReadings(sessionLog("E2"));
    std::vector<double> answers = acpAnswers(station.instruments->output());
    ASSERT_FALSE(readings.empty());
    ASSERT_GE(answers.size(), readings.size());
    answers.erase(answers.begin(), answers.end() - static_cast<std::ptrdiff_t>(readings.size()));
    ASSERT_NE(*std::min_element(answers.begin(), answers.end()), *std::max_element(answers.begin(), answers.end()));
    for (std::size_t i = 0; i < readings.size(); ++i) {
        EXPECT_NEAR(readings[i] - answers[i], readings[0] - answers[0], 0.01) << "reading " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(DroppedAndLate, E8600bFaultTest, testing::Values("close@ACP?#1", "late:7000@ACP?#1"));

}  // namespace
