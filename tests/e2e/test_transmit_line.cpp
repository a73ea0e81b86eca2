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

#include "common/LineChecks.h"
#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

using namespace line_checks;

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
        return checkTssiCalibration(replies, session, sessionLog(session));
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
