/*
 * Turns one SCPI command line into a change to, or a reading from, the StationModel. executeScpi
 * splits off the header, answers the common '*' commands itself, and otherwise walks the
 * instrument's static command table, where matchScpiHeader cuts each pattern into Mnemonic nodes
 * and matches the header's words against them with backtracking. The first matching entry runs its
 * handler with the argument and numeric suffix: setters write the model, and the generator's also
 * publish to the RfModel when one is attached; queries format readings set in the model or,
 * failing those, derived from the live transmission. A header that matches nothing is retried once
 * with the text after its last colon taken as the argument.
 */
#include "Scpi.h"
#include "ScpiText.h"
#include "model/RfModel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// One pattern node: longForm is the word as written, shortForm its leading upper-case letters,
// optional marks a node opened by '[', suffix a '#' right after the word.
struct Mnemonic {
    std::string_view longForm;
    std::string_view shortForm;
    bool optional = false;
    bool suffix = false;
};

// Scans left to right, skipping ':', ']' and '?'; a '[' makes only the next node optional, so
// brackets never nest. "[SENSe:]FREQuency:CENTer" yields SENSe (optional, short SENS), FREQuency
// (FREQ) and CENTer (CENT), and "[:LEVel][:IMMediate]" yields two separate optional nodes.
std::vector<Mnemonic> splitPattern(std::string_view pattern) {
    std::vector<Mnemonic> out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == ':' || pattern[i] == ']' || pattern[i] == '?') {
            ++i;
            continue;
        }
        Mnemonic m;
        if (pattern[i] == '[') {
            m.optional = true;
            ++i;
            while (i < pattern.size() && pattern[i] == ':') ++i;
        }
        std::size_t start = i;
        while (i < pattern.size() && std::isalpha(static_cast<unsigned char>(pattern[i]))) ++i;
        m.longForm = pattern.substr(start, i - start);
        // The short form is the run of leading capitals: "CHPower" gives "CHP", and an all-capital
        // word such as "SA" is its own short form.
        std::size_t shortLength = 0;
        while (shortLength < m.longForm.size() && std::isupper(static_cast<unsigned char>(m.longForm[shortLength])))
            ++shortLength;
        m.shortForm = m.longForm.substr(0, shortLength);
        if (i < pattern.size() && pattern[i] == '#') {
            m.suffix = true;
            ++i;
        }
        // A character that is neither a letter nor handled punctuation leaves i at start; stepping
        // over it keeps the loop from spinning. A lone '#' has already moved i, so no extra step
        // is taken.
        if (m.longForm.empty()) {
            if (i == start) ++i;  // a character that is no part of a mnemonic
            continue;
        }
        out.push_back(m);
    }
    return out;
}

// For a suffixed node the trailing digits are peeled off first: "MARK2" against MARKer# leaves
// stem "MARK" and suffix 2, and no digits give suffix 1. More than four digits fail, which keeps
// the value within int. *suffix is written before the stem is compared, so it only counts once the
// whole header has matched. The stem must equal the short or long form exactly, ignoring case:
// "FREQU" matches neither.
bool matchMnemonic(const Mnemonic& m, std::string_view word, int* suffix) {
    std::string_view stem = word;
    if (m.suffix) {
        while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.remove_suffix(1);
        std::string_view digits = word.substr(stem.size());
        if (digits.size() > 4) return false;
        int value = 1;
        if (!digits.empty()) {
            value = 0;
            for (char c : digits) value = value * 10 + (c - '0');
        }
        if (suffix) *suffix = value;
    }
    return equalsIgnoreCase(stem, m.shortForm) || equalsIgnoreCase(stem, m.longForm);
}

// An optional node is first tried as absent and then as present; a required node must match the
// current word. Success needs nodes and words used up together: "FREQ:CENT" against
// [SENSe:]FREQuency:CENTer skips SENSe and matches the other two.
bool matchFrom(const std::vector<Mnemonic>& pattern, std::size_t p, const std::vector<std::string_view>& words,
               std::size_t w, int* suffix) {
    if (p == pattern.size()) return w == words.size();
    if (pattern[p].optional && matchFrom(pattern, p + 1, words, w, suffix)) return true;
    return w < words.size() && matchMnemonic(pattern[p], words[w], suffix) &&
           matchFrom(pattern, p + 1, words, w + 1, suffix);
}

