/*
 * Unit tests that drive the save, load and upgrade runners against a FakeDeviceLink. Each test
 * feeds the runners timer ticks and hand-built device answers, then checks the frames they queue
 * and the reply text they set. The save runner is started and ticked once to send its first write
 * chunk, and each answer releases the next chunk. After its stores-wait it requests the file back
 * chunk by chunk and compares it with the local file. The fixture captures stdout in SetUp and
 * prints it in TearDown only when the test failed; each test works in a per-process temporary
 * directory that TearDown removes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FakeDevice.h"
#include "device/UmpClient.h"
#include "device/crc.h"
#include "runner/FileRunners.h"
#include "runner/UpgradeRunner.h"
#include "config/FabConfig.h"

namespace fs = std::filesystem;

namespace {

// A calibration file of `size` bytes whose header is consistent.
Bytes calibrationFile(std::size_t size, const std::string& name = "rssi_cal") {
    // The first 32 bytes form the header: all zero except the body length in bytes 4-5
    // (little-endian) and the name copied from byte 8. For size 2500 the body is 2468 = 0x09A4, so
    // file[4] = 0xA4 and file[5] = 0x09.
    Bytes file(size, 0);
    // The body follows a fixed pattern (i * 7, cut to a byte), so the read-back tests can flip one
    // byte and have the runner notice.
    for (std::size_t i = 32; i < size; ++i) file[i] = static_cast<uint8_t>(i * 7);
    uint16_t body = static_cast<uint16_t>(size - 32);
    file[4] = static_cast<uint8_t>(body);
    file[5] = static_cast<uint8_t>(body >> 8);
    std::copy(name.begin(), name.end(), file.begin() + 8);
    return file;
}

// A chunk answer carrying the CRC of its data, as the device fills it.
Bytes chunkAnswer(uint8_t flags, uint16_t offset, uint16_t length, uint16_t total, const Bytes& data = {}) {
    // The CRC covers only the data part, seeded with 0xFFFF, so an answer with no data carries the
    // CRC of nothing.
    uint16_t crc = calc_crc16_loop(0xFFFF, data.data(), data.size(), true);
    // This is a 10-byte head: a zero type byte, flags, then offset, length, CRC and total, each
    // little-endian, followed by the data. In these tests flags 0 means more chunks follow, 1
    // marks the last chunk, and 2 marks a failure.
    Bytes a{0,
            flags,
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(crc),
            static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(total),
            static_cast<uint8_t>(total >> 8)};
    for (uint8_t b : data) a.push_back(b);
    return a;
}

// These are the fields nextWrite decodes from a write frame: type from byte 0, offset from bytes
// 2-3, length from bytes 4-5 and total from bytes 8-9.
struct Chunk {
    uint8_t type;
    uint16_t offset, length, total;
};

class FileRunnersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries that run at the same time out of each other's
        // directories.
        dir = fs::temp_directory_path() / ("radado-files-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // Both runners are initialised once per test and then started several times, so each start
        // must reset whatever the previous run left behind.
        initSaveRunner(save.get());
        initLoadRunner(load.get());
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        std::string out = testing::internal::GetCapturedStdout();
        // The captured output is always drained so capture ends, but it is printed only to explain
        // a failure.
        if (HasFailure()) std::fputs(out.c_str(), stderr);
        fs::remove_all(dir);
    }
    std::string write(const Bytes& bytes, const char* name = "cal.bin") {
        fs::path path = dir / name;
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before the runner opens the path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // This returns the next queued write frame, or nullopt when none is queued; anything shorter
    // than the 10-byte head counts as none.
    std::optional<Chunk> nextWrite() {
        Bytes p = link.nextFrame(TSP_WRITE_FILE3);
        if (p.size() < 10) return std::nullopt;
        return Chunk{p[0], readLe16(&p[2]), readLe16(&p[4]), readLe16(&p[8])};
    }
    // Both write-chunk answers and read-back answers are fed in under TSP_WRITE_FILE3. The return
    // value is 0 while the runner goes on, 1 when it has finished, and negative on an error.
    int answer(const Bytes& payload) {
        return saveRunnerOnFileResponse(save.get(), TSP_WRITE_FILE3, payload.data(), static_cast<int>(payload.size()));
    }
    std::string reply() { return std::string(save->runner.reply.view()); }

    fs::path dir;
    FakeDeviceLink link;
    std::unique_ptr<SaveRunner> save = std::make_unique<SaveRunner>();
    std::unique_ptr<LoadRunner> load = std::make_unique<LoadRunner>();
};

TEST_F(FileRunnersTest, SaveSendsChunksWaitsAndReadsBack) {
    Bytes file = calibrationFile(2500);
    // A 2500-byte file splits into chunks of 1000, 1000 and 500 bytes.
    startSaveRunner(save.get(), "S1", link.client(), write(file).c_str());
    // The first tick reads and checks the file and sends the first chunk.
    EXPECT_EQ(saveRunnerOnTimer(save.get()), 0);
    const Chunk expected[] = {{0, 0, 1000, 2500}, {0, 1000, 1000, 2500}, {0, 2000, 500, 2500}};
    for (const Chunk& c : expected) {
        std::optional<Chunk> sent = nextWrite();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->offset, c.offset);
        EXPECT_EQ(sent->length, c.length);
        EXPECT_EQ(sent->total, c.total);
        EXPECT_EQ(sent->type, 0);
        // Only one chunk is ever outstanding, so nothing more is queued until this chunk is
        // answered.
        EXPECT_FALSE(nextWrite());  // the next waits for this one's answer
        // The progress count includes the chunk just sent; for the second chunk it is 1000 + 1000
        // = 2000.
        EXPECT_EQ(reply(), "S1 WIP sent " + std::to_string(c.offset + c.length) + " of 2500 bytes");
        // Every answer has flags 0, the last one included, so the runner itself sees that offset +
        // length has reached the total.
        answer(chunkAnswer(0, c.offset, c.length, 2500));
    }
    EXPECT_EQ(save->runner.status, STAT_WRITING);
    EXPECT_EQ(reply(), "S1 WIP device stores 2500 bytes");
    // During the stores-wait, 500 ticks pass with no read request; only the 501st tick sends one.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(saveRunnerOnTimer(save.get()), 0);
    EXPECT_TRUE(link.nextFrame(TSP_READ_FILE3).empty());
    saveRunnerOnTimer(save.get());
    EXPECT_FALSE(link.nextFrame(TSP_READ_FILE3).empty());
    // Read-back answers come at offsets 0, 1000 and 2000 with lengths 1000, 1000 and 500; only the
    // last has flags 1. Each carries the original bytes, so every CRC and comparison passes.
    for (uint16_t offset = 0; offset < 2500; offset += 1000) {
        uint16_t n = offset + 1000 <= 2500 ? 1000 : 500;
        Bytes data(file.begin() + offset, file.begin() + offset + n);
        int result = answer(chunkAnswer(offset + n == 2500 ? 1 : 0, offset, n, 2500, data));
        if (offset + n < 2500) {
            EXPECT_FALSE(link.nextFrame(TSP_READ_FILE3).empty());
            EXPECT_EQ(reply(), "S1 WIP read back " + std::to_string(offset + n) + " of 2500 bytes");
        } else {
            EXPECT_EQ(result, 1);
        }
    }
    EXPECT_EQ(reply(), "S1 OK ");
}

TEST_F(FileRunnersTest, SaveRefusesBadFilesAndBadAnswers) {
    struct Case {
        Bytes file;
        const char* reply;
    };
    // This body length no longer matches size - 32 = 68, which makes the header inconsistent.
    Bytes badHeader = calibrationFile(100);
    badHeader[4] = 1;
    Bytes noName = calibrationFile(100, "");
    // 4000 bytes is refused while 3999 is accepted below, so the size limit lies between the two.
    const Case cases[] = {
        {calibrationFile(4000), "S1 ERR 文件内容超过限制！"},
        {badHeader, "S1 ERR 文件结构错误！"},
        {noName, "S1 ERR 文件结构错误！"},
    };
    for (const Case& c : cases) {
        startSaveRunner(save.get(), "S1", link.client(), write(c.file).c_str());
        EXPECT_LT(saveRunnerOnTimer(save.get()), 0);
        EXPECT_EQ(reply(), c.reply);
    }
    startSaveRunner(save.get(), "S1", link.client(), (dir / "missing").c_str());
    // A path that does not exist fails on the first tick with -11.
    EXPECT_EQ(saveRunnerOnTimer(save.get()), -11);

    startSaveRunner(save.get(), "S1", link.client(), write(calibrationFile(3999, "tssi_200m_2tx")).c_str());
    EXPECT_EQ(saveRunnerOnTimer(save.get()), 0);
    // For this file name the test expects type byte 1, where the rssi_cal files above give 0.
    EXPECT_EQ(nextWrite()->type, 1);
    // An answer with flags 2 ends the write at once with -14.
    EXPECT_EQ(answer(chunkAnswer(2, 0, 1000, 3999)), -14);
    EXPECT_EQ(reply(), "S1 ERR 写入分片失败");

    // The device goes silent while the file is being sent, or read back.
    startSaveRunner(save.get(), "S1", link.client(), write(calibrationFile(2500)).c_str());
    saveRunnerOnTimer(save.get());
    // The tick that sent the chunk plus 1000 more return 0; the next one gives -12.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(saveRunnerOnTimer(save.get()), 0);
    EXPECT_EQ(saveRunnerOnTimer(save.get()), -12);
    EXPECT_EQ(reply(), "S1 ERR 写入文件超时，设备无响应");
}

TEST_F(FileRunnersTest, ReadBackMustMatch) {
    Bytes file = calibrationFile(1500);
    // In the short-write case the device marks the first 1000-byte chunk as the last, so the
    // read-back lists only 1000 of the 1500 bytes and the length check fails. In the other case
    // the full 1500 bytes come back with byte 700 flipped.
    for (bool shortWrite : {true, false}) {
        startSaveRunner(save.get(), "S1", link.client(), write(file).c_str());
        saveRunnerOnTimer(save.get());
        // The device says it is done after the first chunk.
        answer(chunkAnswer(shortWrite ? 1 : 0, 0, 1000, 1500));
        if (!shortWrite) answer(chunkAnswer(1, 1000, 500, 1500));
        // 501 ticks get past the 500-tick stores-wait and send the read request.
        for (int i = 0; i < 501; ++i) saveRunnerOnTimer(save.get());
        Bytes data(file.begin(), file.end());
        data[700] ^= 0xFF;
        // The CRC is computed over the altered data, so the chunk passes its own CRC and only the
        // comparison with the local file can catch the change.
        answer(chunkAnswer(1, 0, shortWrite ? 1000 : 1500, shortWrite ? 1000 : 1500,
                           Bytes(data.begin(), data.begin() + (shortWrite ? 1000 : 1500))));
        EXPECT_EQ(reply(), shortWrite ? "S1 ERR 写入内容读出长度不一致" : "S1 ERR 写入内容读出后不一致");
    }
}

TEST_F(FileRunnersTest, LoadWritesTheDevicesBytesInPlace) {
    fs::path target = dir / "rssi.bin";
    std::ofstream(target) << "old calibration";
    // The load runner's task name is "load " followed by the requested file name.
    startLoadRunner(load.get(), "S1", link.client(), "rssi", target.c_str());
    EXPECT_EQ(load->runner.taskName.view(), "load rssi");
    EXPECT_EQ(loadRunnerOnTimer(load.get()), 0);
    EXPECT_FALSE(link.nextFrame(TSP_LOAD_FILE).empty());
    Bytes bytes = calibrationFile(300);
    // A whole, consistent file in the load answer completes the run with 1 and replaces the
    // target's old text byte for byte.
    EXPECT_EQ(loadRunnerOnFileResponse(load.get(), TSP_LOAD_FILE, bytes.data(), static_cast<int>(bytes.size())), 1);
    EXPECT_EQ(std::string(load->runner.reply.view()), "S1 OK 300");
    std::ifstream in(target, std::ios::binary);
    Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, bytes);
    // No .part file is left next to the target after a successful load.
    EXPECT_FALSE(fs::exists(dir / "rssi.bin.part"));

    startLoadRunner(load.get(), "S1", link.client(), "rssi", (dir / "no-such-dir" / "x.bin").c_str());
    loadRunnerOnTimer(load.get());
    // The target's directory does not exist, so the failure shows only when the answer's bytes are
    // written, as -11.
    EXPECT_EQ(loadRunnerOnFileResponse(load.get(), TSP_LOAD_FILE, bytes.data(), static_cast<int>(bytes.size())), -11);

    startLoadRunner(load.get(), "S1", link.client(), "rssi", target.c_str());
    // The sending tick plus 300 more return 0; the 302nd tick times out.
    for (int i = 0; i < 301; ++i) ASSERT_EQ(loadRunnerOnTimer(load.get()), 0);
    EXPECT_EQ(loadRunnerOnTimer(load.get()), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(std::string(load->runner.reply.view()), "S1 ERR 读取文件超时");
}

TEST_F(FileRunnersTest, UpgradeRelaysProgressThenWaitsForTheDevice) {
    FabConfig config;
    initFabConfig(&config);
    // The log directory is pointed into the test's temporary directory.
    config.logDir.assign(dir.c_str());
    UpgradeRunner upgrade;
    initUpgradeRunner(&upgrade, &config);
    // The client must be in UCS_AS_NEW_DEV for the upgrade to start; the same state later signals
    // that the device is back.
    link.client()->status = UCS_AS_NEW_DEV;
    startUpgradeRunner(&upgrade, "U1", link.client(), 3, "md5", "http://x/app.bin");
    EXPECT_EQ(upgrade.runner.taskName.view(), "upgrade app");
    EXPECT_EQ(upgradeRunnerOnTimer(&upgrade), 0);
    EXPECT_EQ(std::string(upgrade.runner.reply.view()), "U1 WIP 开始升级 ...");
    // This lambda builds a device progress packet. It is a zeroed UMP head with command 0x110F
    // little-endian at bytes 12-13, then a payload of 16 zero bytes, the stage (LE16), the bytes
    // 9,0,0,0, the percent, the finished flag, a zero byte and a NUL-terminated message. It
    // returns the reply set after the packet is handled.
    auto report = [&](uint16_t stage, int8_t percent, bool finished, const char* message) {
        Bytes packet(kUmpHeadSize, 0);
        packet[12] = 0x0F;
        packet[13] = 0x11;
        Bytes p(16, 0);
        p.push_back(static_cast<uint8_t>(stage));
        p.push_back(static_cast<uint8_t>(stage >> 8));
        for (uint8_t b : {9, 0, 0, 0}) p.push_back(b);
        p.push_back(static_cast<uint8_t>(percent));
        p.push_back(finished ? 1 : 0);
        p.push_back(0);
        for (const char* c = message; *c; ++c) p.push_back(static_cast<uint8_t>(*c));
        p.push_back(0);
        packet.insert(packet.end(), p.begin(), p.end());
        upgradeRunnerOnDevicePacket(&upgrade, packet.data(), static_cast<int>(packet.size()));
        return std::string(upgrade.runner.reply.view());
    };
    // Stage 1 is reported as download progress and stage 4 as upgrade progress. A finished stage-4
    // report replaces the device's message with a wait-for-reboot text.
    EXPECT_EQ(report(1, 50, false, "fetching"), "U1 WIP 下载 50% - fetching\n");
    EXPECT_EQ(report(1, 100, true, "fetched"), "U1 WIP 下载 100% - fetched\n");
    EXPECT_EQ(report(4, 60, false, "writing"), "U1 WIP 升级 60% - writing\n");
    EXPECT_EQ(report(4, 100, true, "done"), "U1 WIP 升级 100% - 等待重启 ...\n");
    // After the final report, 1500 ticks leave the client's status unchanged; the 1501st tick sets
    // it to UCS_INIT.
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(upgradeRunnerOnTimer(&upgrade), 0);
    EXPECT_EQ(link.client()->status, UCS_AS_NEW_DEV);
    upgradeRunnerOnTimer(&upgrade);
    EXPECT_EQ(link.client()->status, UCS_INIT);
    EXPECT_EQ(report(4, 100, true, "late"), "U1 WIP 升级 100% - 等待重启 ...\n");  // ignored now
    link.client()->status = UCS_AS_NEW_DEV;
    // Once the client is back in UCS_AS_NEW_DEV, the next tick ends the upgrade with 1.
    EXPECT_EQ(upgradeRunnerOnTimer(&upgrade), 1);
    EXPECT_EQ(std::string(upgrade.runner.reply.view()), "U1 OK 升级、重启结束");
}

// Only a whole calibration file in a load-file answer replaces the local
// file; anything else is an ERR and the old file stays as it was.
TEST_F(FileRunnersTest, LoadRefusesAnythingButACalibrationFile) {
    Bytes good = calibrationFile(300);
    Bytes badLength = good;
    // The body length drops to 0 while the payload is still 300 bytes long.
    badLength[4] = 0;
    struct Case {
        const char* what;
        int messageType;
        Bytes payload;
        int result;
        const char* reply;
    };
    const Case cases[] = {
        {"no such file", TSP_LOAD_FILE, {}, RUNNER_ERR_DEVICE, "S1 ERR 设备上没有该文件"},
        {"a read-chunk answer", TSP_READ_FILE3, good, RUNNER_ERR_PARSE, "S1 ERR 设备应答不是文件读取结果"},
        {"shorter than a header", TSP_LOAD_FILE, Bytes(good.begin(), good.begin() + 20), -13, "S1 ERR 文件结构错误！"},
        {"cut short", TSP_LOAD_FILE, Bytes(good.begin(), good.end() - 1), -13, "S1 ERR 文件结构错误！"},
        {"body length wrong", TSP_LOAD_FILE, badLength, -13, "S1 ERR 文件结构错误！"},
        {"no name", TSP_LOAD_FILE, calibrationFile(300, ""), -13, "S1 ERR 文件结构错误！"},
        {"too long", TSP_LOAD_FILE, calibrationFile(4000), -13, "S1 ERR 文件结构错误！"},
    };
    fs::path target = dir / "rssi.bin";
    for (const Case& c : cases) {
        // The old contents are rewritten before every case so each check starts from the same
        // file.
        std::ofstream(target, std::ios::trunc) << "old calibration";
        startLoadRunner(load.get(), "S1", link.client(), "rssi", target.c_str());
        loadRunnerOnTimer(load.get());
        // An empty payload is passed as a null pointer with length 0.
        const uint8_t* data = c.payload.empty() ? nullptr : c.payload.data();
        EXPECT_EQ(loadRunnerOnFileResponse(load.get(), c.messageType, data, static_cast<int>(c.payload.size())),
                  c.result)
            << c.what;
        EXPECT_EQ(std::string(load->runner.reply.view()), c.reply) << c.what;
        std::ifstream in(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  "old calibration")
            << c.what;
        EXPECT_FALSE(fs::exists(dir / "rssi.bin.part")) << c.what;
    }
}

// Fixture for the read-back phase of the save runner, using a 1500-byte file that is written as
// two chunks.
class ReadBackTest : public FileRunnersTest {
protected:
    // Writes the file and waits until the first read-back request is out.
    void startReadBack() {
        // Read requests queued by an earlier case of the same test are drained first so that the
        // assertion below counts only this run's requests.
        readRequests();  // left from an earlier run
        startSaveRunner(save.get(), "S1", link.client(), write(file).c_str());
        saveRunnerOnTimer(save.get());
        answer(chunkAnswer(0, 0, 1000, 1500));
        answer(chunkAnswer(1, 1000, 500, 1500));
        // 501 ticks end the stores-wait, and exactly one read request is then expected.
        for (int i = 0; i < 501; ++i) saveRunnerOnTimer(save.get());
        ASSERT_EQ(readRequests().size(), 1u);
    }
    // The offsets of the read requests sent since the last call.
    std::vector<uint16_t> readRequests() {
        // All queued read frames are drained, and the offset is taken from bytes 2-3 of each one.
        std::vector<uint16_t> offsets;
        for (Bytes p = link.nextFrame(TSP_READ_FILE3); p.size() >= 10; p = link.nextFrame(TSP_READ_FILE3))
            offsets.push_back(readLe16(&p[2]));
        return offsets;
    }
    Bytes part(std::size_t from, std::size_t count) {
        // These are the original file bytes at [from, from + count), used as correct read-back
        // data.
        return Bytes(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(from + count));
    }
    Bytes file = calibrationFile(1500);
};

TEST_F(ReadBackTest, AChunkFailingItsCrcIsAskedAgain) {
    startReadBack();
    Bytes spoilt = chunkAnswer(0, 0, 1000, 1500, part(0, 1000));
    // Index 10 + 400 is data byte 400 after the 10-byte head. The head still carries the CRC of
    // the unchanged data, so the check fails and offset 0 is requested again while the result
    // stays 0.
    spoilt[10 + 400] ^= 0x01;
    EXPECT_EQ(answer(spoilt), 0);
    EXPECT_EQ(readRequests(), std::vector<uint16_t>{0});
    EXPECT_EQ(answer(chunkAnswer(0, 0, 1000, 1500, part(0, 1000))), 0);
    EXPECT_EQ(readRequests(), std::vector<uint16_t>{1000});
    EXPECT_EQ(answer(chunkAnswer(1, 1000, 500, 1500, part(1000, 500))), RUNNER_OK);
    EXPECT_EQ(reply(), "S1 OK ");
}

// A device that keeps answering, but with nothing usable, or fails the
// read, or answers too slowly in all: the read-back ends with an ERR.
TEST_F(ReadBackTest, EndsWhateverTheDeviceKeepsSending) {
    struct Case {
        const char* what;
        Bytes answer;
        const char* reply;
    };
    // Each case repeats the same answer until the runner gives up with -15. The cases are:
    // zero-length chunks, 1000 bytes sent again and again at offset 0, a CRC low byte (a[6])
    // inverted, and flags 2.
    const Case cases[] = {
        {"empty chunks", chunkAnswer(0, 0, 0, 1500), "S1 ERR 读出文件分片异常，校验未完成"},
        {"oversized chunks", chunkAnswer(0, 0, 1000, 1500, Bytes(1000, 7)), "S1 ERR 读出文件分片异常，校验未完成"},
        {"bad CRCs", [] {
             Bytes a = chunkAnswer(0, 0, 3, 1500, {1, 2, 3});
             a[6] ^= 0xFF;
             return a;
         }(),
         "S1 ERR 读出文件分片异常，校验未完成"},
        {"a failed read", chunkAnswer(2, 0, 0, 0), "S1 ERR 读出文件失败"},
    };
    for (const Case& c : cases) {
        startReadBack();
        // Oversized: the buffer is full after four answers, later ones drop.
        int result = 0;
        int answers = 0;
        // The cap of 100 stops a runner that never gives up from looping forever; the check below
        // then requires at most 8 answers.
        while (result == 0 && answers < 100) {
            result = answer(c.answer);
            ++answers;
        }
        EXPECT_EQ(result, -15) << c.what;
        EXPECT_LE(answers, 8) << c.what;
        EXPECT_EQ(reply(), c.reply) << c.what;
    }

    startReadBack();
    // 500 quiet ticks are followed by one good chunk, and the 501st tick after it ends the
    // read-back with RUNNER_ERR_TIMEOUT.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(saveRunnerOnTimer(save.get()), 0);
    EXPECT_EQ(answer(chunkAnswer(0, 0, 1000, 1500, part(0, 1000))), 0);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(saveRunnerOnTimer(save.get()), 0);
    EXPECT_EQ(saveRunnerOnTimer(save.get()), RUNNER_ERR_TIMEOUT);
    EXPECT_EQ(reply(), "S1 ERR 读出文件超时，设备无响应");
}

}  // namespace
