// The device's receiver in the station: the generator's carrier reaches one
// of its two antenna ports through the receive cable, and the receive test
// reports what the radio makes of it.
//
//   loss      = fab.cfg rxPaths loss at the test frequency (0 if absent) + loss_error
//   input     = generator level - loss, when a level is set and the generator
//               is within 10 MHz of the test frequency; otherwise no carrier
//   cabled    = round(input + rssi_offset) on rx_port, isolation dB lower on
//               the other port; no carrier: -100 on both; then +-rssi_noise,
//               and kept within -100..0
//   snr       = clamp(round(input + 95), 0, 45): the noise floor is -95 dBm
//   packets   = 1000 per reading; margin m = input - sensitivity:
//               m >= 0: 0 to 2 lost; m < 0: PER = min(1, 0.02 * 2^-m),
//               1000 * PER lost (rounded); no carrier: all lost

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "SimDut.h"
#include "model/RfModel.h"

namespace {

constexpr int kRssiFloor = -100;
constexpr int kRssiCeiling = 0;
constexpr double kNoiseFloorDbm = -95.0;
constexpr int kMaxSnr = 45;
constexpr int kPackets = 1000;
constexpr int64_t kChannelKhz = 10000;
constexpr int kMaxFrequencyMhz = 100000;
constexpr double kBasePer = 0.02;

constexpr char kBusy[] = R"(VALUE:{"status":"busy"})";
constexpr char kDone[] = R"(VALUE:{"status":"done"})";

std::string_view firstWordOf(std::string_view line) {
    return line.substr(0, line.find(' '));
}

// The MHz of the "freq=F" argument; nullopt when absent or not a frequency.
std::optional<int> frequencyArgument(std::string_view line) {
    std::size_t pos = line.find(' ');
    while (pos != std::string_view::npos && pos < line.size()) {
        std::size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find(' ', start);
        std::string_view token = line.substr(start, end == std::string_view::npos ? end : end - start);
        if (token.starts_with("freq=")) {
            std::string_view digits = token.substr(5);
            if (digits.empty() || digits.size() > 6 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            int mhz = std::atoi(std::string(digits).c_str());
            if (mhz < 1 || mhz > kMaxFrequencyMhz) return std::nullopt;
            return mhz;
        }
        pos = end;
    }
    return std::nullopt;
}

std::string readingJson(int fch, int snr, int rssiA, int rssiB, int wrong, int total) {
    return textf(R"(VALUE:{"fch":%d,"snr":%d,"rssi_a":%d,"rssi_b":%d,"wrong":%d,"total":%d})", fch, snr, rssiA, rssiB,
                 wrong, total);
}

int roundedWithin(double value, int low, int high) {
    return static_cast<int>(std::lround(std::clamp(value, static_cast<double>(low), static_cast<double>(high))));
}

}  // namespace

std::optional<std::string> SimDut::radioAnswer(std::string_view line) {
    std::string_view word = firstWordOf(line);
    if (word == "test_run_rssi") {
        std::optional<int> mhz = frequencyArgument(line);
        if (!mhz) {
            log("rx: no frequency in \"" + std::string(line) + "\", test not started");
            return "ERROR: bad freq";
        }
        rxTest_ = RxTest{*mhz, config_.radio.rssiNotReady};
        log(textf("rx: test on at %d MHz, first %d readings not ready", *mhz, config_.radio.rssiNotReady));
        return "OK";
    }
    if (word == "test_get_rssi") {
        if (!rxTest_) {
            log("rx: reading asked with no receive test running");
            return "ERROR: rx test not running";
        }
        return rxReading();
    }
    if (word == "test_stop") {
        log(rxTest_ ? "rx: test off" : "rx: test off (was not running)");
        rxTest_.reset();
        stopTransmission();
        return "OK";
    }
    if (word == "test_dev_init") {
        if (initRequests_ < INT_MAX) ++initRequests_;
        bool busy = initRequests_ <= config_.radio.initBusy;
        log(textf("init: request %d since start, %s", initRequests_, busy ? "busy" : "done"));
        return busy ? kBusy : kDone;
    }
    return transmitAnswer(word, line);
}

std::string SimDut::rxReading() {
    RxTest& test = *rxTest_;
    if (test.notReadyLeft > 0) {
        --test.notReadyLeft;
        log(textf("rx: reading not ready yet (%d more)", test.notReadyLeft));
        return readingJson(0, 0, kRssiFloor, kRssiFloor, 0, 0);
    }
    const SimDutRadio& r = config_.radio;
    GeneratorOutput generator = config_.rf ? config_.rf->generator() : GeneratorOutput{};
    auto table = config_.rxLossDb.find(test.frequencyMhz);
    int tableLoss = table == config_.rxLossDb.end() ? 0 : table->second;
    double loss = tableLoss + r.lossErrorDb;
    double levelDbm = static_cast<double>(generator.levelCentiDbm) / 100.0;
    double generatorMhz = static_cast<double>(generator.frequencyKhz) / 1000.0;
    bool carrier = generator.levelSet &&
                   std::llabs(generator.frequencyKhz - int64_t{test.frequencyMhz} * 1000) <= kChannelKhz;
    double input = levelDbm - loss;

    auto jitter = [&] {
        return r.rssiNoiseDb > 0 ? std::uniform_int_distribution<int>(-r.rssiNoiseDb, r.rssiNoiseDb)(noise_) : 0;
    };
    int cabled = carrier ? roundedWithin(input + r.rssiOffsetDb, kRssiFloor - 100, kRssiCeiling + 100) : kRssiFloor;
    int other = carrier ? roundedWithin(input + r.rssiOffsetDb - r.isolationDb, kRssiFloor - 100, kRssiCeiling + 100)
                        : kRssiFloor;
    cabled = std::clamp(cabled + jitter(), kRssiFloor, kRssiCeiling);
    other = std::clamp(other + jitter(), kRssiFloor, kRssiCeiling);
    int rssiA = r.rxPort == 'A' ? cabled : other;
    int rssiB = r.rxPort == 'A' ? other : cabled;
    int snr = carrier ? roundedWithin(input - kNoiseFloorDbm, 0, kMaxSnr) : 0;

    int wrong = kPackets;
    double margin = input - r.sensitivityDbm;
    if (carrier && margin >= 0)
        wrong = std::uniform_int_distribution<int>(0, 2)(noise_);
    else if (carrier)
        wrong = static_cast<int>(std::lround(kPackets * std::min(1.0, kBasePer * std::exp2(std::min(-margin, 16.0)))));

    if (carrier)
        log(textf("rx: generator %.2f dBm at %.3f MHz, loss %.1f dB (table %d), input %.2f dBm: rssi_a %d rssi_b %d "
                  "(cable on %c), snr %d, %d of %d lost (margin %.1f dB)",
                  levelDbm, generatorMhz, loss, tableLoss, input, rssiA, rssiB, r.rxPort, snr, wrong, kPackets,
                  margin));
    else
        log(textf("rx: no carrier at %d MHz (generator %s at %.3f MHz): noise floor, all %d lost", test.frequencyMhz,
                  generator.levelSet ? "on" : "without a level", generatorMhz, kPackets));
    return readingJson(1, snr, rssiA, rssiB, wrong, kPackets);
}

void SimDut::restartRadio() {
    rxTest_.reset();
    initRequests_ = 0;
    stopTransmission();
    stuckPower_.reset();
    stuckRequests_ = 0;
}
