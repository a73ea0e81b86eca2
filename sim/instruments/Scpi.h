#pragma once
// The SCPI personalities of the simulated instruments: a signal generator
// and a spectrum analyzer (served over VXI-11) and the E8600B analyzer
// (served on a line socket). Each command is matched by SCPI's rules:
// mnemonics in short or long form, any case, optional nodes, numeric
// suffixes; the settings go into the station model, the queries read it.

#include <optional>
#include <string>
#include <string_view>

#include "StationModel.h"

enum class InstrumentKind { kGenerator, kAnalyzer, kE8600b };

// "generator", "analyzer", "e8600b".
const char* kindName(InstrumentKind kind);
std::optional<InstrumentKind> kindFromName(std::string_view name);

struct ScpiOutcome {
    bool understood = false;
    std::optional<std::string> reply;  // with its line terminator
    std::string note;                  // for the log: what changed, or why it was refused
};

// Runs one command (no terminator) against the instrument's part of the model.
ScpiOutcome executeScpi(InstrumentKind kind, StationModel& model, std::string_view command);

// True when `header` (e.g. ":FREQ:CENT", "FETC:ACP?") is a form of `pattern`
// (e.g. "[SENSe:]FREQuency:CENTer"): upper-case letters are the short form,
// [..:] an optional node, '#' after a mnemonic an optional numeric suffix,
// stored in *suffix (1 when absent).
bool matchScpiHeader(std::string_view pattern, std::string_view header, int* suffix = nullptr);

// A number with an optional unit: "5200MHz", "5160 MHz", "-33.5", "300kHz".
// Frequencies come back in MHz (no unit: Hz), levels in dB or dBm.
std::optional<double> parseFrequencyMhz(std::string_view argument);
std::optional<double> parseLevelDb(std::string_view argument);
