/*
 * Turns the engine's results log into a printed table. printResults reads the configuration file
 * first to learn the log directory, then reads the log one line at a time. parseResultLine turns
 * each JSON line into a ResultRow, selectResults keeps the wanted session and the last N rows, and
 * formatResultsTable lays them out through cell and formatColumns. Widths are counted in terminal
 * columns by decoding UTF-8 and giving wide East Asian characters two, so cut cells and padding
 * stay aligned. The verdict column comes from endedOnTimeOut and the row's result code.
 */
#include "RadctlResults.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "ReplyMeanings.h"
#include "config/FabConfig.h"
#include "proxy/ResultsLog.h"

namespace radctl {

namespace {

// Frees a parsed cJSON tree when its owner goes out of scope, so every early return in the parsers
// releases it.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Caps in terminal columns for the two cells that can grow long; every other cell is shown whole.
constexpr std::size_t kReplyColumns = 60;
constexpr std::size_t kCommandColumns = 40;

bool readString(const cJSON* record, const char* name, std::string& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(record, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    out = item->valuestring;
    return true;
}

// Rejects a missing or non-number member and any magnitude above 9e15, which stays below 2^53,
// where a double holds every integer exactly. The cast then truncates toward zero, so 12.9 gives
// 12.
bool readInteger(const cJSON* record, const char* name, int64_t& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(record, name);
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || std::fabs(item->valuedouble) > 9e15) return false;
    out = static_cast<int64_t>(item->valuedouble);
    return true;
}

// Up to ten significant digits with no trailing zeros: 42.0 gives "42", -3.25 gives "-3.25" and
// 1e20 gives "1e+20".
std::string compactNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// "name=value" pairs; a member that is not a number is shown as its JSON.
bool readValues(const cJSON* record, std::string& out, std::vector<NamedNumber>& numbers) {
    // Fails only when "values" is absent or not an object; an empty object yields an empty string.
    // For {"R":-3,"SNR":42,"mode":"x"}, `out` becomes R=-3 SNR=42 mode="x" and `numbers` gets R
    // and SNR, the named finite numbers.
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(record, "values");
    if (!cJSON_IsObject(values)) return false;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, values) {
        if (!out.empty()) out += ' ';
        out += member->string != nullptr ? member->string : "";
        out += '=';
        if (cJSON_IsNumber(member)) {
            out += compactNumber(member->valuedouble);
            if (member->string != nullptr && std::isfinite(member->valuedouble))
                numbers.emplace_back(member->string, member->valuedouble);
        } else {
            std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(member), cJSON_free);
            out += text ? text.get() : "?";
        }
    }
    return true;
}

// UTF-8 sequence length at `text`, 1 for a stray byte.
std::size_t sequenceLength(std::string_view text, char32_t& point) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // The lead byte picks the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three, from
    // 0xF0 four. A continuation byte (0x80 to 0xBF) in the lead position counts as a single stray
    // byte.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut short by the end of the text is taken as one stray byte.
    if (length > text.size()) length = 1;
    // The mask keeps the payload bits of the lead byte. For a three-byte lead, 0x7F >> 3 is 0x0F,
    // so 0xE4 contributes 0x04 before the continuation bytes are shifted in.
    point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            point = lead;
            return 1;
        }
        point = (point << 6) | (byte(i) & 0x3F);
    }
    return length;
}

// Code point ranges that take two terminal columns; every other code point counts as one.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The reply as the log holds it starts with its session, already a column.
std::string_view replyText(const ResultRow& row) {
    // With session "s1", the reply "s1 ERR bad ip address" becomes "ERR bad ip address". A reply
    // that does not start with the session and a blank is returned whole.
    std::string_view reply = row.reply;
    if (reply.size() > row.session.size() && reply.substr(0, row.session.size()) == row.session &&
        reply[row.session.size()] == ' ')
        reply.remove_prefix(row.session.size() + 1);
    return reply;
}

// Accepts only a whole positive decimal: "5" passes, while "0", "5x", "-5" and "" fail, so an
// explicit --last 0 is refused.
bool parseCount(std::string_view text, std::size_t& count) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, count);
    return ec == std::errc() && ptr == end && count > 0;
}

}  // namespace

