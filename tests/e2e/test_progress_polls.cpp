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

class ProgressPollTest : public StationLineTest {};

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
