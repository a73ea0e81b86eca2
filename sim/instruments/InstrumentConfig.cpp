/*
 * Turns command-line texts for a simulated instrument into settings. Fault specs such as
 * "split:40@FETC#2" become a Fault (and describeFault turns a Fault back into the same notation).
 * KEY=VALUE settings become either a scripted reply in the InstrumentConfig or a value in the
 * shared StationModel. Number parsers in the anonymous namespace accept a text only when all of it
 * is a number within range. Fault::appliesTo then decides, for each command, whether the
 * configured fault fires, using the used counter the server increments. Failures come back as
 * false or nullopt, with a reason in the optional error string.
 */
#include "InstrumentConfig.h"
#include "ScpiText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The whole text must be a decimal integer within [low, high], both inclusive. std::from_chars
// skips no whitespace and takes no '+', so " 5", "+5" and "5x" fail.
std::optional<int> parseInt(std::string_view text, int low, int high) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

// Trims first and rejects texts over 64 characters. The copy gives strtod a terminated string.
// Everything must be consumed and the result finite, so "inf", "nan" and "1.5e999" are rejected.
std::optional<double> parseDouble(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Splits at commas, and every piece must be a number, so an empty text, "1,,2" or a trailing comma
// fail. A piece beyond maxCount also fails: with maxCount 3, "1,2,3" gives three values and
// "1,2,3,4" gives nullopt at the fourth.
std::optional<std::vector<double>> parseList(std::string_view text, std::size_t maxCount) {
    std::vector<double> values;
    while (true) {
        std::size_t comma = text.find(',');
        auto value = parseDouble(text.substr(0, comma));
        if (!value || values.size() >= maxCount) return std::nullopt;
        values.push_back(*value);
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

// Needs exactly three numbers, in the order power, lower, upper.
std::optional<AcpValues> parseAcp(std::string_view text) {
    auto values = parseList(text, 3);
    if (!values || values->size() != 3) return std::nullopt;
    return AcpValues{(*values)[0], (*values)[1], (*values)[2]};
}

struct FaultName {
    std::string_view name;
    FaultKind kind;
};
// Names are matched exactly and case-sensitively; parseFault reads the table one way and
// describeFault the other.
constexpr FaultName kFaultNames[] = {
    {"none", FaultKind::kNone},       {"refuse", FaultKind::kRefuse}, {"close", FaultKind::kClose},
    {"garbage", FaultKind::kGarbage}, {"late", FaultKind::kLate},     {"silent", FaultKind::kSilent},
    {"split", FaultKind::kSplit},
};

// Always returns false, so callers can write "return fail(...)". error may be null.
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// kNone never applies. With times set, the fault stops once used reaches times. onlyCommand
// matches as a case-insensitive prefix of the trimmed command, so "FETC" covers " fetc:acp?".
bool Fault::appliesTo(std::string_view command) const {
    if (kind == FaultKind::kNone || (times > 0 && used >= times)) return false;
    return onlyCommand.empty() || startsWithIgnoreCase(trim(command), onlyCommand);
}

// The parts are cut off from the end: first the count after the last '#', then the command after
// the first '@', then the argument after ':' in what remains. For example, "late:500@FETC:ACP?#2"
// gives times 2, onlyCommand "FETC:ACP?", kind late and delay 500. The ':' inside the command does
// not count as an argument because the command is removed first.
std::optional<Fault> parseFault(std::string_view text, std::string* error) {
    Fault fault;
    std::size_t hash = text.rfind('#');
    if (hash != std::string_view::npos) {
        auto times = parseInt(text.substr(hash + 1), 1, 1'000'000);
        if (!times) {
            fail(error, "bad count '" + std::string(text.substr(hash + 1)) + "' after '#' (1 to 1000000)");
            return std::nullopt;
        }
        fault.times = *times;
        text = text.substr(0, hash);
    }
    std::size_t at = text.find('@');
    if (at != std::string_view::npos) {
        fault.onlyCommand = std::string(text.substr(at + 1));
        text = text.substr(0, at);
        if (fault.onlyCommand.empty()) {
            fail(error, "no command after '@'");
            return std::nullopt;
        }
    }
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::optional<std::string_view> argument;
    if (colon != std::string_view::npos) argument = text.substr(colon + 1);

    bool known = false;
    for (const FaultName& f : kFaultNames)
        if (name == f.name) {
            fault.kind = f.kind;
            known = true;
        }
    if (!known) {
        fail(error, "unknown fault '" + std::string(name) + "' (none, refuse, close, garbage, late:MS, silent, split)");
        return std::nullopt;
    }
    // late must have a delay. split falls back to kDefaultSplitGapMs (30 ms) when none is given.
    // Both accept 0 to 3600000 ms.
    if (fault.kind == FaultKind::kLate || fault.kind == FaultKind::kSplit) {
        if (fault.kind == FaultKind::kLate && !argument) {
            fail(error, "late needs a delay in milliseconds (late:MS)");
            return std::nullopt;
        }
        fault.delayMs = kDefaultSplitGapMs;
        if (argument) {
            auto ms = parseInt(*argument, 0, 3'600'000);
            if (!ms) {
                fail(error, "bad delay '" + std::string(*argument) + "' (0 to 3600000 ms)");
                return std::nullopt;
            }
            fault.delayMs = *ms;
        }
    } else if (argument) {
        fail(error, std::string(name) + " takes no value");
        return std::nullopt;
    }
    return fault;
}

// Reverses parseFault. For example, Fault{kLate, 500, "FETC", 2} gives "late:500@FETC#2". A times
// of 0 is left out, and used is never shown.
std::string describeFault(const Fault& fault) {
    std::string text;
    for (const FaultName& f : kFaultNames)
        if (f.kind == fault.kind) text = f.name;
    if (fault.kind == FaultKind::kLate || fault.kind == FaultKind::kSplit)
        text.append(":").append(std::to_string(fault.delayMs));
    if (!fault.onlyCommand.empty()) text.append("@").append(fault.onlyCommand);
    if (fault.times > 0) text.append("#").append(std::to_string(fault.times));
    return text;
}

// Keys are tried in a fixed order, and the first match wins. A key that does not fit the
// instrument's kind falls through to "unknown setting", such as portmapper for the E8600B or acp
// for the generator. Key names are case-sensitive except for the "reply." prefix.
bool applyInstrumentSetting(InstrumentConfig& config, StationModel& model, std::string_view key, std::string_view value,
                            std::string* error) {
    const InstrumentKind kind = config.kind;
    const std::string bad = "bad value '" + std::string(value) + "' for " + std::string(key);
    if (startsWithIgnoreCase(key, "reply.")) {
        // The header is trimmed and upper-cased to match the upper-cased header that execute looks
        // up. For example, "reply.fetc:acp?" is stored under "FETC:ACP?". The value is kept as
        // given; the server appends the newline.
        std::string header = upperCase(trim(key.substr(6)));
        if (header.empty()) return fail(error, "no command after reply.");
        config.replies[header] = std::string(value);
        return true;
    }
    if (key == "portmapper" && kind != InstrumentKind::kE8600b) {
        if (value != "v2" && value != "v2-v4") return fail(error, bad + " (v2 or v2-v4)");
        // Stored as the newest portmapper version served: "v2" gives 2 and "v2-v4" gives 4.
        config.portmapperVersions = value == "v2" ? 2 : 4;
        return true;
    }
    if (key == "identity") {
        // The identity must be 1 to 1024 characters. It is written into the model section of this
        // instrument's kind, not into the config.
        if (value.empty() || value.size() > 1024) return fail(error, bad);
        (kind == InstrumentKind::kGenerator  ? model.generator.identity
         : kind == InstrumentKind::kAnalyzer ? model.analyzer.identity
                                             : model.e8600b.identity) = std::string(value);
        return true;
    }
    if (key == "acp" && kind != InstrumentKind::kGenerator) {
        auto acp = parseAcp(value);
        if (!acp) return fail(error, bad + " (POWER,LOWER,UPPER)");
        (kind == InstrumentKind::kAnalyzer ? model.analyzer.acp : model.e8600b.acp) = *acp;
        return true;
    }
    if (kind == InstrumentKind::kE8600b && key == "configuration") {
        if (value.empty() || value.size() > 256) return fail(error, bad);
        model.e8600b.configuration = std::string(value);
        return true;
    }
    if (kind == InstrumentKind::kAnalyzer) {
        AnalyzerModel& a = model.analyzer;
        if (key == "chpower" || key == "peak") {
            auto v = parseDouble(value);
            if (!v) return fail(error, bad);
            if (key == "peak")
                a.peakExcursionDb = *v;
            else
                a.channelPowerDbm = *v;
            return true;
        }
        // For example, "chpower.2412=-12.5" gives channelPowerByCentre[2412] = -12.5. The centre
        // must be an integer from 1 to 1000000.
        if (key.starts_with("chpower.")) {
            auto centre = parseInt(key.substr(8), 1, 1'000'000);
            auto v = parseDouble(value);
            if (!centre || !v) return fail(error, bad + " (chpower.MHZ=DBM)");
            a.channelPowerByCentre[*centre] = *v;
            return true;
        }
        // Lists take up to 100000 values. A trace number is 0 to 9999, so "lplot." with nothing
        // after it fails.
        if (key == "lplot" || key.starts_with("lplot.")) {
            auto values = parseList(value, 100'000);
            if (!values) return fail(error, bad + " (comma-separated numbers)");
            if (key == "lplot") {
                a.logPlot = *values;
                return true;
            }
            auto trace = parseInt(key.substr(6), 0, 9999);
            if (!trace) return fail(error, "bad trace in " + std::string(key));
            a.logPlotByTrace[*trace] = *values;
            return true;
        }
    }
    return fail(error, "unknown setting '" + std::string(key) + "' for the " + kindName(kind));
}

// Describes the keys that applyInstrumentSetting accepts, with the defaults used when the model
// gives nothing.
const char* instrumentSettingHelp() {
    return "  any instrument:  identity=TEXT        the *IDN? reply\n"
           "                   reply.HEADER=TEXT    the reply to a query, e.g. reply.FETC:ACPower?=1,2\n"
           "  generator, analyzer: portmapper=v2    serve portmap v2 only (default v2-v4: rpcbind v3, v4 too)\n"
           "  analyzer:        acp=P,L,U            FETC:ACPower? values (dBm, dBc, dBc)\n"
           "                   chpower=DBM          :FETCH:CHPower? at any centre\n"
           "                   chpower.MHZ=DBM      ... at centre MHZ\n"
           "                   lplot=V,V,...        :FETCH:LPLot<n>? values\n"
           "                   lplot.N=V,V,...      ... for trace N\n"
           "                   peak=DB              :CALCulate:MARKer:PEAK:EXCursion? value\n"
           "  e8600b:          acp=P,L,U            ACP? power (field 2) and adjacent values (fields 5, 7)\n"
           "                   configuration=TEXT   the CONFigure? reply (ACP)\n"
           "  acp, chpower and lplot not set: from the devices' transmission in the station model while one\n"
           "  reaches the analyzer, otherwise the defaults (acp -10,-45,-47; chpower -10; lplot five values)\n";
}