// strtod reads the leading number and the trimmed remainder must be a listed unit, compared
// without case; no unit multiplies by noUnit. "300kHz" gives 300 × 1e-3 = 0.3 MHz, and a bare
// "5200" gives 5200 × 1e-6 = 0.0052 MHz. Empty or over-64-character text, no digits, infinity or
// NaN, or an unknown unit give nullopt.
std::optional<double> parseWithUnit(std::string_view argument,
                                    std::initializer_list<std::pair<std::string_view, double>> units, double noUnit) {
    argument = trim(argument);
    if (argument.empty() || argument.size() > 64) return std::nullopt;
    // strtod needs a NUL-terminated buffer, which a string_view does not promise.
    std::string text(argument);
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(value)) return std::nullopt;
    std::string_view unit = trim(std::string_view(end));
    if (unit.empty()) return value * noUnit;
    for (const auto& [name, scale] : units)
        if (equalsIgnoreCase(unit, name)) return value * scale;
    return std::nullopt;
}

// Six-digit mantissa with an upper-case exponent: 5.2e9 prints as "5.200000E+09".
std::string formatE(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%E", value);
    return text;
}

std::string formatFixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Comma-separated without spaces; an empty vector gives an empty string.
std::string joinE(const std::vector<double>& values) {
    std::string out;
    for (double v : values) {
        if (!out.empty()) out += ',';
        out += formatE(v);
    }
    return out;
}

// The setup key: the pattern's nodes in long form, without optional ones,
// with the numeric suffix written out.
std::string setupKey(std::string_view pattern, int suffix) {
    // With suffix 2, "[SENSe:]ACPower:OFFSet#:LIST[:FREQuency]" keys as "ACPower:OFFSet2:LIST",
    // the same whichever short, long or optional form the header used.
    std::string key;
    for (const Mnemonic& m : splitPattern(pattern)) {
        if (m.optional) continue;
        if (!key.empty()) key += ':';
        key += m.longForm;
        if (m.suffix) key += std::to_string(suffix);
    }
    return key;
}

// The argument is the raw text after the header; suffix is the matched numeric suffix, 1 when
// absent.
struct Request {
    std::string_view argument;
    int suffix = 1;
};

using Handler = std::function<ScpiOutcome(StationModel&, const Request&)>;

// Tables are searched in order, and the first entry whose pattern matches handles the command.
struct Entry {
    std::string_view pattern;
    Handler handler;
};

// Understood, with a reply; the default terminator is "\n", and the kE8600b CONFigure? query
// passes "\r\n".
ScpiOutcome answer(std::string text, std::string_view terminator = "\n") {
    ScpiOutcome o;
    o.understood = true;
    o.reply = std::move(text);
    *o.reply += terminator;
    return o;
}

// Understood with no reply: a setting taken silently.
ScpiOutcome accepted(std::string note) {
    ScpiOutcome o;
    o.understood = true;
    o.note = std::move(note);
    return o;
}

// Not understood; the note says why.
ScpiOutcome refused(std::string note) {
    ScpiOutcome o;
    o.note = std::move(note);
    return o;
}

// A set-up command kept as sent; `ok` makes the E8600B's one-line answer.
template <typename Model>
Entry storeSetupIn(std::string_view pattern, Model StationModel::*model, bool ok) {
    // The pattern view and the member pointer are captured, so each command stores its trimmed
    // argument under setupKey in the setup map of the chosen model, overwriting an earlier value
    // for the same key. With ok the handler also answers "OK"; without it the command gets no
    // reply.
    return {pattern, [pattern, model, ok](StationModel& station, const Request& r) {
                std::string key = setupKey(pattern, r.suffix);
                (station.*model).setup[key] = std::string(trim(r.argument));
                ScpiOutcome o = ok ? answer("OK") : accepted({});
                o.note = key + " = " + std::string(trim(r.argument));
                return o;
            }};
}

