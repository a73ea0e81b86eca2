#pragma once
// The radio side of the virtual station that several simulated peers share:
// what the signal generator feeds into the device's receive cable (written
// by the instruments, read by the devices) and what the device's transmitter
// puts at the analyzer's input (written by the devices, read by the
// analyzers).
//
// The record holds only lock-free atomics, so it can live in a file mapped
// MAP_SHARED by radado-sim-instruments and radado-sim-dut at once. Each
// field is written as a whole; readers may see the level of one command with
// the frequency of the one before, as a device would between two commands;
// a transmission is switched on by its kind, written last, and off by the
// kind, written first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

inline constexpr uint32_t kRfModelMagic = 0x4d465252;  // "RRFM" in a little-endian file
inline constexpr uint32_t kRfModelVersion = 2;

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
    // Device transmission, as it reaches the analyzer's input.
    std::atomic<uint32_t> txKind;    // TxKind; 0: nothing is transmitted
    std::atomic<uint32_t> txDevice;  // IPv4 address of the transmitting device, network order
    std::atomic<uint32_t> txChanges;
    std::atomic<uint32_t> txNoiseCentiDb;  // jitter of each analyzer reading, +-
    std::atomic<int64_t> txFrequencyKhz;
    std::atomic<int64_t> txPowerCentiDbm;  // the carrier
    std::atomic<int64_t> txAcpLowerCentiDb;  // adjacent channels at -+20 MHz, relative to the carrier
    std::atomic<int64_t> txAcpUpperCentiDb;
    std::atomic<int64_t> txChannelLowerCentiDb;  // channels at -+40 MHz, relative to the carrier
    std::atomic<int64_t> txChannelUpperCentiDb;
    std::atomic<int64_t> reserved[16];
};

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the record is shared between processes; its atomics must not hide a lock");
static_assert(std::is_standard_layout_v<RfModelRecord>);
static_assert(sizeof(RfModelRecord) == 16 + 24 + 16 + 6 * 8 + 16 * 8);

struct GeneratorOutput {
    bool levelSet = false;
    int64_t levelCentiDbm = 0;
    int64_t frequencyKhz = 0;
};

enum class TxKind : uint32_t { kNone = 0, kTssi = 1, kSpectrum = 2, kTone = 3 };

// "off", "tssi", "spectrum", "tone".
const char* txKindName(TxKind kind);

struct Transmission {
    TxKind kind = TxKind::kNone;
    uint32_t device = 0;  // network byte order
    double frequencyMhz = 0;
    double powerDbm = 0;  // the carrier at the analyzer's input
    double acpLowerDbc = 0, acpUpperDbc = 0;
    double channelLowerDbc = 0, channelUpperDbc = 0;
    double noiseDb = 0;

    bool on() const { return kind != TxKind::kNone; }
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

    // A device starts or changes its transmission; the latest one to
    // publish is the one the analyzers see.
    void publishTransmission(const Transmission& transmission);
    // Ends the transmission if `device` is the one transmitting.
    void endTransmission(uint32_t device);
    Transmission transmission() const;

private:
    RfModel(RfModelRecord* mapped, std::string path);

    std::unique_ptr<RfModelRecord> own_;
    RfModelRecord* record_ = nullptr;
    std::string path_;
};
