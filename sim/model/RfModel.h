#pragma once
// The radio side of the virtual station that several simulated peers share:
// what the signal generator feeds into the device's receive cable (written
// by the instruments, read by the devices), with room for the device's
// transmit settings that the analyzer will read.
//
// The record holds only lock-free atomics, so it can live in a file mapped
// MAP_SHARED by radado-sim-instruments and radado-sim-dut at once. Each
// field is written as a whole; readers may see the level of one command with
// the frequency of the one before, as a device would between two commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

inline constexpr uint32_t kRfModelMagic = 0x4d465252;  // "RRFM" in a little-endian file
inline constexpr uint32_t kRfModelVersion = 1;

struct RfModelRecord {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> size;  // sizeof(RfModelRecord) of the writer
    std::atomic<uint32_t> flags;
    // Generator: the carrier at its output.
    std::atomic<int64_t> generatorLevelCentiDbm;
    std::atomic<int64_t> generatorFrequencyKhz;
    std::atomic<uint32_t> generatorLevelSet;
    std::atomic<uint32_t> generatorChanges;  // counts every publication
    // Device transmit settings, for the analyzer; not used yet.
    std::atomic<int64_t> deviceTx[8];
    std::atomic<int64_t> reserved[16];
};

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the record is shared between processes; its atomics must not hide a lock");
static_assert(std::is_standard_layout_v<RfModelRecord>);
static_assert(sizeof(RfModelRecord) == 16 + 24 + 8 * 8 + 16 * 8);

struct GeneratorOutput {
    bool levelSet = false;
    int64_t levelCentiDbm = 0;
    int64_t frequencyKhz = 0;
};

class RfModel {
public:
    // A private instance, for tests and for a process given no file.
    RfModel();
    ~RfModel();
    RfModel(const RfModel&) = delete;
    RfModel& operator=(const RfModel&) = delete;

    // Maps `path` shared, creating and sizing it when it is missing or empty;
    // null with a reason when it cannot be had or is not a model file of this
    // version.
    static std::unique_ptr<RfModel> mapFile(const std::string& path, std::string* error);

    const std::string& path() const { return path_; }  // empty for a private instance
    RfModelRecord& record() { return *record_; }
    const RfModelRecord& record() const { return *record_; }

    void publishGeneratorLevel(double dbm);
    void publishGeneratorFrequency(double mhz);
    // A generator just switched on: no level set yet.
    void resetGenerator();
    GeneratorOutput generator() const;

private:
    RfModel(RfModelRecord* mapped, std::string path);

    std::unique_ptr<RfModelRecord> own_;
    RfModelRecord* record_ = nullptr;
    std::string path_;
};