// A table cell: control characters (a listing's line feeds) become blanks,
// and a text wider than `maxColumns` is cut at a character and ends "...".
std::string cell(std::string_view text, std::size_t maxColumns) {
    std::string out;
    std::size_t columns = 0;
    std::size_t roomForDots = 0;  // bytes of `out` that leave three columns
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t length = sequenceLength(text, point);
        std::size_t width = isWide(point) ? 2 : 1;
        // The cut happens as soon as the next character would overflow; `out` then falls back to
        // the last length that left three columns for the dots. With maxColumns 10 and twelve
        // ASCII letters, roomForDots stops at 7 bytes and the cell is "abcdefg..." in exactly ten
        // columns. A text of ten letters is kept whole. Below three columns the cell is only
        // "...".
        if (columns + width > maxColumns) {
            out.resize(roomForDots);
            return out + "...";
        }
        // Tabs, line feeds and other control bytes each become one blank, which matches the single
        // column counted for them.
        if (point < 0x20 || point == 0x7F) {
            out += ' ';
        } else {
            out.append(text.data(), length);
        }
        columns += width;
        if (columns + 3 <= maxColumns) roomForDots = out.size();
        text.remove_prefix(length);
    }
    return out;
}

std::string formatDuration(int64_t ms) {
    // A negative length, as when the end precedes the start, prints "-"; 6300 ms prints "6.3 s".
    if (ms < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string localTime(int64_t ms) {
    // Milliseconds are truncated to whole seconds. If the conversion or the formatting fails, the
    // raw millisecond count is shown instead.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    char text[32];
    if (localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(ms);
    return text;
}

// The log directory as the engine resolves it from the same file.
bool readLogDir(const std::string& configPath, std::string& logDir, std::string& error) {
    std::ifstream in(configPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + configPath + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size limit is checked after the whole file has been read, and a larger file is refused
    // before it is parsed.
    if (text.size() > kFabFileMaxBytes) {
        error = configPath + " is larger than " + std::to_string(kFabFileMaxBytes) + " bytes";
        return false;
    }
    Json root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root) {
        error = configPath + " is not valid JSON";
        return false;
    }
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(root.get(), "logDir");
    if (!cJSON_IsString(member) || member->valuestring == nullptr || member->valuestring[0] == '\0') {
        error = configPath + " names no logDir";
        return false;
    }
    // The raw setting is resolved against the configuration path by resolveFabLogDir. It is then
    // refused when it is longer than the capacity of FabConfig::logDir.
    logDir = resolveFabLogDir(configPath.c_str(), member->valuestring);
    if (logDir.size() > decltype(FabConfig::logDir)::capacity) {
        error = "the logDir of " + configPath + " is too long for the engine";
        return false;
    }
    return true;
}

std::optional<ResultsOptions> parseResultsCommandLine(std::span<const std::string_view> args, std::string& error) {
    ResultsOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        if (option != "--config" && option != "--session" && option != "--last") {
            error = "results: unknown argument '" + std::string(option) + "'";
            return std::nullopt;
        }
        if (i + 1 == args.size()) {
            error = "results: option " + std::string(option) + " needs a value";
            return std::nullopt;
        }
        std::string_view value = args[++i];
        if (option == "--config") {
            options.config = value;
        } else if (option == "--session") {
            options.session = value;
        } else if (!parseCount(value, options.last)) {
            error = "results: --last needs a positive number, not '" + std::string(value) + "'";
            return std::nullopt;
        }
    }
    if (options.config.empty()) {
        error = "results: --config FILE is required";
        return std::nullopt;
    }
    return options;
}

std::optional<ResultRow> parseResultLine(std::string_view line) {
    // The line must parse as a JSON object that holds all ten required members with the right
    // types. The members are checked left to right, and the first missing or mistyped one rejects
    // the line.
    Json record(cJSON_ParseWithLength(line.data(), line.size()));
    if (!record || !cJSON_IsObject(record.get())) return std::nullopt;
    ResultRow row;
    const cJSON* r = record.get();
    if (readInteger(r, "start_ms", row.startMs) && readInteger(r, "end_ms", row.endMs) &&
        readString(r, "session", row.session) && readString(r, "task", row.task) &&
        readString(r, "target", row.target) && readString(r, "device_sn", row.deviceSn) &&
        readString(r, "board_sn", row.boardSn) && readInteger(r, "result", row.result) &&
        readString(r, "reply", row.reply) && readValues(r, row.values, row.numbers)) {
        // Members that came later: absent from older records.
        readString(r, "command", row.command);
        // Without duration_ms, the duration is end minus start. That is negative when the clock
        // went back, and it then prints as "-".
        if (!readInteger(r, "duration_ms", row.durationMs)) row.durationMs = row.endMs - row.startMs;
        return row;
    }
    return std::nullopt;
}

std::vector<ResultRow> selectResults(std::vector<ResultRow> rows, const ResultsOptions& options) {
    // The session filter runs first, so --last counts only the rows of that session, kept in log
    // order. With ten matching rows and last 3, the first seven are erased.
    if (!options.session.empty()) {
        std::erase_if(rows, [&](const ResultRow& row) { return row.session != options.session; });
    }
    if (options.last != 0 && rows.size() > options.last) {
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(options.last));
    }
    return rows;
}

// Uses the same decoding and widths as cell, so a cut cell measures what it was cut to. A control
// byte counts as one column.
std::size_t displayWidth(std::string_view text) {
    std::size_t columns = 0;
    while (!text.empty()) {
        char32_t point = 0;
        text.remove_prefix(sequenceLength(text, point));
        columns += isWide(point) ? 2 : 1;
    }
    return columns;
}

std::string_view verdictOf(const ResultRow& row) {
    // A time-out outranks the code. Otherwise a result of 1 or more is PASS and anything lower is
    // FAIL, so 0 and negative codes both fail.
    if (endedOnTimeOut(row.task, row.result, replyText(row))) return "TIMEOUT";
    return row.result >= 1 ? "PASS" : "FAIL";
}

// Every row yields as many cells as the header (eleven), in the header's order. The start,
// duration, verdict and result are built here and not passed through cell. Only the command and
// the reply are capped.
std::string formatResultsTable(const std::vector<ResultRow>& rows) {
    using Line = std::vector<std::string>;
    std::vector<Line> lines{{"START", "SESSION", "COMMAND", "TARGET", "DEVICE SN", "BOARD SN", "DURATION", "VERDICT",
                             "RESULT", "REPLY", "VALUES"}};
    for (const ResultRow& row : rows) {
        // An older record names its task only.
        std::string_view command = row.command.empty() ? row.task : row.command;
        lines.push_back({localTime(row.startMs), cell(row.session), cell(command, kCommandColumns), cell(row.target),
                         cell(row.deviceSn), cell(row.boardSn), formatDuration(row.durationMs),
                         std::string(verdictOf(row)), std::to_string(row.result), cell(replyText(row), kReplyColumns),
                         cell(row.values)});
    }
    return formatColumns(lines);
}

std::string formatColumns(const std::vector<std::vector<std::string>>& lines) {
    if (lines.empty()) return {};
    // The first line sets the number of columns, and cells beyond it are written unpadded. Each
    // padded cell gets its column's widest width minus its own plus two blanks: a 4-column cell in
    // a 7-column column gets 5.
    std::vector<std::size_t> widths(lines.front().size(), 0);
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < line.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], displayWidth(line[i]));
    }
    std::string table;
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            if (i + 1 < line.size() && i < widths.size()) text.append(widths[i] - displayWidth(line[i]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // Trailing blanks were trimmed just above, so an empty last cell leaves no padding; each
        // line ends in a line feed.
        table += text + '\n';
    }
    return table;
}

int printResults(const ResultsOptions& options, std::FILE* out, std::FILE* err) {
    std::string logDir;
    std::string error;
    // The configuration is read first because the log lives in its logDir. Either failure returns
    // 2 before anything is written to `out`.
    if (!readLogDir(options.config, logDir, error)) {
        std::fprintf(err, "radctl: %s\n", error.c_str());
        return 2;
    }
    std::string path = logDir + "/" + kResultsFileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(err, "radctl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    std::vector<ResultRow> rows;
    std::string line;
    // `number` counts every physical line, empty ones included, so a reported number points into
    // the file. Empty lines are skipped silently; malformed ones are reported and skipped without
    // stopping the read.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty()) continue;
        std::optional<ResultRow> row = parseResultLine(line);
        if (row) {
            rows.push_back(std::move(*row));
        } else {
            std::fprintf(err, "radctl: %s line %zu is not a task record, skipped\n", path.c_str(), number);
        }
    }
    // bad() separates a read error from the normal end of file, which sets only eof and fail.
    if (in.bad()) {
        std::fprintf(err, "radctl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    std::string table = formatResultsTable(selectResults(std::move(rows), options));
    std::fwrite(table.data(), 1, table.size(), out);
    return 0;
}

}  // namespace radctl
