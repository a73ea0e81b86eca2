// The device's file store: files written in chunks by type, read back in
// chunks, and loaded whole by the name in their header. What is stored
// outlives reboots.

#include <algorithm>

#include "SimDut.h"
#include "device/crc.h"
#include "device/tsp_ump.h"

namespace {

// The request and chunk-head sizes are byte counts. A chunk head is type, flags, offset, length,
// CRC and total: 10 bytes. A read may return up to 1014 data bytes, and a written chunk may carry
// up to 2038.
constexpr std::size_t kLoadFileSize = 32;
constexpr std::size_t kLoadNameOffset = 8;
constexpr std::size_t kReadFile3Size = 10;
constexpr std::size_t kFile3HeadSize = 10;
constexpr std::size_t kReadFile3Max = 1014;
constexpr std::size_t kWriteFile3Max = 2038;
// A stored file names itself in its header.
constexpr std::size_t kFileNameOffset = 8;
constexpr std::size_t kFileNameSize = 24;
constexpr char kReceiveCalibrationPrefix[] = "rssi";
constexpr uint8_t kReceiveCalibrationType = 0;
constexpr uint8_t kChunkAtEnd = 0x01;
constexpr uint8_t kChunkFailed = 0x02;

// The answer to a chunk request: type, flags, offset, length, CRC, total,
// then the data read.
Frame chunkAnswer(uint16_t frameType, uint8_t fileType, uint8_t flags, std::size_t offset, std::size_t length,
                  uint16_t crc, std::size_t total, std::span<const uint8_t> data = {}) {
    // The type and flags take one byte each. Offset, length and total are cast to 16 bits, so a
    // size above 65535 would wrap in the answer.
    Frame p{fileType, flags};
    appendLe16(p, static_cast<uint16_t>(offset));
    appendLe16(p, static_cast<uint16_t>(length));
    appendLe16(p, crc);
    appendLe16(p, static_cast<uint16_t>(total));
    p.insert(p.end(), data.begin(), data.end());
    return clearFrame(frameType, p);
}

// A failed chunk reads as "failed" even if the end flag is also set.
std::string flagText(uint8_t flags) {
    if (flags & kChunkFailed) return "failed";
    return flags & kChunkAtEnd ? "at end" : "more to come";
}

}  // namespace

// A file too short to reach its name field gives an empty name. An empty name never matches in a
// load, because the lookup rejects empty names.
std::string SimDut::storedFileName(const Frame& file) {
    if (file.size() <= kFileNameOffset) return {};
    return fieldText(std::span<const uint8_t>(file).subspan(kFileNameOffset, kFileNameSize));
}

// With file_corrupt, the last byte is inverted before storing. Later reads then return the damaged
// data with a CRC computed over it, so the chunk check still passes.
void SimDut::storeFile(uint8_t fileType, Frame data) {
    std::string corrupted;
    if (config_.behaviour.fileCorrupt && !data.empty()) {
        data.back() ^= 0xFF;
        corrupted = textf(", byte %zu flipped (file_corrupt)", data.size() - 1);
    }
    log(textf("file type %u stored: %zu bytes, named \"%s\"%s", fileType, data.size(), storedFileName(data).c_str(),
              corrupted.c_str()));
    // A file of the same type replaces the earlier one.
    files_[fileType] = std::move(data);
}

// Partial writes are dropped as well, so a chunk arriving after a wipe starts its file over.
void SimDut::wipeFiles() {
    files_.clear();
    fileWrites_.clear();
}