// Setters keep the value, mark it set, count the commands and publish to the RfModel when one is
// attached. The frequency is kept in MHz and queried in Hz: "FREQ 5200MHz" then "FREQ?" answers
// "5.200000E+09". A set and a query differ by the '?', so their order in the table does not
// matter.
const std::vector<Entry>& generatorCommands() {
    static const std::vector<Entry> table = {
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]",
         [](StationModel& s, const Request& r) {
             auto level = parseLevelDb(r.argument);
             if (!level) return refused("level not a number: " + std::string(r.argument));
             s.generator.levelDbm = *level;
             s.generator.levelSet = true;
             ++s.generator.levelCommands;
             if (s.rf) s.rf->publishGeneratorLevel(*level);
             return accepted("level " + formatFixed(*level) + " dBm");
         }},
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]?",
         [](StationModel& s, const Request&) { return answer(formatFixed(s.generator.levelDbm)); }},
        {"[SOURce:]FREQuency[:FIXed]",
         [](StationModel& s, const Request& r) {
             auto mhz = parseFrequencyMhz(r.argument);
             if (!mhz) return refused("frequency not a number: " + std::string(r.argument));
             s.generator.frequencyMhz = *mhz;
             s.generator.frequencySet = true;
             ++s.generator.frequencyCommands;
             if (s.rf) s.rf->publishGeneratorFrequency(*mhz);
             return accepted("frequency " + formatFixed(*mhz) + " MHz");
         }},
        {"[SOURce:]FREQuency[:FIXed]?",
         [](StationModel& s, const Request&) { return answer(formatE(s.generator.frequencyMhz * 1e6)); }},
    };
    return table;
}

// --- what the analyzers make of the device's transmission

constexpr double kTunedWithinMhz = 10.0;
// Spacing from the carrier to each adjacent channel, used to tell which channel the analyzer's
// centre sits on.
constexpr double kChannelSpacingMhz = 40.0;
constexpr double kNoiseFloorDbm = -90.0;
constexpr int kPhaseNoiseTrace = 6;
constexpr int kPhaseNoisePoints = 40;
constexpr int kSummaryTrace = 1;

// Inclusive 10 MHz window: 5200 and 5210 count as tuned.
bool within(double mhz, double otherMhz) { return std::fabs(mhz - otherMhz) <= kTunedWithinMhz; }

// Empty without an RF model or while the device is not transmitting.
std::optional<Transmission> liveTransmission(const StationModel& s) {
    if (!s.rf) return std::nullopt;
    Transmission t = s.rf->transmission();
    if (!t.on()) return std::nullopt;
    return t;
}

// Adds uniform noise within ±noiseDb from the instrument's own generator. Each draw advances that
// shared generator, so a reading depends on how many were taken before it; nothing is drawn when
// noiseDb ≤ 0.
double jittered(std::mt19937& noise, const Transmission& t, double value) {
    if (t.noiseDb <= 0) return value;
    return value + std::uniform_real_distribution<double>(-t.noiseDb, t.noiseDb)(noise);
}

std::string fromTransmission(const Transmission& t) {
    char text[96];
    std::snprintf(text, sizeof text, "from the %s transmission at %.3f MHz", txKindName(t.kind), t.frequencyMhz);
    return text;
}

// A reading with the note of where it came from, for the log.
template <typename T>
struct Reading {
    T value;
    std::string note;
};

// The analyzer shows its input minus the external gain it was given, which
// the station sets to minus the cable loss.
Reading<AcpValues> analyzerAcp(StationModel& s) {
    // A set acp wins. Otherwise a live transmission within 10 MHz of the centre gives its power
    // minus the external gain and its relative ACP values, jittered in the order power, lower,
    // upper, since a braced list evaluates left to right. Off-tune or without a transmission the
    // AcpValues defaults come back with an empty note.
    AnalyzerModel& a = s.analyzer;
    if (a.acp) return {*a.acp, {}};
    std::optional<Transmission> t = liveTransmission(s);
    if (!t || !within(t->frequencyMhz, a.centreMhz)) return {AcpValues{}, {}};
    return {{jittered(a.noise, *t, t->powerDbm - a.externalGainDb), jittered(a.noise, *t, t->acpLowerDbc),
             jittered(a.noise, *t, t->acpUpperDbc)},
            fromTransmission(*t)};
}

