/*
 * Runs the save and load file tasks as runner state machines, where the status picks which answer
 * handler applies and the ticks feed the timeouts. Save reads and checks the local calibration
 * file on its first tick and sends it in chunks of up to kFileChunk bytes, moving on after each
 * write answer. After the device reports the end or every byte is sent, save waits storeTicks in
 * STAT_WRITING. It then reads the file back chunk by chunk from the received offset and checks
 * each chunk's CRC. When the end flag arrives, it compares the device's total and the bytes read
 * back with what was sent. Load asks once for a named file, checks that the answer is a whole
 * calibration file, writes it to a temporary file and renames it over the local path.
 */
#include "runner/FileRunners.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "device/UmpRequests.h"
#include "device/crc.h"
#include "device/tsp_ump.h"
#include "util/TimeUtil.h"
#include "util/st_log.h"

namespace {

constexpr struct {
    int32_t storeTicks = ticksFromMs(5000);  // for the device to store what it got, before the read-back
    // The device answers each chunk at once; 10 s of silence while sending
    // means it is gone, and the whole read-back gets no longer.
    int32_t chunkAnswerTicks = ticksFromMs(10000);
    // A stored file needs at most four chunks; the rest allows for chunks
    // asked again after a failed CRC. A device that keeps answering with
    // chunks that bring nothing usable ends the read-back here.
    uint32_t readBackRequestsMax = 8;
    int32_t loadTicks = ticksFromMs(3000);  // for the file a load asks for
} kRules;

enum LoadStatus : uint32_t {
    LOAD_START = 0,
    LOAD_WAITING = 1,
};

// Bits of the chunk answer's flag byte: the device has reached the end, or the operation failed.
constexpr uint8_t kAtEnd = 0x01;
constexpr uint8_t kFailed = 0x02;

// Closes the stream when a File goes out of scope, so each early return also closes it.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// The 10-byte head of a chunk answer: byte 1 holds the flags, and bytes 2, 4, 6 and 8 hold four
// little-endian 16-bit values. Callers check the length against kChunkAnswerHead before reading
// it.
struct ChunkAnswer {
    uint8_t flags;
    uint16_t offset;
    uint16_t length;
    uint16_t crc;  // of the chunk's data
    uint16_t total;
};

ChunkAnswer readChunkAnswer(const uint8_t* p) {
    return {p[1], readLe16(p + 2), readLe16(p + 4), readLe16(p + 6), readLe16(p + 8)};
}

// The device-side name of a calibration file: its 32-byte header's body
// length matches the file and it names the file. Empty when either fails.
std::string_view calibrationFileName(const uint8_t* bytes, std::size_t length) {
    if (length < kCalibrationHeaderSize) return {};
    // The body length is at bytes 4 and 5; a 100-byte body means the file must be exactly 132
    // bytes.
    if (readLe16(bytes + 4) + kCalibrationHeaderSize != length) return {};
    const char* text = reinterpret_cast<const char*>(bytes + 8);
    // The name starts at byte 8 and runs up to 24 characters, and it need not end in a NUL. An
    // empty name also gives an empty result, so the file is refused.
    return std::string_view(text, strnlen(text, 24));
}

// Sends the next chunk from offset sent, capped at kFileChunk; a 2500-byte file goes out as 1000,
// 1000 and 500 bytes at offsets 0, 1000 and 2000. sent advances only after the request is made.
void sendChunk(SaveRunner* self) {
    uint32_t remaining = self->length - self->sent;
    int chunk = remaining < static_cast<uint32_t>(kFileChunk) ? static_cast<int>(remaining) : kFileChunk;
    requestClientWriteFile3(self->runner.client, static_cast<uint8_t>(self->fileType), self->content + self->sent, chunk,
                            static_cast<int>(self->sent), static_cast<int>(self->length));
    self->sent += static_cast<uint32_t>(chunk);
    formatRunnerProgress(&self->runner, "sent %u of %u bytes", self->sent, self->length);
}

// Each request asks from the received offset, so a dropped chunk is asked for again at the same
// offset; every request counts against readBackRequestsMax.
void requestReadBack(SaveRunner* self) {
    ++self->readRequests;
    requestClientReadFile3(self->runner.client, static_cast<uint8_t>(self->fileType), static_cast<int>(self->received),
                           kFileChunk);
}

void awaitStore(SaveRunner* self) {
    switchRunnerStatus(&self->runner, STAT_WRITING);
    formatRunnerProgress(&self->runner, "device stores %u bytes", self->length);
}

void onWriteAnswer(SaveRunner* self, const uint8_t* payload, int length) {
    Runner* runner = &self->runner;
    // An answer too short for the head ends the whole save.
    if (length < static_cast<int>(kChunkAnswerHead)) {
        std::printf("  ERR: write response too short: len=%d, expected=%zu\n", length, kChunkAnswerHead);
        abortRunner(runner, -14, "写入响应格式错误");
        return;
    }
    ChunkAnswer a = readChunkAnswer(payload);
    bool failed = (a.flags & kFailed) != 0;
    bool atEnd = (a.flags & kAtEnd) != 0;
    std::printf("  write response: rsp_result=%d, cur_offset=%d, cur_length=%d, is_at_end=%d\n", failed ? 1 : 0, a.offset,
                a.length, atEnd ? 1 : 0);
    if (failed) {
        std::printf("  写入失败 rsp_result=%d，中止任务\n", 1);
        abortRunner(runner, -14, "写入分片失败");
    } else if (atEnd) {
        std::printf("  保存结束，切换到STAT_WRITING\n");
        awaitStore(self);
    } else if (self->length > self->sent) {
        uint32_t remaining = self->length - self->sent;
        std::printf("  继续发送分片: offset=%u, len=%u, remaining=%u\n", self->sent,
                    remaining < static_cast<uint32_t>(kFileChunk) ? remaining : kFileChunk, remaining);
        sendChunk(self);
        // Resetting ticks makes the 10 s limit count from the latest chunk sent.
        runner->ticks = 0;
    } else {
        std::printf("  所有分片已发送，切换到STAT_WRITING\n");
        awaitStore(self);
    }
}

void onReadAnswer(SaveRunner* self, const uint8_t* payload, int length) {
    Runner* runner = &self->runner;
    // A short read answer is ignored; if nothing usable follows, the timeout ends the task.
    if (length < static_cast<int>(kChunkAnswerHead)) return;
    ChunkAnswer a = readChunkAnswer(payload);
    if ((a.flags & kFailed) != 0) {
        std::printf("  读出失败 rsp_result=1, cur_offset=%d，中止任务\n", a.offset);
        abortRunner(runner, -15, "读出文件失败");
        return;
    }
    std::size_t available = static_cast<std::size_t>(length) - kChunkAnswerHead;
    // The count is capped at the bytes the answer actually carries.
    std::size_t count = a.length < available ? a.length : available;
    const uint8_t* data = payload + kChunkAnswerHead;
    // The CRC runs over those count bytes, starting from 0xFFFF.
    bool intact = calc_crc16_loop(0xFFFF, data, count, true) == a.crc;
    if (!intact) {
        // Spoilt on the way: the same chunk is asked again.
        std::printf("  ERR: read chunk at offset %d fails its CRC, dropped\n", a.offset);
    } else if (count > 0 && self->received + count <= kCalibrationFileMax) {
        std::memcpy(self->readBack + self->received, data, count);
        self->received += static_cast<uint32_t>(count);
        formatRunnerProgress(runner, "read back %u of %u bytes", self->received, self->length);
    }
    if (!intact || (a.flags & kAtEnd) == 0) {
        // readRequests includes the first request, so at most eight are sent; a non-final answer
        // after the eighth ends the task.
        if (self->readRequests >= kRules.readBackRequestsMax) {
            std::printf("  ERR: read-back of '%s' unfinished after %u requests\n", self->fileName.c_str(),
                        self->readRequests);
            abortRunner(runner, -15, "读出文件分片异常，校验未完成");
            return;
        }
        requestReadBack(self);
        return;
    }
    std::printf("读取结束 ");
    self->readTotal = a.total;
    // The final chunk's total must equal the local length; after that, the bytes received must
    // cover that length and match it byte for byte.
    if (self->readTotal != self->length) {
        dumpHexAndAlpha("different length", payload, static_cast<std::size_t>(length));
        abortRunner(runner, -15, "写入内容读出长度不一致");
    } else if (self->received < self->length || std::memcmp(self->readBack, self->content, self->length) != 0) {
        dumpHexAndAlpha("different content", payload, static_cast<std::size_t>(length));
        abortRunner(runner, -15, "写入内容读出后不一致");
    } else {
        std::printf("文件校验成功，长度=%u，内容一致\n", self->readTotal);
        presetRunner(runner, RUNNER_OK, "");
        submitRunner(runner);
    }
}

}  // namespace

