// Calibration files and firmware upgrade against the simulated device, on
// the in-process station.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/LineChecks.h"
#include "station/StationFixture.h"

namespace {

using namespace line_checks;

// Each test starts the station with device options that choose a fault, sends save, load or
// upgrade commands and checks the replies and the bytes on disk. A save writes a calibration file
// into the fixture's directory and passes its path; a load names the file kind and an output path.
// The upgrade test polls on the virtual clock until a final reply.
class FilesAndFirmwareStation : public StationFixture {
protected:
    // Writes the bytes under the fixture's directory and gives back the path the command line
    // carries.
    std::string writeFile(const Bytes& bytes, const char* name) { return line_checks::writeFile(dir, bytes, name); }
};

TEST_F(FilesAndFirmwareStation, SaveThenLoadReturnsTheSameBytes) {
    startStation();
    Bytes file = calibrationFile(2500);
    EXPECT_EQ(answer("S1 save " + writeFile(file, "cal.bin")), "S1 OK ");
    std::string out = (dir / "loaded.bin").string();
    EXPECT_EQ(answer("S1 load rssi " + out), "S1 OK 2500");
    EXPECT_EQ(readBytes(out), file);

    // calibrationFile(4000) is refused as too large, while 2500 was accepted.
    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(4000), "big.bin")), "S1 ERR 文件内容超过限制！");
    Bytes bad = calibrationFile(500);
    // Zeroing byte 4 spoils the structure, so the save is refused with a structural error.
    bad[4] = 0;
    EXPECT_EQ(answer("S1 save " + writeFile(bad, "bad.bin")), "S1 ERR 文件结构错误！");
}

TEST_F(FilesAndFirmwareStation, ACorruptedCopyIsCaught) {
    startStation(":file_corrupt=1");
    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(2500), "cal.bin")), "S1 ERR 写入内容读出后不一致");
}

TEST_F(FilesAndFirmwareStation, AReadBackFailingItsCrcIsNeverOk) {
    startStation(":file_bad_crc=1");
    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(2500), "cal.bin")), "S1 ERR 读出文件分片异常，校验未完成");
}

// Only a whole calibration file replaces the local one; the file already
// there stays as it was otherwise.
TEST_F(FilesAndFirmwareStation, LoadTakesOnlyACalibrationFile) {
    Bytes bad = calibrationFile(500, "tssi_200m_2tx");
    bad[4] = 0;
    // The device holds the spoiled file as its file 1 and has no rssi file stored.
    startStation(":file.1=" + writeFile(bad, "stored.bin"));
    Bytes old = {'o', 'l', 'd'};
    std::string target = writeFile(old, "target.bin");
    EXPECT_EQ(answer("S1 load rssi " + target), "S1 ERR 设备上没有该文件");
    EXPECT_EQ(answer("S1 load tssi_200m_2tx " + target), "S1 ERR 文件结构错误！");
    // Neither refused load may touch the target or leave a .part file behind.
    EXPECT_EQ(readBytes(target), old);
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

TEST_F(FilesAndFirmwareStation, ASilentDeviceCannotHoldTheSave) {
    startStation(":file_silent=1");
    EXPECT_EQ(answer("S1 save " + writeFile(calibrationFile(2500), "cal.bin")), "S1 ERR 写入文件超时，设备无响应");
}

TEST_F(FilesAndFirmwareStation, UpgradeRelaysProgressAndWaitsForTheRestart) {
    startStation();
    send("S1 upgrade app 0123456789abcdef0123456789abcdef http://10.0.0.9/app.bin");
    ASSERT_EQ(receive(), "S1 ACK");
    std::vector<std::string> progress;
    std::string final;
    // A 60 s deadline on the virtual clock, so a stuck upgrade ends the loop.
    int64_t end = clock.micros() + 60 * kSecond;
    while (final.empty() && clock.micros() < end) {
        advance(kSecond / 5);
        send("S1 ?");
        for (const std::string& reply : receiveFor(kSecond * 3 / 10)) {
            if (reply.rfind("S1 WIP ", 0) == 0) {
                // Repeated identical WIP replies are kept once, so progress lists each distinct
                // stage.
                if (progress.empty() || progress.back() != reply) progress.push_back(reply);
            } else if (reply != "S1 OK ") {
                final = reply;
            }
        }
    }
    EXPECT_EQ(final, "S1 OK 升级、重启结束");
    std::string all;
    for (const std::string& p : progress) all += p;
    EXPECT_NE(all.find("下载 "), std::string::npos) << all;
    EXPECT_NE(all.find("升级 100% - 等待重启 ..."), std::string::npos) << all;
}

}  // namespace