// Order of sources: an entry for the centre rounded to whole MHz (5199.6 looks up 5200), then
// channelPowerDbm, then the default when nothing transmits. Otherwise the offset picks the
// channel: transmitting at 5200 with the centre at 5160 gives -40, the lower channel, so the
// reading is power + channelLowerDbc - external gain. Within 10 MHz of the carrier relative stays
// 0; anywhere else gives the noise floor.
Reading<double> channelPower(StationModel& s) {
    AnalyzerModel& a = s.analyzer;
    auto it = a.channelPowerByCentre.find(static_cast<int>(std::lround(a.centreMhz)));
    if (it != a.channelPowerByCentre.end()) return {it->second, {}};
    if (a.channelPowerDbm) return {*a.channelPowerDbm, {}};
    std::optional<Transmission> t = liveTransmission(s);
    if (!t) return {kDefaultChannelPowerDbm, {}};
    double offset = a.centreMhz - t->frequencyMhz;
    double relative = 0;
    if (within(offset, -kChannelSpacingMhz))
        relative = t->channelLowerDbc;
    else if (within(offset, kChannelSpacingMhz))
        relative = t->channelUpperDbc;
    else if (!within(offset, 0))
        return {kNoiseFloorDbm, "noise floor, away " + fromTransmission(*t)};
    return {jittered(a.noise, *t, t->powerDbm + relative - a.externalGainDb), fromTransmission(*t)};
}

// dBc/Hz at offsets from 100 Hz to 10 MHz, log-spaced: close-in noise
// falling towards the floor.
std::vector<double> phaseNoiseCurve() {
    // x runs from 0 to 1 over 40 points; -80 - 60·x^0.8, rounded to hundredths, gives -80 at the
    // first point and -140 at the last, with no jitter.
    std::vector<double> curve;
    for (int i = 0; i < kPhaseNoisePoints; ++i) {
        double x = static_cast<double>(i) / (kPhaseNoisePoints - 1);
        curve.push_back(std::round(100.0 * (-80.0 - 60.0 * std::pow(x, 0.8))) / 100.0);
    }
    return curve;
}

// The measurement's summary: carrier frequency (Hz), carrier power (dBm),
// integrated noise (degrees rms, radians rms), jitter (s), residual FM
// (Hz), integration start and stop offsets (Hz).
std::vector<double> phaseNoiseSummary(double frequencyMhz, double carrierDbm) {
    // Radians are the degrees times π/180, and jitter is degrees/360 divided by the carrier in Hz:
    // at 1000 MHz about 9.7e-13 s.
    return {frequencyMhz * 1e6, carrierDbm, 0.35, 0.35 * M_PI / 180.0, 0.35 / 360.0 / (frequencyMhz * 1e6),
            120.0, 1e2, 1e7};
}

// The phase-noise mode tunes itself to the carrier, so a tone is measured
// wherever the centre was left.
Reading<std::vector<double>> logPlot(StationModel& s, int trace) {
    // Order of sources: an entry for the trace, then logPlot, then a synthesized plot only for a
    // live tone with mode "PNOISE" (INST:SEL stores it upper-cased, so "pnoise" also qualifies).
    // Trace 6 gets the curve and trace 1 the summary; any other trace or state gets
    // kDefaultLogPlot.
    AnalyzerModel& a = s.analyzer;
    auto it = a.logPlotByTrace.find(trace);
    if (it != a.logPlotByTrace.end()) return {it->second, {}};
    if (a.logPlot) return {*a.logPlot, {}};
    std::optional<Transmission> t = liveTransmission(s);
    if (t && t->kind == TxKind::kTone && a.mode == "PNOISE") {
        if (trace == kPhaseNoiseTrace) return {phaseNoiseCurve(), fromTransmission(*t)};
        if (trace == kSummaryTrace)
            return {phaseNoiseSummary(t->frequencyMhz, jittered(a.noise, *t, t->powerDbm - a.externalGainDb)),
                    fromTransmission(*t)};
    }
    return {kDefaultLogPlot, {}};
}

// The E8600B gets no external gain: it reports its input.
Reading<AcpValues> e8600bReading(StationModel& s) {
    // Same rules as analyzerAcp, but with the kE8600b centre and noise generator.
    E8600bModel& e = s.e8600b;
    if (e.acp) return {*e.acp, {}};
    std::optional<Transmission> t = liveTransmission(s);
    if (!t || !within(t->frequencyMhz, e.centreMhz)) return {AcpValues{}, {}};
    return {{jittered(e.noise, *t, t->powerDbm), jittered(e.noise, *t, t->acpLowerDbc),
             jittered(e.noise, *t, t->acpUpperDbc)},
            fromTransmission(*t)};
}

