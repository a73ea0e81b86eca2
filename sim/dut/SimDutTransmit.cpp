// The device's transmitter in the station: one of its two antenna ports is
// cabled to the analyzer through the transmit cable, and the transmit tests
// set the power at each port.
//
//   open loop     P = tx_max - max_rf, plus (a_gain - 3) * 0.5 dB on A and
//                 (b_gain - 3) * 0.5 dB on B
//   closed loop   the device holds the TSSI sensor code of port A on
//                 ref_code: P_A = ref_code / 16 - 20 whatever a_gain;
//                 P_B = P_A + (b_gain - 3) * 0.5 + tx_b_offset; ref_code 0:
//                 open loop at max_rf = init_gain, which is how the station
//                 learns a code
//   spectrum      P = output on both ports
//   tone          as the open loop
//   sensor code   round(16 * (P_A + 20)), within 0..4095, +-tx_noise dB
//   leakage       ACP at -+20 MHz: -41 / -39 dBc at 16 dBm; the channels at
//                 -+40 MHz: -55 / -54 dBc; each 1.5 dB worse per dB above
//   analyzer      P of tx_port minus the true loss: fab.cfg txPaths at the
//                 frequency (0 if absent) + tx_loss_error
//
// With tx_stuck the device ignores what later requests ask: its output swings
// 1.5 dB above and below the power of its first request since the (re)start,
// one request after the other, so that no setting ever settles.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "SimDut.h"

namespace {

constexpr double kStuckSwingDb = 1.5;

constexpr int kMaxFrequencyMhz = 100000;
constexpr int kMaxGain = 63;
constexpr int kMaxCode = 4095;
constexpr int kMaxDuty = 100;
constexpr int kMaxPeriod = 1000;
constexpr int kMaxOutputDbm = 50;
constexpr int kUnityGain = 3;
constexpr double kDbPerGainStep = 0.5;
constexpr double kCodesPerDb = 16.0;
constexpr double kCodeZeroDbm = -20.0;
constexpr double kLeakageReferenceDbm = 16.0;
constexpr double kLeakageSlope = 1.5;
constexpr double kAcpLowerDbc = -41.0;
constexpr double kAcpUpperDbc = -39.0;
constexpr double kChannelLowerDbc = -55.0;
constexpr double kChannelUpperDbc = -54.0;

constexpr char kBadParameter[] = "ERROR: bad parameter";

// The "key=value&key=value" text after the operation's word. A value that
// is asked for and is not a whole number in its range, a missing required
// key, an item that is not key=value or a repeated key make them bad.
class Arguments {
public:
    explicit Arguments(std::string_view line) {
        std::size_t space = line.find(' ');
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        while (ok_ && !rest.empty()) {
            std::size_t amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            std::size_t eq = item.find('=');
            ok_ = eq != std::string_view::npos && eq > 0 &&
                  values_.emplace(item.substr(0, eq), item.substr(eq + 1)).second;
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
            ok_ = ok_ && !rest.empty();
        }
    }

    bool ok() const { return ok_; }
    void refuse() { ok_ = false; }

