#pragma once
// One simulated device under test: the device side of the session (key
// agreement, login, property reads and writes, registration, text, file,
// reboot and upgrade requests) and what it sends by itself (mesh and upgrade
// reports, button presses). Every datagram from the engine is checked;
// each fault is logged as a line starting with "VIOLATION: " and counted.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SimDutConfig.h"
#include "SimDutWire.h"
#include "model/RfModel.h"

struct UmpSessionKeys;

// The EtherType of the engine's factory-reset broadcast.
inline constexpr uint16_t kResetEtherType = 0x2023;

// The device's own UMP reports of a mesh build.
inline constexpr uint16_t kUmpMeshTopology = 0x1111;
inline constexpr uint16_t kUmpMeshMeasuring = 0x111A;

struct SimDutUpgrade {
    uint8_t type = 0;  // 1 rom, 2 mcu, 3 app
    uint32_t sequence = 0;
    std::string md5;
    std::string url;
};

// An OTA download the factory test service asked for (FAC SIP sub-type 1 to
// RAM, 4 to ROM).
struct SimDutOta {
    uint8_t subType = 0;
    std::string url;
    std::string md5;
    std::string version;
};

// One radio frame's settings as the factory test service writes them: the
// low byte of each value.
struct SimDutFrameSetting {
    uint8_t bandwidth = 0, power = 0, mcs = 0, startFrequency = 0;
};

// What the factory test service has written into the device's flash; it
// outlives reboots. The device serial lives in property page 1 tag 1 and the
// node id in the identity record.
struct SimDutFactoryData {
    std::string productSn;
    uint32_t logBaud = 115200;
    std::array<uint8_t, 4> rfSwitch{3, 3, 3, 3};  // trx, path, band, bypass: 0, 1, 3 default
    std::optional<std::array<uint8_t, 16>> secretKey;
    std::vector<uint16_t> brFrequencies;  // MHz
    std::string mcConfig;                 // the framework register
    std::string firmwareId;
    std::array<SimDutFrameSetting, 3> frames;  // CS, DL, UL
    struct {
        uint8_t enable = 0;
        uint16_t perThreshold = 0, cpecThreshold = 0;
    } frequencyAdaptive;
    struct Adaptive {
        uint8_t enable = 0, parameter = 0;
    } powerAdaptive, rateAdaptive;
    struct {
        uint8_t role = 0, frameId = 0, useLna = 0;
        int8_t powerDelta = 0;
    } common;
};

class SimDut {
public:
    using LogSink = std::function<void(std::string_view line)>;
    using PropertyKey = std::pair<uint8_t, uint8_t>;  // page, tag

    explicit SimDut(SimDutConfig config, LogSink log = {});
    ~SimDut();
    SimDut(const SimDut&) = delete;
    SimDut& operator=(const SimDut&) = delete;

    // Serves one datagram from the engine at the given monotonic time; returns
    // the frames to send back to its sender (none while rebooting).
    std::vector<Frame> handle(std::span<const uint8_t> datagram, int64_t nowMs);

    // The identity record as a TSP_AP_INFO frame.
    Frame apInfoFrame() const;

    // What the device sends later by itself (the answer held back while an
    // OTA download runs, mesh and upgrade reports), once due by nowMs, in
    // order; and when the next is due, if one waits.
    std::vector<Frame> dueReplies(int64_t nowMs);
    std::optional<int64_t> nextReplyMs() const;

    // A press of the device's button: the fab answer it sends by itself.
    Frame buttonFrame() const;

    // A raw Ethernet frame from the device's reset listener (reset_if): a
    // factory reset when it asks for one with this device's check text.
    // True when the device reset.
    bool onResetFrame(std::span<const uint8_t> frame, int64_t nowMs);
    // The check text a factory-reset frame must carry for a device serial.
    static std::string resetCheckText(const std::string& serial);

    SimDutBehaviour& behaviour() { return config_.behaviour; }
    SimDutRadio& radio() { return config_.radio; }
    const SimDutConfig& config() const { return config_; }
    const std::string& name() const { return name_; }

    uint64_t violationCount() const { return violationCount_; }
    // The most recent violation texts (without the prefix), oldest first.
    const std::deque<std::string>& violations() const { return violations_; }