ScpiOutcome answerNoted(std::string text, std::string note) {
    ScpiOutcome o = answer(std::move(text));
    o.note = std::move(note);
    return o;
}

// Answers "power,lower,upper" in %E form.
ScpiOutcome acpAnswer(StationModel& s) {
    Reading<AcpValues> r = analyzerAcp(s);
    return answerNoted(joinE({r.value.power, r.value.lower, r.value.upper}), std::move(r.note));
}

ScpiOutcome channelPowerAnswer(StationModel& s) {
    Reading<double> r = channelPower(s);
    return answerNoted(formatE(r.value), std::move(r.note));
}

const std::vector<Entry>& analyzerCommands() {
    static const std::vector<Entry> table = {
        {"INSTrument[:SELect]",
         [](StationModel& s, const Request& r) {
             // Stored upper-cased so that logPlot's "PNOISE" comparison ignores the case the mode
             // was sent in.
             std::string_view mode = trim(r.argument);
             if (mode.empty()) return refused("no mode");
             s.analyzer.mode.clear();
             for (char c : mode) s.analyzer.mode += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return accepted("mode " + s.analyzer.mode);
         }},
        {"[SENSe:]FREQuency:CENTer",
         [](StationModel& s, const Request& r) {
             auto mhz = parseFrequencyMhz(r.argument);
             if (!mhz) return refused("frequency not a number: " + std::string(r.argument));
             s.analyzer.centreMhz = *mhz;
             return accepted("centre " + formatFixed(*mhz) + " MHz");
         }},
        {"[SENSe:]CORRection:SA[:RF]:GAIN",
         [](StationModel& s, const Request& r) {
             auto gain = parseLevelDb(r.argument);
             if (!gain) return refused("gain not a number: " + std::string(r.argument));
             s.analyzer.externalGainDb = *gain;
             return accepted("external gain " + formatFixed(*gain) + " dB");
         }},
        {"INITiate:CONTinuous",
         [](StationModel& s, const Request& r) {
             std::string_view v = trim(r.argument);
             // "ON"/"1" and "OFF"/"0" are accepted; anything else is refused and the setting
             // stays.
             bool on = equalsIgnoreCase(v, "ON") || v == "1";
             if (!on && !equalsIgnoreCase(v, "OFF") && v != "0") return refused("not ON or OFF: " + std::string(v));
             s.analyzer.continuous = on;
             return accepted(on ? "continuous sweep" : "single sweep");
         }},
        {"FETCh:ACPower?", [](StationModel& s, const Request&) { return acpAnswer(s); }},
        {"READ:ACPower?", [](StationModel& s, const Request&) { return acpAnswer(s); }},
        {"MEASure:ACPower?",
         [](StationModel& s, const Request&) {
             // Of the three ACP queries only MEASure records the measurement; FETCh and READ give
             // the same answer without it.
             s.analyzer.measurement = "ACP";
             return acpAnswer(s);
         }},
        {"FETCh:CHPower[:CHPower]?", [](StationModel& s, const Request&) { return channelPowerAnswer(s); }},
        {"READ:CHPower[:CHPower]?", [](StationModel& s, const Request&) { return channelPowerAnswer(s); }},
        {"MEASure:CHPower[:CHPower]?",
         [](StationModel& s, const Request&) {
             s.analyzer.measurement = "CHP";
             return channelPowerAnswer(s);
         }},
        {"FETCh:LPLot#?",
         [](StationModel& s, const Request& r) {
             // The suffix picks the trace: "FETC:LPL6?" reads trace 6, and a bare "FETC:LPL?"
             // reads trace 1.
             Reading<std::vector<double>> plot = logPlot(s, r.suffix);
             return answerNoted(joinE(plot.value), std::move(plot.note));
         }},
        {"CALCulate:MARKer#:PEAK:EXCursion?",
         [](StationModel& s, const Request&) { return answer(formatE(s.analyzer.peakExcursionDb)); }},
        storeSetupIn("CALCulate:MARKer#:PEAK:SEARch:MODE", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]ACPower:CARRier#:LIST:WIDTh", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]ACPower:CARRier#:LIST:BANDwidth", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]ACPower:OFFSet#:LIST:BANDwidth", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]ACPower:OFFSet#:LIST[:FREQuency]", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]CHPower:BANDwidth:RESolution", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]CHPower:BANDwidth:INTegration", &StationModel::analyzer, false),
        storeSetupIn("[SENSe:]CHPower:FREQuency:SPAN", &StationModel::analyzer, false),
    };
    return table;
}