void startSaveRunner(SaveRunner* runner, const char* session, UmpClient* client, const char* localPath) {
    initRunnerSession(&runner->runner, session, client, "save");
    runner->fileName.clear();
    // The file is read on the first timer tick, not here.
    std::memset(runner->content, 0, sizeof runner->content);
    runner->length = 0;
    runner->localPath.assign(localPath);
}

void requestFileSave(SaveRunner* self) {
    Runner* runner = &self->runner;
    File file(std::fopen(self->localPath.c_str(), "rb"));
    if (!file) {
        FixedText<600> message;
        message.format("无法打开文件 '%s'", self->localPath.c_str());
        abortRunner(runner, -11, message.c_str());
        return;
    }
    // A file of 4000 bytes or more is refused, and reading at most the 4096-byte buffer is enough
    // to see that.
    self->length = static_cast<uint32_t>(std::fread(self->content, 1, sizeof self->content, file.get()));
    if (self->length >= kCalibrationFileLimit) {
        abortRunner(runner, -12, "文件内容超过限制！");
        return;
    }
    std::string_view name = calibrationFileName(self->content, self->length);
    if (name.empty()) {
        abortRunner(runner, -13, "文件结构错误！");
        return;
    }
    self->fileName.assign(name);
    std::printf("  saveing file '%s' ...\n", self->fileName.c_str());
    // Names that begin with "rssi" go as file type 0; all others go as type 1.
    self->fileType = name.starts_with("rssi") ? 0 : 1;
    self->sent = 0;
    sendChunk(self);
}

