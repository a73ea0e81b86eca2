// Answers the engine must not take: late ones that belong to a task that
// gave up, and spoiled ones whose CRCs do not match.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "station/StationFixture.h"

namespace {

class DeviceAnswersStation : public StationFixture {};

// The secret's answer comes after its task has timed out, while the next
// read waits for its own: it must be dropped unshown, never become the
// reply of that read.
TEST_F(DeviceAnswersStation, ALateSecretIsNeverTheAnswerOfTheNextRead) {
    startStation(":sip_late.6=15000", {"--generator", "127.0.0.20"});
    std::string secret = answer("S1 getsn secret", 40 * kSecond);
    EXPECT_EQ(secret.rfind("S1 ERR ", 0), 0u) << secret;
    std::string model = answer("S2 getsn model", 40 * kSecond);
    EXPECT_EQ(model.rfind("S2 ERR ", 0), 0u) << model;
    EXPECT_EQ(model.find("****"), std::string::npos) << model;
    std::string console = consoleText();
    EXPECT_NE(console.find("  ERR: fac sip answer from 127.0.0.2 with sequence"), std::string::npos) << console;
    EXPECT_EQ(console.find("OK ****"), std::string::npos) << console;
}

struct SpoiledCase {
    const char* name;
    const char* dutOptions;
    const char* command;
    const char* consoleLine;  // one for each answer dropped
};

void PrintTo(const SpoiledCase& c, std::ostream* os) { *os << c.name; }

class SpoiledAnswersStation : public StationFixture, public ::testing::WithParamInterface<SpoiledCase> {};

TEST_P(SpoiledAnswersStation, AreDroppedAndTheTaskEndsWithAnError) {
    const SpoiledCase& c = GetParam();
    // The identity record identifies the device: its property reads are
    // spoiled too.
    startStation(std::string(":apinfo=login:") + c.dutOptions, {"--generator", "127.0.0.20"});
    std::string reply = answer(std::string("S1 ") + c.command);
    EXPECT_EQ(reply.rfind("S1 ERR ", 0), 0u) << reply;
    std::string console = consoleText();
    EXPECT_NE(console.find(c.consoleLine), std::string::npos) << console;
}

INSTANTIATE_TEST_SUITE_P(
    CrcFaults, SpoiledAnswersStation,
    ::testing::Values(
        SpoiledCase{"FabAnswerWithABadHeaderCrc", "crc_fault=tsp_head", "test port",
                    "  ERR: frame from 127.0.0.2 dropped: bad header CRC\n"},
        SpoiledCase{"FabAnswerWithABadPayloadCrc", "crc_fault=tsp_payload", "test port",
                    "  ERR: frame from 127.0.0.2 dropped: bad payload CRC\n"},
        SpoiledCase{"PropertyAnswerWithABadFrameHeaderCrc", "crc_fault=tsp_head", "getprop 1 5",
                    "  ERR: frame from 127.0.0.2 dropped: bad header CRC\n"},
        SpoiledCase{"PropertyAnswerWithABadUmpHeaderCrc", "crc_fault=ump_head", "getprop 1 5",
                    "  ERR: ump packet from 127.0.0.2 dropped: bad header CRC\n"},
        SpoiledCase{"PropertyAnswerWithABadUmpPayloadCrc", "crc_fault=ump_payload", "cpuid",
                    "  ERR: ump packet from 127.0.0.2 dropped: bad payload CRC\n"}),
    [](const ::testing::TestParamInfo<SpoiledCase>& info) { return std::string(info.param.name); });

}  // namespace
