/*
 * A gtest fixture that serves one simulated instrument of a given kind on a given address through
 * ServedInstruments, then loads the source tree's fab.cfg with its log directory moved to a
 * per-process temporary path. SetUp installs a fake millisecond clock read from gNowMs and
 * captures stdout. TearDown prints that output to stderr only when the test failed. Subclasses
 * override closeInstrument to release their client before the server loop stops.
 */
#pragma once
// Runners driven directly against one simulated instrument served
// in-process, a stand-in device socket and a clock the test moves.

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/FabConfig.h"
#include "e2e/ServedInstruments.h"
#include "runner/Runner.h"
#include "unit/FakeDevice.h"
#include "util/TimeUtil.h"

// The values a runner keeps for the results log, as "name=value ...".
inline std::string taskValues(const Runner& runner) {
    std::string text;
    for (int i = 0; i < runner.values.count; ++i) {
        const TaskValue& item = runner.values.items[i];
        char value[64];
        // A leading space is added from the second item on. For example, items gain (2 decimals,
        // 3.14159) and on (0 decimals, 1) give "gain=3.14 on=1"; snprintf truncates any single
        // item that needs more than 63 characters.
        std::snprintf(value, sizeof value, "%s%s=%.*f", i > 0 ? " " : "", item.name, item.decimals, item.value);
        text += value;
    }
    return text;
}

inline int64_t gNowMs = 0;
inline int64_t fakeClock() { return gNowMs; }

class InstrumentRunnerTest : public ::testing::Test, public ServedInstruments {
protected:
    InstrumentRunnerTest(InstrumentKind kind, const char* ip) : kind_(kind), ip_(ip) {}

    void SetUp() override {
        if (!canServeInstrumentsOn(ip_))
            GTEST_SKIP() << "port 111 on " << ip_ << " cannot be bound (not root in a private namespace)";
        lxi_init();
        std::string error;
        ASSERT_TRUE(add(kind_, ip_, &error)) << error;
        start();
        initFabConfig(&config);
        ASSERT_EQ(loadFabConfig(&config, RADADO_SOURCE_DIR "/cfg/fab.cfg"), 1);
        logDir = std::filesystem::temp_directory_path() / ("radado-runner-" + std::to_string(getpid()));
        config.logDir.assign(logDir.c_str());
        // The fake time starts at 1,000,000 ms before the clock is installed, so runners see a
        // known, non-zero time; tests advance it by changing gNowMs.
        gNowMs = 1'000'000;
        setMSecsClock(fakeClock);
        testing::internal::CaptureStdout();
    }

    // The instrument's client is closed first (closeInstrument), then the
    // server stopped.
    void TearDown() override {
        if (!IsSkipped()) {
            std::string out = testing::internal::GetCapturedStdout();
            if (HasFailure()) std::fputs(out.c_str(), stderr);
        }
        // This removes the fake clock before the server and log directory go away.
        setMSecsClock(nullptr);
        closeInstrument();
        stop();
        std::filesystem::remove_all(logDir);
    }
    virtual void closeInstrument() {}

    FabConfig config{};
    FakeDeviceLink link;
    std::filesystem::path logDir;

private:
    InstrumentKind kind_;
    const char* ip_;
};
