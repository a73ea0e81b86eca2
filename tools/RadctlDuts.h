#pragma once
// `radctl duts`: the log of device passes (duts.jsonl) as a table, with the
// first-pass yield and the fail Pareto by step of the passes shown.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DutRecords.h"

namespace radctl {

struct DutsOptions {
    std::string config;              // fab.cfg, whose logDir holds duts.jsonl
    std::string file;                // or the log itself
    std::size_t last = 0;            // 0: every pass
    std::optional<int64_t> sinceMs;  // passes that started at or after this
};

// Reads the arguments after "duts"; `nowMs` anchors an age given to --since.
// On failure says why in `error`.
std::optional<DutsOptions> parseDutsCommandLine(std::span<const std::string_view> args, int64_t nowMs,
                                                std::string& error);

// What --since takes, as milliseconds since the epoch: a date "2026-12-13"
// (its local midnight), a local date-time "2026-12-13T08:00" (or with
// seconds, or a blank for the T), or an age "45s", "30m", "2h", "1d" before
// `nowMs`.
std::optional<int64_t> parseSinceTime(std::string_view text, int64_t nowMs);

struct DutsLog {
    std::vector<DutEntry> passes;
    std::size_t skippedLines = 0;  // lines that are no pass record
};

DutsLog readDutsLog(std::istream& in);

// The passes since --since, then the last --last of them, in the log's order.
std::vector<DutEntry> selectPasses(std::vector<DutEntry> passes, const DutsOptions& options);

// The table of passes, the first-pass yield and the fail Pareto.
std::string formatDutsReport(std::span<const DutEntry> passes);

// The whole command: 0 when the log was read (an empty selection
// included), 2 with a message on `err` when it cannot be.
int printDuts(const DutsOptions& options, std::FILE* out, std::FILE* err);

}  // namespace radctl