// ACP? fields: total power, carrier power, carrier density (dBm/Hz), then
// per offset (40 MHz, 80 MHz) lower absolute, lower relative, upper
// absolute, upper relative.
std::string e8600bAcp(const AcpValues& v) {
    // 10·log10(40e6) ≈ 76.02, so -10 dBm gives -86.02 dBm/Hz. With the defaults -10, -45, -47 the
    // answer is -10.00,-10.00,-86.02,-55.00,-45.00,-57.00,-47.00,-65.00,-55.00,-67.00,-57.00; the
    // second offset is the first lowered by 10 dB.
    const double density = v.power - 10.0 * std::log10(40e6);
    std::vector<double> fields = {v.power,        v.power,
                                  density,        v.power + v.lower,
                                  v.lower,        v.power + v.upper,
                                  v.upper,        v.power + v.lower - 10.0,
                                  v.lower - 10.0, v.power + v.upper - 10.0,
                                  v.upper - 10.0};
    std::string out;
    for (double f : fields) {
        if (!out.empty()) out += ',';
        out += formatFixed(f);
    }
    return out;
}

// Setters here answer "OK" as well as noting the change. No pattern has '#', so setup keys carry
// no suffix. "ACP?" matches "[FETCh:]ACPower?" by skipping the optional node.
const std::vector<Entry>& e8600bCommands() {
    static const std::vector<Entry> table = {
        {"CONFigure?", [](StationModel& s, const Request&) { return answer(s.e8600b.configuration, "\r\n"); }},
        {"CONFigure:ACPower",
         [](StationModel& s, const Request&) {
             s.e8600b.configuration = "ACP";
             return accepted("configuration ACP");
         }},
        {"[SENSe:]FREQuency:CENTer",
         [](StationModel& s, const Request& r) {
             auto mhz = parseFrequencyMhz(r.argument);
             if (!mhz) return refused("frequency not a number: " + std::string(r.argument));
             s.e8600b.centreMhz = *mhz;
             ScpiOutcome o = answer("OK");
             o.note = "centre " + formatFixed(*mhz) + " MHz";
             return o;
         }},
        {"[FETCh:]ACPower?",
         [](StationModel& s, const Request&) {
             Reading<AcpValues> r = e8600bReading(s);
             return answerNoted(e8600bAcp(r.value), std::move(r.note));
         }},
        storeSetupIn("[SENSe:]ACPower:CARRier:BANDwidth", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]ACPower:CARRier:COUNt", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]ACPower:CARRier:RCARrier:AUTO", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]ACPower:OFFSet:BANDwidth", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]ACPower:OFFSet:COUNt", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]ACPower:OFFSet:LIST", &StationModel::e8600b, true),
        storeSetupIn("[SENSe:]BANDwidth:RESolution", &StationModel::e8600b, true),
    };
    return table;
}

// kE8600b leaves the switch for the final return, which also covers any value outside the enum, so
// a reference is always returned.
const std::string& identityOf(InstrumentKind kind, const StationModel& model) {
    switch (kind) {
        case InstrumentKind::kGenerator:
            return model.generator.identity;
        case InstrumentKind::kAnalyzer:
            return model.analyzer.identity;
        case InstrumentKind::kE8600b:
            break;
    }
    return model.e8600b.identity;
}

const std::vector<Entry>& commandsOf(InstrumentKind kind) {
    switch (kind) {
        case InstrumentKind::kGenerator:
            return generatorCommands();
        case InstrumentKind::kAnalyzer:
            return analyzerCommands();
        case InstrumentKind::kE8600b:
            break;
    }
    return e8600bCommands();
}

// suffix is reset for each entry. nullopt means no pattern matched, which differs from a handler
// that refused: a refusal is returned as it is and never retried with the colon split.
std::optional<ScpiOutcome> runTable(InstrumentKind kind, StationModel& model, std::string_view header,
                                    std::string_view argument) {
    for (const Entry& entry : commandsOf(kind)) {
        int suffix = 1;
        if (matchScpiHeader(entry.pattern, header, &suffix)) return entry.handler(model, Request{argument, suffix});
    }
    return std::nullopt;
}

}  // namespace