// Load answers the whole file in one frame. Read and write go chunk by chunk, by file type.
// Malformed input is reported through violation(), and handling continues where the fields can
// still be read.
void SimDut::onFileRequest(uint16_t type, std::span<const uint8_t> p, std::vector<Frame>& out) {
    const bool silent = config_.behaviour.fileSilent;
    if (type == TSP_LOAD_FILE) {
        if (p.size() != kLoadFileSize) {
            violation(textf("TSP_LOAD_FILE payload of %zu bytes, expected %zu", p.size(), kLoadFileSize));
            // An oversized load payload is only reported; the first 32 bytes are still used.
            if (p.size() < kLoadFileSize) return;
        }
        if (!allZero(p.first(kLoadNameOffset)) || p[31] != 0)
            violation("TSP_LOAD_FILE bytes 0 to 7 and 31 are not all 0");
        // The name is the 23 bytes from offset 8, just before the byte 31 that must be zero.
        std::string name = fieldText(p.subspan(kLoadNameOffset, 23));
        // With file_silent, the request is checked but gets no answer at all, not even an empty
        // frame.
        if (silent) {
            log("load file \"" + name + "\" not answered (file_silent)");
            return;
        }
        auto named = [&](const auto& file) { return !name.empty() && storedFileName(file.second) == name; };
        auto found = std::find_if(files_.begin(), files_.end(), named);
        // The receive calibration is file type 0 whatever its header says; its names begin with "rssi".
        if (found == files_.end() && name.starts_with(kReceiveCalibrationPrefix))
            found = files_.find(kReceiveCalibrationType);
        // The file must fit in one datagram together with the TSP head. If it does not, the load
        // is answered like a missing file.
        if (found != files_.end() && found->second.size() + kTspHeadSize > kDeviceDatagramMax) {
            log(textf("load file \"%s\": type %u, %zu bytes, too large for one frame: empty answer", name.c_str(),
                      found->first, found->second.size()));
            found = files_.end();
        } else if (found != files_.end()) {
            log(textf("load file \"%s\": type %u, %zu bytes", name.c_str(), found->first, found->second.size()));
        } else {
            log("load file \"" + name + "\": none stored, empty answer");
        }
        // An empty payload means nothing was found or it did not fit.
        out.push_back(clearFrame(type, found == files_.end() ? Frame() : found->second));
        return;
    }
    const char* what = type == TSP_READ_FILE3 ? "TSP_READ_FILE3" : "TSP_WRITE_FILE3";
    if (p.size() < kFile3HeadSize) {
        violation(textf("%s payload of %zu bytes, expected at least %zu", what, p.size(), kFile3HeadSize));
        return;
    }
    const uint8_t fileType = p[0];
    // Offset and length are 16-bit little-endian values at bytes 2 and 4, for both reads and
    // writes.
    const std::size_t offset = readLe16(p.data() + 2), length = readLe16(p.data() + 4);
    if (p[1] != 0) violation(textf("%s byte 1 is %u, expected 0", what, p[1]));
    if (type == TSP_READ_FILE3) {
        if (p.size() != kReadFile3Size) violation(textf("TSP_READ_FILE3 payload of %zu bytes, expected 10", p.size()));
        if (!allZero(p.subspan(6, 4))) violation("TSP_READ_FILE3 bytes 6 to 9 are not all 0");
        if (length > kReadFile3Max) violation(textf("TSP_READ_FILE3 length %zu above %zu", length, kReadFile3Max));
        if (silent) {
            log(textf("read file type %u offset %zu length %zu not answered (file_silent)", fileType, offset, length));
            return;
        }
        auto file = files_.find(fileType);
        // An offset equal to the file size is allowed. It yields an empty chunk flagged at end.
        // Anything beyond that fails and reports the stored total.
        if (file == files_.end() || offset > file->second.size()) {
            std::size_t total = file == files_.end() ? 0 : file->second.size();
            log(textf("read file type %u offset %zu length %zu: %s", fileType, offset, length,
                      file == files_.end() ? "none stored" : "past its end"));
            out.push_back(chunkAnswer(type, fileType, kChunkFailed, offset, 0, 0, total));
            return;
        }
        const Frame& data = file->second;
        // For example, a 2500-byte file read at offset 2028 with length 1014 has only 472 bytes
        // left. So n is 472, offset plus n reaches 2500, and the chunk is flagged at end.
        std::size_t n = std::min({length, kReadFile3Max, data.size() - offset});
        std::span<const uint8_t> chunk = std::span<const uint8_t>(data).subspan(offset, n);
        uint8_t flags = offset + n >= data.size() ? kChunkAtEnd : 0;
        // This is a CRC-16 over just the returned chunk, seeded with 0xFFFF. file_bad_crc inverts
        // it so the chunk fails its check.
        uint16_t crc = calc_crc16_loop(0xFFFF, chunk.data(), n, true);
        const bool badCrc = config_.behaviour.fileBadCrc;
        if (badCrc) crc ^= 0xFFFF;
        log(textf("read file type %u offset %zu length %zu: %zu of %zu bytes, %s%s", fileType, offset, length, n,
                  data.size(), flagText(flags).c_str(), badCrc ? ", CRC spoilt (file_bad_crc)" : ""));
        out.push_back(chunkAnswer(type, fileType, flags, offset, n, crc, data.size(), chunk));
        return;
    }

    // A write carries the CRC at bytes 6–7 and the file's total size at bytes 8–9, followed by the
    // data.
    const std::size_t total = readLe16(p.data() + 8);
    std::span<const uint8_t> chunk = p.subspan(kFile3HeadSize);
    const uint16_t crc = readLe16(p.data() + 6), expect = calc_crc16_loop(0xFFFF, chunk.data(), chunk.size(), true);
    bool usable = true;
    if (length != chunk.size()) {
        violation(textf("TSP_WRITE_FILE3 chunk length %zu, but %zu bytes follow", length, chunk.size()));
        usable = false;
    }
    // An oversized chunk is reported but still accepted if everything else fits.
    if (chunk.size() > kWriteFile3Max)
        violation(textf("TSP_WRITE_FILE3 chunk of %zu bytes above %zu", chunk.size(), kWriteFile3Max));
    if (offset + chunk.size() > total) {
        violation(textf("TSP_WRITE_FILE3 chunk %zu+%zu runs past the total %zu", offset, chunk.size(), total));
        usable = false;
    }
    if (crc != expect) {
        violation(textf("TSP_WRITE_FILE3 chunk CRC 0x%04x, expected 0x%04x", crc, expect));
        usable = false;
    }
    if (silent) {
        log(textf("write file type %u offset %zu length %zu not answered (file_silent)", fileType, offset, length));
        return;
    }
    // A rejected chunk is answered as failed, and it leaves any write in progress untouched.
    uint8_t flags = kChunkFailed;
    if (usable) {
        // A chunk at offset 0, or of another total, starts the file over.
        auto write = fileWrites_.find(fileType);
        // For example, a 3000-byte file sent as 0+2038 and then 2038+962 builds one buffer.
        // Sending a chunk at offset 0, or one with total 2999, discards that buffer and starts a
        // new one.
        if (write == fileWrites_.end() || offset == 0 || write->second.data.size() != total) {
            write = fileWrites_.insert_or_assign(fileType, FileWrite{Frame(total, 0), std::vector<bool>(total, false),
                                                                     total})
                        .first;
        }
        FileWrite& w = write->second;
        std::copy(chunk.begin(), chunk.end(), w.data.begin() + static_cast<std::ptrdiff_t>(offset));
        // missing counts bytes never yet received, so resending a chunk does not count twice. A
        // total of 0 completes at once and stores an empty file.
        for (std::size_t i = offset; i < offset + chunk.size(); ++i) {
            if (!w.received[i]) --w.missing;
            w.received[i] = true;
        }
        flags = 0;
        if (w.missing == 0) {
            flags = kChunkAtEnd;
            Frame data = std::move(w.data);
            fileWrites_.erase(write);
            storeFile(fileType, std::move(data));
        }
    }
    log(textf("write file type %u offset %zu length %zu of %zu: %s", fileType, offset, chunk.size(), total,
              flagText(flags).c_str()));
    // The answer echoes the CRC that the client sent, not the one computed here.
    out.push_back(chunkAnswer(type, fileType, flags, offset, chunk.size(), crc, total));
}
