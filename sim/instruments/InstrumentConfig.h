#pragma once
// How one simulated instrument is served: its address, its injected fault
// and replies scripted by command; read from command-line texts or set
// in-process by tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Scpi.h"
#include "StationModel.h"

enum class FaultKind {
    kNone,
    kRefuse,   // nothing listens on the instrument's ports
    kClose,    // the answer is cut in the middle and the connection closed
    kGarbage,  // replies replaced by text that is neither a number nor a list
    kLate,     // the answer is sent delayMs late
    kSilent,   // no answer at all; the connection stays open
    kSplit,    // each answer sent in three TCP segments, delayMs apart
};

struct Fault {
    FaultKind kind = FaultKind::kNone;
    int delayMs = 0;
    // Empty: every command; otherwise only commands beginning with this
    // text (any case).
    std::string onlyCommand;
    // 0: every message; otherwise only the first `times` messages it
    // applies to, after which the instrument behaves (`used` counts them).
    int times = 0;
    int used = 0;

    bool appliesTo(std::string_view command) const;
};

inline constexpr int kDefaultSplitGapMs = 30;
inline constexpr const char* kGarbageReply = "#!garbage?%";

// "none", "refuse", "close", "garbage", "late:MS", "silent", "split[:MS]",
// each optionally followed by "@COMMAND", then optionally by "#TIMES".
std::optional<Fault> parseFault(std::string_view text, std::string* error);
std::string describeFault(const Fault& fault);

struct InstrumentConfig {
    InstrumentKind kind = InstrumentKind::kGenerator;
    std::string ip;              // dotted IPv4, normally on 127/8
    uint16_t portmapPort = 111;  // VXI-11 instruments
    uint16_t linePort = 5025;    // the E8600B
    // Portmapper versions served: 4 for rpcbind v3 and v4 besides portmap
    // v2; 2 for portmap v2 only, as many instruments have it.
    uint32_t portmapperVersions = 4;
    Fault fault;
    // Replies that replace the model's: by command header, upper case
    // ("FETC:ACPOWER?"); the line terminator is added.
    std::map<std::string, std::string> replies;
};

// Sets "KEY=VALUE" for one instrument: "reply.HEADER" in the config, the
// rest in the model (see instrumentSettingHelp()). False with a reason when
// the key or value is not understood.
bool applyInstrumentSetting(InstrumentConfig& config, StationModel& model, std::string_view key, std::string_view value,
                            std::string* error);
const char* instrumentSettingHelp();

std::string upperCase(std::string_view text);