const char* kindName(InstrumentKind kind) {
    switch (kind) {
        case InstrumentKind::kGenerator:
            return "generator";
        case InstrumentKind::kAnalyzer:
            return "analyzer";
        case InstrumentKind::kE8600b:
            break;
    }
    return "e8600b";
}

// Case-insensitive against kindName: "Analyzer" gives kAnalyzer.
std::optional<InstrumentKind> kindFromName(std::string_view name) {
    for (InstrumentKind k : {InstrumentKind::kGenerator, InstrumentKind::kAnalyzer, InstrumentKind::kE8600b})
        if (equalsIgnoreCase(name, kindName(k))) return k;
    return std::nullopt;
}

// Both sides must be queries or neither; the '?' is then dropped. One leading ':' on the header is
// ignored. An empty header, a doubled colon or a trailing colon makes an empty word and fails. The
// pattern is re-split on every call, and *suffix changes only on success.
bool matchScpiHeader(std::string_view pattern, std::string_view header, int* suffix) {
    bool patternQuery = !pattern.empty() && pattern.back() == '?';
    bool headerQuery = !header.empty() && header.back() == '?';
    if (patternQuery != headerQuery) return false;
    if (patternQuery) {
        pattern.remove_suffix(1);
        header.remove_suffix(1);
    }
    if (!header.empty() && header.front() == ':') header.remove_prefix(1);
    std::vector<std::string_view> words;
    while (true) {
        std::size_t colon = header.find(':');
        std::string_view word = header.substr(0, colon);
        if (word.empty()) return false;
        words.push_back(word);
        if (colon == std::string_view::npos) break;
        header.remove_prefix(colon + 1);
    }
    int found = 1;
    if (!matchFrom(splitPattern(pattern), 0, words, 0, &found)) return false;
    if (suffix) *suffix = found;
    return true;
}

// The unit may follow a blank, since the remainder is trimmed: "5160 MHz" gives 5160.
std::optional<double> parseFrequencyMhz(std::string_view argument) {
    return parseWithUnit(argument, {{"HZ", 1e-6}, {"KHZ", 1e-3}, {"MHZ", 1.0}, {"GHZ", 1e3}}, 1e-6);
}

// dB and dBm both scale by 1, so levels and gains keep their number as written.
std::optional<double> parseLevelDb(std::string_view argument) {
    return parseWithUnit(argument, {{"DBM", 1.0}, {"DB", 1.0}}, 1.0);
}

// The header ends at the first blank or tab; the argument is the rest, left untrimmed for handlers
// to trim. '*' commands are matched as whole headers without case, and *RST, *CLS and *WAI are
// accepted without touching the model.
ScpiOutcome executeScpi(InstrumentKind kind, StationModel& model, std::string_view command) {
    command = trim(command);
    std::size_t space = command.find_first_of(" \t");
    std::string_view header = command.substr(0, space);
    std::string_view argument = space == std::string_view::npos ? std::string_view() : command.substr(space + 1);

    if (!header.empty() && header.front() == '*') {
        if (equalsIgnoreCase(header, "*IDN?")) return answer(identityOf(kind, model));
        if (equalsIgnoreCase(header, "*OPC?")) return answer("1");
        if (equalsIgnoreCase(header, "*RST") || equalsIgnoreCase(header, "*CLS") || equalsIgnoreCase(header, "*WAI"))
            return accepted({});
        return refused("unknown common command");
    }
    if (auto outcome = runTable(kind, model, header, argument)) return *outcome;
    // Some set-ups put their value after a last colon instead of a blank
    // ("ACP:OFFS1:LIST:40,0,0,0,0,0"); read it as the argument.
    if (argument.empty()) {
        std::size_t colon = header.rfind(':');
        // A colon at position 0 would leave an empty header, and a query's value would carry its
        // '?', so both are excluded. Only one retry is made: "ACP:OFFS1:LIST:40,0,0,0,0,0" matches
        // OFFSet# with suffix 1 and the argument "40,0,0,0,0,0".
        if (colon != std::string_view::npos && colon > 0 && header.back() != '?') {
            if (auto outcome = runTable(kind, model, header.substr(0, colon), header.substr(colon + 1))) {
                outcome->note += " (value after a colon)";
                return *outcome;
            }
        }
    }
    return refused("unknown command");
}