int saveRunnerOnTimer(SaveRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    switch (runner->status) {
        case SAVE_START:
            requestFileSave(self);
            // The status moves on only when requestFileSave did not end the task.
            if (runner->result == RUNNER_RUNNING) switchRunnerStatus(runner, SAVE_SENDING);
            break;
        case STAT_WRITING:
            // After the storing wait, the read-back buffers are cleared and the first read request
            // is sent.
            if (runner->ticks > kRules.storeTicks) {
                std::printf("  loading file '%s' ... (after write done)\n", self->fileName.c_str());
                self->received = 0;
                self->readRequests = 0;
                std::memset(self->readBack, 0, sizeof self->readBack);
                requestReadBack(self);
                switchRunnerStatus(runner, SAVE_READING);
            }
            break;
        case SAVE_SENDING:
            if (runner->ticks > kRules.chunkAnswerTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "写入文件超时，设备无响应");
            break;
        case SAVE_READING:
            // Counted from the first read request, whatever the device answers.
            if (runner->ticks > kRules.chunkAnswerTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "读出文件超时，设备无响应");
            break;
        default:
            break;
    }
    return runner->result;
}

int saveRunnerOnFileResponse(SaveRunner* self, int messageType, const uint8_t* payload, int length) {
    Runner* runner = &self->runner;
    std::printf("%ld: got response with req=%d, data len=%d\n", nowMs(), messageType, length);
    // An answer with no payload is ignored.
    if (payload == nullptr) return runner->result;
    // The status routes the answer: write answers while sending, read answers while reading back.
    if (runner->status == SAVE_SENDING) onWriteAnswer(self, payload, length);
    else if (runner->status == SAVE_READING) onReadAnswer(self, payload, length);
    return runner->result;
}

