#pragma once
// `radctl results`: the engine's results log (<logDir>/results.jsonl, one
// JSON record per finished task) as a table.

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radctl {

struct ResultsOptions {
    std::string config;   // fab.cfg, whose logDir holds the log
    std::string session;  // empty: every session
    std::size_t last = 0; // 0: every record
};

// Reads the arguments after "results"; on failure says why in `error`.
std::optional<ResultsOptions> parseResultsCommandLine(std::span<const std::string_view> args, std::string& error);

using NamedNumber = std::pair<std::string, double>;

struct ResultRow {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string session;
    std::string task;
    std::string target;
    std::string deviceSn;
    std::string boardSn;
    int64_t result = 0;
    std::string reply;
    std::string values;  // compact: "R=-3 SNR=42"
    std::vector<NamedNumber> numbers;  // the members of values that are numbers
    std::string command;     // as typed; older records have none
    int64_t durationMs = 0;  // older records: from the start and the end
};

// One line of the log, or nothing when it is not a complete record.
std::optional<ResultRow> parseResultLine(std::string_view line);

// The log directory of the station whose fab.cfg is `configPath`, as the
// engine resolves it; on failure says why in `error`.
bool readLogDir(const std::string& configPath, std::string& logDir, std::string& error);

// The rows of `session` (all when empty), the last `last` of them (all when 0).
std::vector<ResultRow> selectResults(std::vector<ResultRow> rows, const ResultsOptions& options);

// "PASS" (a success), "TIMEOUT" (something did not answer in time) or "FAIL".
std::string_view verdictOf(const ResultRow& row);

// A header line and one aligned line per row, the start in local time.
std::string formatResultsTable(const std::vector<ResultRow>& rows);

// Lines of cells as aligned columns, two blanks apart.
std::string formatColumns(const std::vector<std::vector<std::string>>& lines);

// A table cell: control characters (a listing's line feeds) become blanks,
// and a text wider than `maxColumns` is cut at a character and ends "...".
std::string cell(std::string_view text, std::size_t maxColumns = SIZE_MAX);

// "6.3 s"; a clock that went back shows as "-".
std::string formatDuration(int64_t ms);

// "2026-12-13 16:09:03" in local time.
std::string localTime(int64_t ms);

// Columns a text takes in a terminal: East Asian wide characters take two.
std::size_t displayWidth(std::string_view text);

// The whole command: 0 when the log was read, 2 (with a message on `err`)
// when the configuration or the log cannot be read.
int printResults(const ResultsOptions& options, std::FILE* out, std::FILE* err);

}  // namespace radctl
