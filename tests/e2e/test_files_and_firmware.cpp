// Calibration files, firmware upgrade and factory reset as an operator UI
// drives them, against the simulated device; the reset on a LAN of network
// namespaces.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Netns.h"
#include "common/LineChecks.h"
#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

using namespace line_checks;

class FilesAndFirmwareTest : public StationLineTest {
protected:
    // Writes into the fixture's scratch folder and returns the file's path.
    std::string writeFile(const Bytes& bytes, const char* name) { return line_checks::writeFile(dir, bytes, name); }
};

TEST_F(FilesAndFirmwareTest, SaveThenLoadReturnsTheSameBytes) {
    startStation();
    Bytes file = calibrationFile(2500);
    EXPECT_EQ(answer("S1 save " + writeFile(file, "cal.bin")), "S1 OK ");
    std::string out = (dir / "loaded.bin").string();
    // load answers with the same 2500 the file was built with, and the bytes it writes must equal
    // the saved file.
    EXPECT_EQ(answer("S1 load rssi " + out), "S1 OK 2500");
    EXPECT_EQ(readBytes(out), file);

    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(4000), "big.bin")), "S1 ERR 文件内容超过限制！");
    Bytes bad = calibrationFile(500);
    // Zeroing byte 4 must make the structure check fail.
    bad[4] = 0;
    EXPECT_EQ(answer("S1 save " + writeFile(bad, "bad.bin")), "S1 ERR 文件结构错误！");
}

class FactoryResetTest : public NetnsTest {};


TEST_F(FactoryResetTest, OnlyTheDeviceWithThatSerialResets) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0, "registered=VR-DEV-0042:reset_if=eth0");
    ASSERT_TRUE(dut.running()) << dut.output();
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    // A serial that does not match must still make radctl exit with 0, and the engine logs the
    // serial it sent.
    Process other = bed.radctl({"--timeout", "5", "reset", "dut0", "VR-DEV-0043"});
    EXPECT_EQ(other.wait(10s), 0) << other.errors();
    EXPECT_TRUE(engine.outputShows("sn cert: -0043")) << engine.output();
    Process mine = bed.radctl({"--timeout", "5", "reset", "dut0", "VR-DEV-0042"});
    EXPECT_EQ(mine.wait(10s), 0) << mine.errors();
    EXPECT_EQ(mine.output(), "S1 ACK\n");
    // Waits up to 100 × 50 ms = 5 s for the device to report the factory reset.
    for (int i = 0; i < 100 && dut.output().find("factory") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(engine.outputShows("sn cert: -0042")) << engine.output();
    std::string log = dut.output();
    EXPECT_NE(log.find("factory"), std::string::npos) << log;
    EXPECT_TRUE(engine.running());
    dut.signal(SIGTERM);
    dut.wait(5s);
    // The device must not have seen any protocol violation during the exchange.
    EXPECT_EQ(dut.output().find("VIOLATION"), std::string::npos) << dut.output();
}

TEST_F(FactoryResetTest, AResetThatCannotBeSentLeavesTheEngineServing) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();
    // An interface that does not exist makes the send fail; the engine must log SIOCGIFINDEX and
    // keep serving, as the version call then shows.
    Process reset = bed.radctl({"--timeout", "3", "reset", "no-such-if0", "VR-DEV-0042"});
    EXPECT_EQ(reset.wait(10s), 0) << reset.errors();
    EXPECT_TRUE(engine.outputShows("SIOCGIFINDEX: ")) << engine.output();
    Process version = bed.radctl({"--timeout", "3", "version"});
    EXPECT_EQ(version.wait(10s), 0) << version.output();
    EXPECT_TRUE(engine.running());
}

}  // namespace