void startLoadRunner(LoadRunner* runner, const char* session, UmpClient* client, const char* name,
                     const char* localPath) {
    FixedText<64> task;
    task.format("load %s", name);
    initRunnerSession(&runner->runner, session, client, task.c_str());
    runner->fileName.assign(name);
    runner->localPath.assign(localPath);
}

int loadRunnerOnTimer(LoadRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == LOAD_START) {
        // Only one request is sent; the answer must come within loadTicks.
        requestClientLoadFile(runner->client, self->fileName.c_str());
        switchRunnerStatus(runner, LOAD_WAITING);
        formatRunnerProgress(runner, "asked the device for %s", self->fileName.c_str());
    } else if (runner->status == LOAD_WAITING && runner->ticks > kRules.loadTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "读取文件超时");
    }
    return runner->result;
}

int loadRunnerOnFileResponse(LoadRunner* self, int messageType, const uint8_t* payload, int length) {
    Runner* runner = &self->runner;
    std::printf("%ld: got response with req=%d, data len=%d\n", nowMs(), messageType, length);
    if (runner->status != LOAD_WAITING) return runner->result;
    // size is 0 when the length is not positive or there is no payload.
    std::size_t size = length > 0 && payload != nullptr ? static_cast<std::size_t>(length) : 0;
    dumpHexAndAlpha(self->fileName.c_str(), payload, size);
    // Only a whole calibration file may replace the local one.
    if (messageType != TSP_LOAD_FILE) {
        std::printf("  ERR: file answer of type %d is no load-file answer\n", messageType);
        abortRunner(runner, RUNNER_ERR_PARSE, "设备应答不是文件读取结果");
        return runner->result;
    }
    if (size == 0) {
        abortRunner(runner, RUNNER_ERR_DEVICE, "设备上没有该文件");
        return runner->result;
    }
    if (size >= kCalibrationFileLimit || calibrationFileName(payload, size).empty()) {
        std::printf("  ERR: %zu bytes loaded are no calibration file\n", size);
        abortRunner(runner, -13, "文件结构错误！");
        return runner->result;
    }
    // Written beside the target and renamed into place, so that a failure
    // never leaves half a file over an existing calibration file.
    FixedText<600> temporary;
    temporary.format("%s.part", self->localPath.c_str());
    bool written = false;
    {
        // The stream closes at the end of this block, before the rename.
        File file(std::fopen(temporary.c_str(), "wb"));
        written = file && std::fwrite(payload, 1, size, file.get()) == size && std::fflush(file.get()) == 0;
    }
    // On failure the temporary file is removed and the local file stays as it was.
    if (!written || std::rename(temporary.c_str(), self->localPath.c_str()) != 0) {
        std::remove(temporary.c_str());
        abortRunner(runner, -11, "无法打开要保存的文件");
        return runner->result;
    }
    FixedText<32> count;
    count.format("%zu", size);
    // The OK reply carries the number of bytes written.
    presetRunner(runner, RUNNER_OK, count.c_str());
    submitRunner(runner);
    return runner->result;
}

constexpr RunnerSlots kSaveSlots = {
    .onFileResponse = runnerSlot<saveRunnerOnFileResponse>,
    .onTimer = runnerSlot<saveRunnerOnTimer>,
};

constexpr RunnerSlots kLoadSlots = {
    .onFileResponse = runnerSlot<loadRunnerOnFileResponse>,
    .onTimer = runnerSlot<loadRunnerOnTimer>,
};

// Clears the runner and registers its slots; this must come before startSaveRunner.
void initSaveRunner(SaveRunner* runner) {
    *runner = SaveRunner{};
    setRunnerSlots(&runner->runner, runner, kSaveSlots);
}

// Clears the runner and registers its slots; this must come before startLoadRunner.
void initLoadRunner(LoadRunner* runner) {
    *runner = LoadRunner{};
    setRunnerSlots(&runner->runner, runner, kLoadSlots);
}