    std::optional<std::string_view> text(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    // The value of `key`; without the key `fallback`, and without a
    // fallback the key is required.
    int number(std::string_view key, int low, int high, std::optional<int> fallback = std::nullopt) {
        std::optional<std::string_view> value = text(key);
        if (!value) {
            if (!fallback) ok_ = false;
            return fallback.value_or(low);
        }
        int parsed = 0;
        const char* end = value->data() + value->size();
        auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
        if (value->empty() || ec != std::errc() || ptr != end || parsed < low || parsed > high) {
            ok_ = false;
            return low;
        }
        return parsed;
    }

private:
    std::map<std::string_view, std::string_view, std::less<>> values_;
    bool ok_ = true;
};

int sensorCode(double dbm) {
    double code = std::round(kCodesPerDb * (dbm - kCodeZeroDbm));
    return static_cast<int>(std::clamp(code, 0.0, static_cast<double>(kMaxCode)));
}

double relativeLevel(double atReference, double outputDbm) {
    return std::clamp(atReference + (outputDbm - kLeakageReferenceDbm) * kLeakageSlope, -90.0, 0.0);
}

double gainStep(int gain) {
    return (gain - kUnityGain) * kDbPerGainStep;
}

}  // namespace

std::optional<std::string> SimDut::transmitAnswer(std::string_view word, std::string_view line) {
    bool tssi = word == "test_run_tssi";
    if (!tssi && word != "test_singletune") {
        if (word != "test_get_tssi") return std::nullopt;
        if (!txTest_) {
            log("tx: TSSI reading asked with nothing transmitted");
            return "ERROR: tx test not running";
        }
        return tssiReading();
    }

    const SimDutTransmitter& t = config_.transmitter;
    Arguments args(line);
    int mhz = args.number("freq", 1, kMaxFrequencyMhz);
    std::optional<std::string_view> ctrl = args.text("ctrl");
    TxTest test;
    test.frequencyMhz = mhz;
    std::string how;
    auto openLoop = [&](int maxRf, int aGain, int bGain) {
        double out = t.maxDbm - maxRf;
        test.power = {out + gainStep(aGain), out + gainStep(bGain)};
        test.basebandGain = aGain;
        how += textf("open loop at max_rf %d, a_gain %d, b_gain %d", maxRf, aGain, bGain);
    };
    if (!tssi || (ctrl && *ctrl == "open")) {
        test.kind = tssi ? TxKind::kTssi : TxKind::kTone;
        int maxRf = args.number("max_rf", 0, kMaxGain);
        int aGain = args.number("a_gain", 0, kMaxGain, kUnityGain);
        int bGain = args.number("b_gain", 0, kMaxGain, kUnityGain);
        if (tssi) args.number("duty_ratio", 0, kMaxDuty, kMaxDuty);
        openLoop(maxRf, aGain, bGain);
    } else if (ctrl && *ctrl == "close") {
        test.kind = TxKind::kTssi;
        args.number("tssi_period", 0, kMaxPeriod, 1);
        args.number("max_rf", 0, kMaxGain, 0);
        int refCode = args.number("ref_code", 0, kMaxCode);
        int initGain = args.number("init_gain", 0, kMaxGain);
        int aGain = args.number("a_gain", 0, kMaxGain, kUnityGain);
        int bGain = args.number("b_gain", 0, kMaxGain, kUnityGain);
        if (refCode == 0) {
            how = "closed loop without a code: ";
            openLoop(initGain, aGain, bGain);
        } else {
            double held = refCode / kCodesPerDb + kCodeZeroDbm;
            // The sensor sits on port A: the loop takes a_gain out.
            test.power = {held, held + gainStep(bGain) + t.bOffsetDb};
            test.basebandGain = aGain;
            how = textf("closed loop on code %d (%.2f dBm), a_gain %d, b_gain %d", refCode, held, aGain, bGain);
        }
    } else if (!ctrl) {
        test.kind = TxKind::kSpectrum;
        int output = args.number("output", -kMaxOutputDbm, kMaxOutputDbm);
        args.number("duty_ratio", 0, kMaxDuty, kMaxDuty);
        test.power = {static_cast<double>(output), static_cast<double>(output)};
        how = textf("spectrum at %d dBm", output);
    } else {
        args.refuse();  // neither open nor close
    }
    if (!args.ok()) {
        log("tx: bad parameters in \"" + std::string(line) + "\", nothing changed");
        return kBadParameter;
    }
    if (t.stuck) {
        if (stuckPower_) {
            double swing = ++stuckRequests_ % 2 == 1 ? kStuckSwingDb : -kStuckSwingDb;
            test.power = {stuckPower_->a + swing, stuckPower_->b + swing};
            how += textf(" (stuck: %+.1f dB from the first request's power)", swing);
        } else {
            stuckPower_ = test.power;
        }
    }
    txTest_ = test;

    auto table = config_.txLossDb.find(mhz);
    double tableLoss = table == config_.txLossDb.end() ? 0.0 : table->second;
    double loss = tableLoss + t.lossErrorDb;
    double out = t.port == 'A' ? test.power.a : test.power.b;
    Transmission sent;
    sent.kind = test.kind;
    sent.device = config_.ip;
    sent.frequencyMhz = mhz;
    sent.powerDbm = out - loss;
    sent.acpLowerDbc = relativeLevel(kAcpLowerDbc, out);
    sent.acpUpperDbc = relativeLevel(kAcpUpperDbc, out);
    sent.channelLowerDbc = relativeLevel(kChannelLowerDbc, out);
    sent.channelUpperDbc = relativeLevel(kChannelUpperDbc, out);
    sent.noiseDb = t.noiseDb;
    if (config_.rf) config_.rf->publishTransmission(sent);
    log(textf("tx: %s at %d MHz, %s: A %.2f dBm, B %.2f dBm; port %c to the analyzer through %.2f dB (table %.2f): "
              "%.2f dBm at its input%s, ACP %.1f/%.1f dBc, channels at 40 MHz %.1f/%.1f dBc",
              txKindName(test.kind), mhz, how.c_str(), test.power.a, test.power.b, t.port, loss, tableLoss,
              sent.powerDbm, config_.rf ? "" : " (no station model)", sent.acpLowerDbc, sent.acpUpperDbc,
              sent.channelLowerDbc, sent.channelUpperDbc));
    return "OK";
}

std::string SimDut::tssiReading() {
    const TxTest& test = *txTest_;
    double noise = config_.transmitter.noiseDb;
    auto reading = [&] {
        double jitter = noise > 0 ? std::uniform_real_distribution<double>(-noise, noise)(txNoise_) : 0.0;
        return sensorCode(test.power.a + jitter);
    };
    int sar10 = reading();
    int average = reading();
    int rfGain = static_cast<int>(
        std::clamp(std::round(config_.transmitter.maxDbm - test.power.a), 0.0, static_cast<double>(kMaxGain)));
    log(textf("tx: TSSI of A at %.2f dBm: sar10 %d, sar_avg %d", test.power.a, sar10, average));
    return textf(R"(VALUE:{"sar10":%d,"sar_avg":%d,"bb_ag":%d,"rf_ag":%d})", sar10, average, test.basebandGain,
                 rfGain);
}

void SimDut::stopTransmission() {
    if (!txTest_) return;
    log(textf("tx: %s off", txKindName(txTest_->kind)));
    txTest_.reset();
    if (config_.rf) config_.rf->endTransmission(config_.ip);
}
