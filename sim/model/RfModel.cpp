/*
 * Backs RfModel with either a record of its own on the heap or one inside a file mapped
 * MAP_SHARED, and converts between the doubles callers use and the scaled integers the record
 * stores. mapFile opens or creates the file, holds an exclusive flock while it checks the size and
 * fills a fresh record, then maps it and refuses any header that does not match; the lock and the
 * descriptor are released on return while the mapping stays in place. Publishers clamp, scale and
 * round each value before storing it and then count a change, and readers divide the integers back
 * into doubles. Whether the destructor unmaps depends on whether own_ holds the record.
 */
#include "RfModel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "util/UniqueFd.h"

namespace {

// Always returns false, so callers can write "return fail(...)"; a null error pointer just drops
// the text.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// NaN and infinities become 0, then the value is clamped to plus or minus limit before scaling,
// which keeps the product far inside int64; for example -10.456 dBm at scale 100 gives
// llround(-1045.6) = -1046 centi-dBm, and 2412.3456 MHz at scale 1000 gives 2412346 kHz.
int64_t scaled(double value, double limit, double scale) {
    if (!std::isfinite(value)) value = 0;
    return std::llround(std::clamp(value, -limit, limit) * scale);
}

// Writes the header that mapFile later checks; size is this build's record size, 232 bytes.
void stamp(RfModelRecord& record) {
    record.magic = kRfModelMagic;
    record.version = kRfModelVersion;
    record.size = sizeof(RfModelRecord);
}

// Takes the file's lock for the check and the first fill, so that two
// processes starting together do not both fill a new file.
class FileLock {
public:
    // flock blocks until the lock is free; held_ is false when it fails, and then the destructor
    // does not unlock.
    explicit FileLock(int fd) : fd_(fd), held_(::flock(fd, LOCK_EX) == 0) {}
    ~FileLock() {
        if (held_) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_;
};

}  // namespace

// A private record needs no unmapping: own_ is set, so the destructor leaves it to the unique_ptr.
RfModel::RfModel() : own_(std::make_unique<RfModelRecord>()), record_(own_.get()) {
    stamp(*record_);
}

// own_ stays null here, which tells the destructor that record_ is a mapping it must munmap.
RfModel::RfModel(RfModelRecord* mapped, std::string path) : record_(mapped), path_(std::move(path)) {}

RfModel::~RfModel() {
    if (!own_ && record_) ::munmap(record_, sizeof(RfModelRecord));
}

std::unique_ptr<RfModel> RfModel::mapFile(const std::string& path, std::string* error) {
    auto refuse = [&](const std::string& why) {
        fail(error, "station model " + path + ": " + why);
        return nullptr;
    };
    if (path.empty()) return refuse("no file name");
    // O_CREAT makes a missing file with size 0, which is then treated like an empty one.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return refuse(std::strerror(errno));
    // The lock lasts until mapFile returns, so a second process blocks here until the first has
    // checked and stamped the file; the mapping outlives the descriptor and the lock.
    FileLock lock(fd.get());
    if (!lock.held()) return refuse(std::string("cannot lock: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    // ftruncate on a fresh file fills it with zero bytes, so the record starts with magic 0.
    bool fresh = info.st_size == 0;
    if (fresh && ::ftruncate(fd.get(), sizeof(RfModelRecord)) != 0)
        return refuse(std::string("cannot size: ") + std::strerror(errno));
    // Any other size is refused, for example a 100-byte file gives "100 bytes, a model file has
    // 232".
    if (!fresh && info.st_size != static_cast<off_t>(sizeof(RfModelRecord)))
        return refuse(std::to_string(info.st_size) + " bytes, a model file has " +
                      std::to_string(sizeof(RfModelRecord)));
    void* memory = ::mmap(nullptr, sizeof(RfModelRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (memory == MAP_FAILED) return refuse(std::string("cannot map: ") + std::strerror(errno));
    auto* record = std::launder(static_cast<RfModelRecord*>(memory));
    // A zero magic is a file sized by an owner that ended before its first fill.
    if (fresh || record->magic == 0) {
        record = new (memory) RfModelRecord();
        stamp(*record);
    }
    // Each header field is loaded once into a local, so the checks and the message all see the
    // same values.
    uint32_t magic = record->magic, version = record->version, size = record->size;
    const char* why = magic != kRfModelMagic            ? "not a station model file (magic)"
                      : version != kRfModelVersion      ? "written by another version of the model"
                      : size != sizeof(RfModelRecord)   ? "record size does not match"
                                                        : nullptr;
    // Nothing owns the mapping yet, so a refused file must be unmapped here.
    if (why) {
        ::munmap(memory, sizeof(RfModelRecord));
        return refuse(why);
    }
    return std::unique_ptr<RfModel>(new RfModel(record, path));
}

// The level is stored before the set flag and the counter, so a reader that sees the flag set also
// sees a level from that or a later command; for example -20 dBm is stored as -2000.
void RfModel::publishGeneratorLevel(double dbm) {
    record_->generatorLevelCentiDbm = scaled(dbm, 1e6, 100.0);
    record_->generatorLevelSet = 1;
    ++record_->generatorChanges;
}

// Leaves generatorLevelSet untouched, so setting a frequency alone does not make the carrier count
// as present.
void RfModel::publishGeneratorFrequency(double mhz) {
    record_->generatorFrequencyKhz = scaled(mhz, 1e9, 1000.0);
    ++record_->generatorChanges;
}

void RfModel::resetGenerator() {
    record_->generatorLevelSet = 0;
    record_->generatorLevelCentiDbm = 0;
    record_->generatorFrequencyKhz = 0;
    ++record_->generatorChanges;
}

GeneratorOutput RfModel::generator() const {
    GeneratorOutput out;
    out.levelSet = record_->generatorLevelSet != 0;
    out.levelCentiDbm = record_->generatorLevelCentiDbm;
    out.frequencyKhz = record_->generatorFrequencyKhz;
    return out;
}

// TxKind::kNone and any value outside the enum both give "off".
const char* txKindName(TxKind kind) {
    switch (kind) {
    case TxKind::kTssi: return "tssi";
    case TxKind::kSpectrum: return "spectrum";
    case TxKind::kTone: return "tone";
    case TxKind::kNone: break;
    }
    return "off";
}

// Off goes through endTransmission, so one device switching off cannot end another device's
// transmission.
void RfModel::publishTransmission(const Transmission& t) {
    if (!t.on()) {
        endTransmission(t.device);
        return;
    }
    RfModelRecord& r = *record_;
    r.txDevice = t.device;
    r.txFrequencyKhz = scaled(t.frequencyMhz, 1e9, 1000.0);
    r.txPowerCentiDbm = scaled(t.powerDbm, 1e6, 100.0);
    r.txAcpLowerCentiDb = scaled(t.acpLowerDbc, 1e6, 100.0);
    r.txAcpUpperCentiDb = scaled(t.acpUpperDbc, 1e6, 100.0);
    r.txChannelLowerCentiDb = scaled(t.channelLowerDbc, 1e6, 100.0);
    r.txChannelUpperCentiDb = scaled(t.channelUpperDbc, 1e6, 100.0);
    // A negative noise becomes 0 before scaling, since the field is unsigned; for example 0.25 dB
    // is stored as 25.
    r.txNoiseCentiDb = static_cast<uint32_t>(scaled(std::max(t.noiseDb, 0.0), 1e6, 100.0));
    r.txKind = static_cast<uint32_t>(t.kind);
    ++r.txChanges;
}

// Only the kind is cleared; the other fields keep the last values, and a mismatching device
// changes nothing, not even the counter.
void RfModel::endTransmission(uint32_t device) {
    RfModelRecord& r = *record_;
    if (r.txDevice != device) return;
    r.txKind = static_cast<uint32_t>(TxKind::kNone);
    ++r.txChanges;
}

Transmission RfModel::transmission() const {
    const RfModelRecord& r = *record_;
    Transmission t;
    uint32_t kind = r.txKind;
    // A kind above kTone in the file is read as kNone, so a damaged or newer value shows as no
    // transmission.
    t.kind = kind <= static_cast<uint32_t>(TxKind::kTone) ? static_cast<TxKind>(kind) : TxKind::kNone;
    t.device = r.txDevice;
    t.frequencyMhz = static_cast<double>(r.txFrequencyKhz) / 1000.0;
    t.powerDbm = static_cast<double>(r.txPowerCentiDbm) / 100.0;
    t.acpLowerDbc = static_cast<double>(r.txAcpLowerCentiDb) / 100.0;
    t.acpUpperDbc = static_cast<double>(r.txAcpUpperCentiDb) / 100.0;
    t.channelLowerDbc = static_cast<double>(r.txChannelLowerCentiDb) / 100.0;
    t.channelUpperDbc = static_cast<double>(r.txChannelUpperCentiDb) / 100.0;
    t.noiseDb = static_cast<double>(r.txNoiseCentiDb) / 100.0;
    return t;
}
