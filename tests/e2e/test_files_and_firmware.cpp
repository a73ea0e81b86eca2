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
#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// A calibration file of `size` bytes whose header is consistent.
Bytes calibrationFile(std::size_t size, const std::string& name = "rssi") {
    Bytes file(size, 0);
    for (std::size_t i = 32; i < size; ++i) file[i] = static_cast<uint8_t>(i * 13 + 5);
    auto body = static_cast<uint16_t>(size - 32);
    file[4] = static_cast<uint8_t>(body);
    file[5] = static_cast<uint8_t>(body >> 8);
    std::copy(name.begin(), name.end(), file.begin() + 8);
    return file;
}

class FilesAndFirmwareTest : public StationLineTest {
protected:
    std::string writeFile(const Bytes& bytes, const char* name) {
        std::filesystem::create_directories(dir);
        std::filesystem::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    Bytes readBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(FilesAndFirmwareTest, SaveThenLoadReturnsTheSameBytes) {
    startStation();
    Bytes file = calibrationFile(2500);
    EXPECT_EQ(answer("S1 save " + writeFile(file, "cal.bin")), "S1 OK ");
    std::string out = (dir / "loaded.bin").string();
    EXPECT_EQ(answer("S1 load rssi " + out), "S1 OK 2500");
    EXPECT_EQ(readBytes(out), file);

    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(4000), "big.bin")), "S1 ERR 文件内容超过限制！");
    Bytes bad = calibrationFile(500);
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

    Process other = bed.radctl({"--timeout", "5", "reset", "dut0", "VR-DEV-0043"});
    EXPECT_EQ(other.wait(10s), 0) << other.errors();
    EXPECT_TRUE(engine.outputShows("sn cert: -0043")) << engine.output();
    Process mine = bed.radctl({"--timeout", "5", "reset", "dut0", "VR-DEV-0042"});
    EXPECT_EQ(mine.wait(10s), 0) << mine.errors();
    EXPECT_EQ(mine.output(), "S1 ACK\n");
    for (int i = 0; i < 100 && dut.output().find("factory") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(engine.outputShows("sn cert: -0042")) << engine.output();
    std::string log = dut.output();
    EXPECT_NE(log.find("factory"), std::string::npos) << log;
    EXPECT_TRUE(engine.running());
    dut.signal(SIGTERM);
    dut.wait(5s);
    EXPECT_EQ(dut.output().find("VIOLATION"), std::string::npos) << dut.output();
}

TEST_F(FactoryResetTest, AResetThatCannotBeSentLeavesTheEngineServing) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();
    Process reset = bed.radctl({"--timeout", "3", "reset", "no-such-if0", "VR-DEV-0042"});
    EXPECT_EQ(reset.wait(10s), 0) << reset.errors();
    EXPECT_TRUE(engine.outputShows("SIOCGIFINDEX: ")) << engine.output();
    Process version = bed.radctl({"--timeout", "3", "version"});
    EXPECT_EQ(version.wait(10s), 0) << version.output();
    EXPECT_TRUE(engine.running());
}

}  // namespace
