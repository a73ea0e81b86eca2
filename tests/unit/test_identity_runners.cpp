/*
 * Exercises the board registration, cpuid and property runners directly against a FakeDeviceLink,
 * with no proxy involved. Each test starts a runner, drives it with its OnTimer and OnDevicePacket
 * calls, and checks the frames sent, the reply text, the return code and the serial globals. A
 * runner returns 0 while it waits and a non-zero code once it ends. A silent device ends each
 * waiting runner after 300 quiet ticks. stdout is captured per test and printed only when the test
 * fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FakeDevice.h"
#include "config/FabConfig.h"
#include "device/UmpClient.h"
#include "runner/BoardRegRunner.h"
#include "runner/CpuidRunner.h"
#include "runner/PropertyRunners.h"

namespace {

// A device packet: a UMP head carrying `command`, then the payload.
Bytes umpPacket(uint16_t command, const Bytes& payload) {
    // The head is zero except bytes 12 and 13, which hold the command low byte first. For example,
    // 0x0777 becomes 0x77 then 0x07.
    Bytes packet(kUmpHeadSize, 0);
    packet[12] = static_cast<uint8_t>(command);
    packet[13] = static_cast<uint8_t>(command >> 8);
    for (uint8_t byte : payload) packet.push_back(byte);
    return packet;
}

class IdentityRunnersTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_boardsn[0] = '\0';
        g_devicesn[0] = '\0';
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // Captured output is shown on stderr only for failed tests, so passing runs stay quiet.
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stderr);
        g_boardsn[0] = '\0';
        g_devicesn[0] = '\0';
    }
    FakeDeviceLink link;
};

// A board registration runner on a configuration that holds a key.
struct KeyedBoardRegistration {
    KeyedBoardRegistration() {
        initFabConfig(&config);
        config.registrationKey.assign("00112233445566778899aabbccddeeff");
        initBoardRegRunner(&reg, &config);
    }
    FabConfig config;
    BoardRegRunner reg;
};

TEST_F(IdentityRunnersTest, BoardRecordCarriesSerialModelAndKey) {
    KeyedBoardRegistration board;
    BoardRegRunner& reg = board.reg;
    // Starting must reset regResult to 0, so a result left by an earlier registration is not taken
    // as this one's answer.
    link.client()->status = UCS_AS_NEW_DEV;
    link.client()->regResult = 1;  // left by an earlier registration
    startBoardRegRunner(&reg, "S1", link.client(), "ABC-X1", "ABC-X1-0001-7");
    EXPECT_EQ(link.client()->regResult, 0u);
    // The first tick sends the TSP_FACREG record. It holds the serial at offset 49, the model at
    // 81, a zero at 113, and at 114 the 16 bytes parsed from the configured hex key.
    EXPECT_EQ(boardRegRunnerOnTimer(&reg), 0);
    Bytes record = link.nextFrame(TSP_FACREG);
    ASSERT_EQ(record.size(), kFacRegRecordSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[49])), "ABC-X1-0001-7");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[81])), "ABC-X1");
    EXPECT_EQ(Bytes(record.begin() + 114, record.begin() + 130),
              (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(record[113], 0);

    // A tick without a device answer keeps waiting and does not store the serial. Once regResult
    // becomes 1, the next tick ends with OK and only then copies the serial to g_boardsn.
    EXPECT_EQ(boardRegRunnerOnTimer(&reg), 0);
    EXPECT_STREQ(g_boardsn, "");  // not before the device said yes
    link.client()->regResult = 1;
    EXPECT_EQ(boardRegRunnerOnTimer(&reg), 1);
    EXPECT_EQ(std::string(reg.runner.reply.view()), "S1 OK register success");
    EXPECT_STREQ(g_boardsn, "ABC-X1-0001-7");

    g_boardsn[0] = '\0';
    startBoardRegRunner(&reg, "S1", link.client(), "ABC-X1", "ABC-X1-0001-8");
    // 300 quiet ticks return 0, and the 301st ends with RUNNER_ERR_TIMEOUT.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(boardRegRunnerOnTimer(&reg), 0);
    EXPECT_EQ(boardRegRunnerOnTimer(&reg), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(reg.runner.reply.view()), "S1 ERR TIMEOUT");
    EXPECT_STREQ(g_boardsn, "");
}

TEST_F(IdentityRunnersTest, CpuidAnswersByGroupAndTag) {
    struct Case {
        Bytes payload;
        const char* reply;
        int result;  // an ERR reply always carries a failure code
    };
    // Payloads are read as group, tag, length, then data. Group 3 tag 28 is answered as hex bytes,
    // while tag 25 and group 1 tag 1 are answered as text. A bare group byte, or a length of 9
    // with only one data byte, fails with RUNNER_ERR_DEVICE. The group 1 tag 1 text also becomes
    // g_devicesn, checked after the loop.
    const Case cases[] = {
        {{3, 28, 4, 0x01, 0x02, 0xab, 0xcd}, "S1 OK 0102abcd", RUNNER_OK},
        {{3, 25, 3, 'M', 'S', 'N'}, "S1 OK MSN", RUNNER_OK},
        {{3}, "S1 ERR failed to read cpuid (mcu firmware outdated?)", RUNNER_ERR_DEVICE},
        // the entry runs past the end
        {{3, 28, 9, 1}, "S1 ERR failed to read cpuid (mcu firmware outdated?)", RUNNER_ERR_DEVICE},
        {{1, 1, 4, 'D', 'E', 'V', '1'}, "S1 OK DEV1", RUNNER_OK},
    };
    CpuidRunner cpuid;
    initCpuidRunner(&cpuid);
    // The same runner is restarted for every case, so each start must clear the previous case's
    // outcome.
    for (const Case& c : cases) {
        startCpuidRunner(&cpuid, "S1", link.client(), "cpuid");
        EXPECT_EQ(CpuidRunnerOnTimer(&cpuid), 0);
        Bytes other = umpPacket(0x0101, c.payload);
        // A packet with another command must be ignored, and the runner keeps waiting.
        EXPECT_EQ(CpuidRunnerOnDevicePacket(&cpuid, other.data(), static_cast<int>(other.size())), 0);
        Bytes reply = umpPacket(UMP_PROP_REPLY, c.payload);
        EXPECT_EQ(CpuidRunnerOnDevicePacket(&cpuid, reply.data(), static_cast<int>(reply.size())), c.result);
        EXPECT_EQ(std::string(cpuid.runner.reply.view()), c.reply);
        // A tick after the answer returns the same code, so an ended runner keeps its outcome.
        EXPECT_EQ(CpuidRunnerOnTimer(&cpuid), c.result);
    }
    EXPECT_STREQ(g_devicesn, "DEV1");
}

TEST_F(IdentityRunnersTest, PropertyAnswersAreTheirPayloadInHex) {
    GetPropRunner get;
    initGetPropRunner(&get);
    startGetPropRunner(&get, "S1", link.client(), "3", "1");
    GetPropRunnerOnTimer(&get);
    // The first tick sent the property request to the link.
    EXPECT_FALSE(link.quiet());
    Bytes empty = umpPacket(UMP_PROP_REPLY, {});
    EXPECT_EQ(GetPropRunnerOnDevicePacket(&get, empty.data(), static_cast<int>(empty.size())), 1);
    EXPECT_EQ(std::string(get.runner.reply.view()), "S1 OK 030100");

    startGetPropRunner(&get, "S1", link.client(), "1", "5");
    GetPropRunnerOnTimer(&get);
    // The getprop runner takes a packet with command 0x0777 as its answer and prints its payload
    // byte by byte in hex.
    Bytes payload = umpPacket(0x0777, {0x01, 0x05, 0x02, 0x80, 0xff});
    EXPECT_EQ(GetPropRunnerOnDevicePacket(&get, payload.data(), static_cast<int>(payload.size())), 1);
    EXPECT_EQ(std::string(get.runner.reply.view()), "S1 OK 01050280ff");

    SetPropRunner set;
    initSetPropRunner(&set);
    startSetPropRunner(&set, "S1", link.client(), "2", "4", "300", "2");
    // The string arguments are parsed at start, giving page 2 and data 300, which does not fit in
    // one byte.
    EXPECT_EQ(set.page, 2u);
    EXPECT_EQ(set.data, 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(SetPropRunnerOnTimer(&set), 0);
    EXPECT_EQ(SetPropRunnerOnTimer(&set), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(set.runner.reply.view()), "S1 ERR TIMEOUT");
}

// A silent device: each ends with an ERR that carries a failure code, so
// the results log never records it as a success.
TEST_F(IdentityRunnersTest, SilenceEndsWithAFailureCode) {
    CpuidRunner cpuid;
    initCpuidRunner(&cpuid);
    // Both runners are started before the loop, so each case ticks a runner that is already
    // waiting.
    startCpuidRunner(&cpuid, "S1", link.client(), "cpuid");
    GetPropRunner get;
    initGetPropRunner(&get);
    startGetPropRunner(&get, "S1", link.client(), "3", "1");
    struct Case {
        const char* name;
        // runnerSlot adapts each typed OnTimer function to a TimerCallback that takes void*, so
        // one loop can drive both runners.
        TimerCallback tick;
        void* context;
        const Runner* runner;
    };
    const Case cases[] = {
        {"cpuid", runnerSlot<CpuidRunnerOnTimer>, &cpuid, &cpuid.runner},
        {"getprop", runnerSlot<GetPropRunnerOnTimer>, &get, &get.runner},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 300; ++i) ASSERT_EQ(c.tick(c.context), 0) << c.name;
        EXPECT_EQ(c.tick(c.context), RUNNER_ERR_TIMEOUT) << c.name;
        EXPECT_EQ(std::string(c.runner->reply.view()), "S1 ERR TIMEOUT") << c.name;
    }
}

// A registration is done only when the device confirms it or reports that
// very board serial; its refusal is an ERR with the device's own words, and
// the remembered board serial never takes the operator's word.
TEST_F(IdentityRunnersTest, BoardRegistrationNeedsTheDevicesWord) {
    KeyedBoardRegistration board;
    BoardRegRunner& reg = board.reg;
    struct Case {
        const char* what;
        uint32_t regResult;
        const char* message;
        const char* reportedBoard;  // the board serial the device reported meanwhile
        int result;
        const char* reply;
        const char* boardsn;
    };
    // "no answer" keeps waiting with an empty reply. A refusal ends with an ERR carrying the
    // device's message, or plain "register fail" when the message is empty. A confirmation stores
    // the operator's serial, and a reported serial equal to the requested one ends OK as already
    // registered. A different reported serial keeps the runner waiting and leaves the device's
    // serial in g_boardsn.
    const Case cases[] = {
        {"no answer", 0, "", "", 0, "", ""},
        {"refused", kRegRefused, "register fail: bad key", "", RUNNER_ERR_DEVICE, "S1 ERR register fail: bad key",
         ""},
        {"refused, no words", kRegRefused, "", "", RUNNER_ERR_DEVICE, "S1 ERR register fail", ""},
        {"confirmed", 1, "", "", RUNNER_OK, "S1 OK register success", "ABC-X1-0001-7"},
        {"reports this board", 0, "", "ABC-X1-0001-7", RUNNER_OK, "S1 OK device already registered",
         "ABC-X1-0001-7"},
        {"reports another board", 0, "", "ABC-X1-0002-7", 0, "", "ABC-X1-0002-7"},
    };
    for (const Case& c : cases) {
        // A device that already has a serial of its own is no registration.
        link.client()->status = UCS_AS_OLD_DEV;
        // g_boardsn is cleared on each case, so a serial left by the previous case is not read as
        // a report from the device.
        g_boardsn[0] = '\0';
        startBoardRegRunner(&reg, "S1", link.client(), "ABC-X1", "ABC-X1-0001-7");
        // Two ticks first send the record and then wait, so the third tick is the one that sees
        // the device's answer.
        EXPECT_EQ(boardRegRunnerOnTimer(&reg), 0) << c.what;
        EXPECT_EQ(boardRegRunnerOnTimer(&reg), 0) << c.what;
        link.client()->regResult = c.regResult;
        std::snprintf(link.client()->regMessage, sizeof link.client()->regMessage, "%s", c.message);
        std::snprintf(g_boardsn, sizeof g_boardsn, "%s", c.reportedBoard);
        EXPECT_EQ(boardRegRunnerOnTimer(&reg), c.result) << c.what;
        EXPECT_EQ(std::string(reg.runner.reply.view()), c.reply) << c.what;
        EXPECT_STREQ(g_boardsn, c.boardsn) << c.what;
    }
}

}  // namespace