    bool hasSessionKey() const;
    // The session's keys, for reading back what the device sends; null without a session.
    const UmpSessionKeys* sessionKeys() const { return keys_.get(); }
    bool loggedIn() const { return token_.has_value(); }
    std::optional<uint32_t> token() const { return token_; }
    bool rebooting(int64_t nowMs) const { return nowMs < silentUntilMs_; }
    std::optional<std::vector<uint8_t>> property(uint8_t page, uint8_t tag) const;
    const std::optional<SimDutUpgrade>& lastUpgrade() const { return upgrade_; }
    // The registration record last accepted.
    const std::optional<Frame>& lastRegistration() const { return registration_; }
    const SimDutFactoryData& factoryData() const { return factory_; }
    const std::optional<SimDutOta>& lastOta() const { return ota_; }
    // The stored files by type, as the device's flash holds them.
    const std::map<uint8_t, Frame>& files() const { return files_; }

private:
    void serve(const TspView& frame, int64_t nowMs, std::vector<Frame>& out);
    void onHandshake(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onLogin(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onUmpData(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out);
    void onGetProp(const UmpView& ump, std::vector<Frame>& out);
    void onSetProp(const UmpView& ump, std::vector<Frame>& out);
    void onReboot(const UmpView& ump, int64_t nowMs);
    void onUpgrade(const UmpView& ump, int64_t nowMs);
    void onRegister(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onTestOper(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onFabOper(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out);
    void onFacSipTest(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out);

    // The factory test service (SimDutRequests.cpp): what the device does
    // with a well-formed FAC SIP request and what it answers.
    struct SipOutcome {
        std::string answer;
        std::string note;  // what was done, for the log
        int64_t delayMs = 0;
        bool restart = false;
        bool lateOnce = false;  // held by sip_late
    };
    SipOutcome facSipRead(uint32_t command) const;
    // One sub-type: its number, its name for the log, the fixed size of its
    // data (none: any size, checked by its handler) and what it does.
    using SipHandler = SipOutcome (SimDut::*)(uint8_t subType, std::span<const uint8_t> data);
    struct SipType {
        uint8_t type;
        const char* name;
        std::optional<std::size_t> dataSize;
        SipHandler handle;
    };
    static const SipType* findSipType(uint8_t subType);
    SipOutcome sipOta(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipIoTest(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipSwitch(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipSerial(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipRead(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipCleanFlash(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipVersion(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipNodeId(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipSecretKey(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipBrFrequencies(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipFrameworkText(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipFrequencyAdaptive(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipAdaptive(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipLogBaud(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipCommon(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipMcuReboot(uint8_t subType, std::span<const uint8_t> data);
    SipOutcome sipFrame(uint8_t subType, std::span<const uint8_t> data);
    // The file store (SimDutFiles.cpp).
    void onFileRequest(uint16_t type, std::span<const uint8_t> p, std::vector<Frame>& out);
    static std::string storedFileName(const Frame& file);
    void storeFile(uint8_t fileType, Frame data);
    void wipeFiles();

    // Fab operations (SimDutFunctions.cpp): the device's answer; reports
    // to send right after it go to `reports`.
    std::string fabOperation(const std::string& line, int64_t nowMs, std::vector<Frame>& reports);
    std::string meshBuild(const std::vector<std::string>& words, int64_t nowMs, std::vector<Frame>& reports);
    std::pair<int, int> mcuRateCounts() const;
    // The progress reports of an accepted upgrade, and the restart after it.
    void startUpgrade(const SimDutUpgrade& upgrade, std::span<const uint8_t> requester, int64_t nowMs);

    // Something sent later: a frame as it is, or a UMP report encrypted
    // under the session of the time it is due.
    enum class PendingKind { kOtaAnswer, kMesh, kUpgrade, kLateAnswer };
    struct Pending {
        int64_t dueMs = 0;
        PendingKind kind = PendingKind::kOtaAnswer;
        Frame frame;
        uint16_t command = 0;
        Frame payload;
        bool restartAfter = false;
    };
    void schedule(Pending pending);
    bool isPending(PendingKind kind) const;
    // A UMP report of the device's own in a data frame of the current
    // session; empty (and logged) without one.
    Frame umpReport(uint16_t command, std::span<const uint8_t> payload, const char* what);

    // The receive model (SimDutRadio.cpp): its answer to a test operation
    // it knows, nullopt for others.
    std::optional<std::string> radioAnswer(std::string_view line);
    std::string rxReading();
    // The transmit model (SimDutTransmit.cpp), the same way.
    std::optional<std::string> transmitAnswer(std::string_view word, std::string_view line);
    std::string tssiReading();
    void stopTransmission();
    void initProperties();
    // Serial emptied, written parameters and files wiped, then a restart.
    void factoryReset(int64_t nowMs);
    // What a restarted device has forgotten.
    void restartRadio();
    // Drops the session and held answers and stays silent for the reboot time.
    void restart(int64_t nowMs);

    // Injected faults (SimDutFaults.cpp, faults=PERCENT): whether this
    // request is hit and by what; a fault that swallows the request is
    // applied at once, one that spoils the answer by spoilAnswer.
    enum class Fault { kSilent, kReboot, kGarbage, kTruncated, kCorrupt };
    std::optional<Fault> rollFault();
    bool swallowRequest(Fault fault, int64_t nowMs);
    void spoilAnswer(Fault fault, std::vector<Frame>& out);
    // crc_fault=tsp_*: the answers to a request of this type get that CRC wrong.
    void spoilCrcs(uint16_t requestType, std::vector<Frame>& out);
    // crc_fault=ump_*: how property answers get their UMP CRCs wrong.
    UmpCrcSpoil umpCrcSpoil() const;
    Frame garbageDatagram();

    Frame propReply(uint8_t page, const std::vector<uint8_t>& tags, uint32_t sequence) const;
    std::string propertyText(uint8_t page, uint8_t tag) const;
    void noteSequence(uint32_t sequence, const char* what);
    void forgetSession();
    void log(const std::string& text) const;
    void violation(const std::string& text);
    void report(const Problems& problems);

    SimDutConfig config_;
    SimDutIdentity factoryIdentity_;  // as the device left the factory
    LogSink log_;
    std::string name_;
    std::unique_ptr<UmpSessionKeys> keys_;
    std::optional<uint32_t> token_;
    std::optional<uint32_t> lastSequence_;
    std::set<std::array<uint8_t, 12>> nonces_;
    int64_t silentUntilMs_ = 0;
    int64_t handshakesServed_ = 0;  // since the program started
    int64_t loginsServed_ = 0;
    std::map<PropertyKey, std::vector<uint8_t>> properties_;
    std::optional<SimDutUpgrade> upgrade_;
    std::optional<Frame> registration_;
    SimDutFactoryData factory_;
    std::optional<SimDutOta> ota_;
    std::map<uint8_t, Frame> files_;
    struct FileWrite {
        Frame data;
        std::vector<bool> received;
        std::size_t missing = 0;
    };
    std::map<uint8_t, FileWrite> fileWrites_;  // files being written, by type
    std::vector<Pending> pending_;             // by due time, then as scheduled
    uint32_t reportSequence_ = 0;
    uint64_t violationCount_ = 0;
    std::deque<std::string> violations_;
    std::mt19937 random_;

    struct RxTest {
        int frequencyMhz = 0;
        int notReadyLeft = 0;
    };
    std::optional<RxTest> rxTest_;
    int initRequests_ = 0;  // since the last (re)start
    std::mt19937 noise_;    // seeded by the address: the same readings every run

    struct TxPower {
        double a = 0, b = 0;  // output at each port, dBm
    };
    struct TxTest {
        TxKind kind = TxKind::kNone;
        int frequencyMhz = 0;
        TxPower power;
        int basebandGain = 3;
    };
    std::optional<TxTest> txTest_;
    std::optional<TxPower> stuckPower_;  // with tx_stuck: the power of the first request since the (re)start
    int stuckRequests_ = 0;              // requests since then: the output swings either side of it
    std::mt19937 txNoise_;
    std::mt19937 faultDice_;
    int64_t quietUntilMs_ = 0;  // a silent fault's end
};
