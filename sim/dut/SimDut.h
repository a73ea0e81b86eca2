#pragma once
// One simulated device under test: the device side of the session (key
// agreement, login, property reads and writes, registration, text, file,
// reboot and upgrade requests). Every datagram from the engine is checked;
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

struct SimDutUpgrade {
    uint8_t type = 0;  // 1 rom, 2 mcu, 3 app
    uint32_t sequence = 0;
    std::string md5;
    std::string url;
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

    SimDutBehaviour& behaviour() { return config_.behaviour; }
    SimDutRadio& radio() { return config_.radio; }
    const SimDutConfig& config() const { return config_; }
    const std::string& name() const { return name_; }

    uint64_t violationCount() const { return violationCount_; }
    // The most recent violation texts (without the prefix), oldest first.
    const std::deque<std::string>& violations() const { return violations_; }

    bool hasSessionKey() const;
    bool loggedIn() const { return token_.has_value(); }
    std::optional<uint32_t> token() const { return token_; }
    bool rebooting(int64_t nowMs) const { return nowMs < silentUntilMs_; }
    std::optional<std::vector<uint8_t>> property(uint8_t page, uint8_t tag) const;
    const std::optional<SimDutUpgrade>& lastUpgrade() const { return upgrade_; }
    // The registration record last accepted.
    const std::optional<Frame>& lastRegistration() const { return registration_; }

private:
    void serve(const TspView& frame, int64_t nowMs, std::vector<Frame>& out);
    void onHandshake(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onLogin(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onUmpData(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out);
    void onGetProp(const UmpView& ump, std::vector<Frame>& out);
    void onSetProp(const UmpView& ump, std::vector<Frame>& out);
    void onReboot(const UmpView& ump, int64_t nowMs);
    void onUpgrade(const UmpView& ump);
    void onRegister(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onTestOper(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onFabOper(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onFacSipTest(std::span<const uint8_t> p, std::vector<Frame>& out);
    void onFileRequest(uint16_t type, std::span<const uint8_t> p, std::vector<Frame>& out);

    // The receive model (SimDutRadio.cpp): its answer to a test operation
    // it knows, nullopt for others.
    std::optional<std::string> radioAnswer(std::string_view line);
    std::string rxReading();
    // The transmit model (SimDutTransmit.cpp), the same way.
    std::optional<std::string> transmitAnswer(std::string_view word, std::string_view line);
    std::string tssiReading();
    void stopTransmission();
    // What a restarted device has forgotten.
    void restartRadio();

    Frame propReply(uint8_t page, const std::vector<uint8_t>& tags, uint32_t sequence) const;
    std::string propertyText(uint8_t page, uint8_t tag) const;
    void noteSequence(uint32_t sequence, const char* what);
    void forgetSession();
    void log(const std::string& text) const;
    void violation(const std::string& text);
    void report(const Problems& problems);

    SimDutConfig config_;
    LogSink log_;
    std::string name_;
    std::unique_ptr<UmpSessionKeys> keys_;
    std::optional<uint32_t> token_;
    std::optional<uint32_t> lastSequence_;
    std::set<std::array<uint8_t, 12>> nonces_;
    int64_t silentUntilMs_ = 0;
    std::map<PropertyKey, std::vector<uint8_t>> properties_;
    std::optional<SimDutUpgrade> upgrade_;
    std::optional<Frame> registration_;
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
};
