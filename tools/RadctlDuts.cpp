/*
 * Implements `radctl duts`. parseDutsCommandLine turns the arguments into DutsOptions. printDuts
 * takes the log path from --file, or from the logDir that readLogDir reads out of --config.
 * readDutsLog parses the log line by line and counts lines that are no record, and selectPasses
 * keeps passes by --since and then by --last. formatDutsReport then joins the pass table, the
 * first-pass yield and the fail Pareto, all computed over the same selected passes, so the yield
 * and the Pareto describe only what the table shows.
 */
#include "RadctlDuts.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>

#include "RadctlResults.h"

namespace radctl {

namespace {

// Width passed to cell with every plan name, serial and step name in both tables.
constexpr std::size_t kNameColumns = 32;
// Upper bound on a --since age, a hundred 365-day years in milliseconds; parseAge divides it by
// the unit, so count times unit can never overflow int64.
constexpr int64_t kMaxAgeMs = 100LL * 365 * 24 * 3600 * 1000;

// Accepts only an unsigned decimal that fills all of `text` and is above zero: "5" gives 5, while
// "0", "5x", "-5" and "" fail, so --last 0 cannot be given although DutsOptions reads 0 as every
// pass.
bool parseCount(std::string_view text, std::size_t& count) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, count);
    return ec == std::errc() && ptr == end && count > 0;
}

// Exactly `digits` decimal digits at the front of `text`, taken off it.
bool takeNumber(std::string_view& text, std::size_t digits, int& out) {
    if (text.size() < digits) return false;
    for (std::size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // The digits were checked just above, so this conversion cannot fail, and four digits at most
    // cannot overflow int.
    std::from_chars(text.data(), text.data() + digits, out);
    text.remove_prefix(digits);
    return true;
}

// Takes one leading character off `text` if it is any of `oneOf`; used for the date and time
// separators.
bool takeChar(std::string_view& text, std::string_view oneOf) {
    if (text.empty() || oneOf.find(text.front()) == oneOf.npos) return false;
    text.remove_prefix(1);
    return true;
}

// "2026-12-13", "2026-12-13T08:00", "2026-12-13 08:00:30" in local time.
std::optional<int64_t> parseLocalTime(std::string_view text) {
    // Hour, minute and second stay 0 when only a date is given, which makes a bare date its local
    // midnight.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!takeNumber(text, 4, year) || !takeChar(text, "-") || !takeNumber(text, 2, month) || !takeChar(text, "-") ||
        !takeNumber(text, 2, day))
        return std::nullopt;
    // After the date only a time may follow: 'T' or a blank, HH:MM, optionally :SS, then nothing;
    // "2026-12-13T8:00" fails because each field needs exactly two digits.
    if (!text.empty()) {
        if (!takeChar(text, "T ") || !takeNumber(text, 2, hour) || !takeChar(text, ":") ||
            !takeNumber(text, 2, minute))
            return std::nullopt;
        if (!text.empty() && (!takeChar(text, ":") || !takeNumber(text, 2, second))) return std::nullopt;
        if (!text.empty()) return std::nullopt;
    }
    // Any month may have a day up to 31 here; the mktime check below refuses the days a month
    // lacks. Years before 1970 are refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Minus one lets mktime decide whether daylight saving time applies at that local time.
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    // mktime carries 31 April over into May: such a day does not exist.
    if (seconds == static_cast<std::time_t>(-1) || local.tm_mday != day || local.tm_mon != month - 1)
        return std::nullopt;
    return static_cast<int64_t>(seconds) * 1000;
}

// "45s", "30m", "2h", "1d" before `nowMs`.
std::optional<int64_t> parseAge(std::string_view text, int64_t nowMs) {
    // Needs at least one digit before the unit letter, so "h" alone is refused.
    if (text.size() < 2) return std::nullopt;
    int64_t unitMs = 0;
    switch (text.back()) {
    case 's': unitMs = 1000; break;
    case 'm': unitMs = 60 * 1000; break;
    case 'h': unitMs = 3600 * 1000; break;
    case 'd': unitMs = 24 * 3600 * 1000; break;
    default: return std::nullopt;
    }
    text.remove_suffix(1);
    int64_t count = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, count);
    // Example: "2h" gives count 2 and unitMs 3600000, so the result is nowMs minus 7200000; "0m",
    // "1.5h" and counts beyond the hundred-year cap are refused.
    if (ec != std::errc() || ptr != end || count <= 0 || count > kMaxAgeMs / unitMs) return std::nullopt;
    return nowMs - count * unitMs;
}

// One decimal place and a percent sign: part 2 of whole 3 gives "66.7%". A whole of 0 gives "0.0%"
// instead of dividing by zero.
std::string percent(std::size_t part, std::size_t whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
    return text;
}

std::string passesWord(std::size_t count) { return std::to_string(count) + (count == 1 ? " pass" : " passes"); }

// Row one is the header and formatColumns aligns all rows; a pass with no failed step shows "-",
// and duration is end minus start.
std::string formatPassTable(std::span<const DutEntry> passes) {
    std::vector<std::vector<std::string>> lines{
        {"TIME", "PLAN", "DEVICE SN", "BOARD SN", "VERDICT", "FAILED STEP", "DURATION"}};
    for (const DutEntry& pass : passes) {
        lines.push_back({localTime(pass.startMs), cell(pass.plan, kNameColumns), cell(pass.deviceSn, kNameColumns),
                         cell(pass.boardSn, kNameColumns), pass.verdict,
                         pass.failedStep.empty() ? "-" : cell(pass.failedStep, kNameColumns),
                         formatDuration(pass.endMs - pass.startMs)});
    }
    return formatColumns(lines);
}

// Example: 5 passes of 4 devices, 3 passing first time, read "first-pass yield 75.0%: 3 of 4
// devices passed on the first pass shown (5 passes)".
std::string formatYield(std::span<const DutEntry> passes) {
    FirstPassYield yield = firstPassYield(passes);
    return "first-pass yield " + percent(yield.firstPass, yield.devices) + ": " + std::to_string(yield.firstPass) +
           " of " + std::to_string(yield.devices) + (yield.devices == 1 ? " device" : " devices") +
           " passed on the first pass shown (" + passesWord(yield.passes) + ")\n";
}

std::string formatPareto(std::span<const DutEntry> passes) {
    std::vector<StepFailures> pareto = failPareto(passes);
    if (pareto.empty()) return "fail Pareto: no pass failed\n";
    std::size_t failed = 0;
    // Each pass that is not PASS counts for exactly one step in failPareto, so this sum is the
    // number of such passes.
    for (const StepFailures& step : pareto) failed += step.failures;
    std::vector<std::vector<std::string>> lines{{"FAILED STEP", "COUNT", "SHARE", "CUMULATIVE"}};
    std::size_t cumulative = 0;
    // Share and cumulative are both of that total: counts 3 and 1 give shares 75.0% and 25.0%, and
    // cumulative 75.0% then 100.0%.
    for (const StepFailures& step : pareto) {
        cumulative += step.failures;
        lines.push_back({step.step.empty() ? "(none named)" : cell(step.step, kNameColumns),
                         std::to_string(step.failures), percent(step.failures, failed), percent(cumulative, failed)});
    }
    return "fail Pareto by step (" + passesWord(failed) + " not PASS):\n" + formatColumns(lines);
}

}  // namespace

std::optional<int64_t> parseSinceTime(std::string_view text, int64_t nowMs) {
    // A digit first and a lowercase letter last means an age, anything else a local date or time:
    // "30m" goes to parseAge, "2026-12-13" to parseLocalTime.
    if (!text.empty() && text.front() >= '0' && text.front() <= '9' && text.back() >= 'a' && text.back() <= 'z')
        return parseAge(text, nowMs);
    return parseLocalTime(text);
}

std::optional<DutsOptions> parseDutsCommandLine(std::span<const std::string_view> args, int64_t nowMs,
                                                std::string& error) {
    DutsOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        // Each accepted option takes the next argument as its value; a repeated option keeps its
        // last value.
        if (option != "--config" && option != "--file" && option != "--last" && option != "--since") {
            error = "duts: unknown argument '" + std::string(option) + "'";
            return std::nullopt;
        }
        if (i + 1 == args.size() || args[i + 1].empty()) {
            error = "duts: option " + std::string(option) + " needs a value";
            return std::nullopt;
        }
        std::string_view value = args[++i];
        if (option == "--config") {
            options.config = value;
        } else if (option == "--file") {
            options.file = value;
        } else if (option == "--last") {
            if (!parseCount(value, options.last)) {
                error = "duts: --last needs a positive number, not '" + std::string(value) + "'";
                return std::nullopt;
            }
        } else if (!(options.sinceMs = parseSinceTime(value, nowMs))) {
            error = "duts: --since needs a date (2026-12-13), a local date and time (2026-12-13T08:00) or an age "
                    "(30m, 2h, 1d), not '" +
                    std::string(value) + "'";
            return std::nullopt;
        }
    }
    // True when both or neither is given; exactly one of --config and --file must be.
    if (options.config.empty() == options.file.empty()) {
        error = "duts: give --config FILE (the station's duts.jsonl) or --file DUTS.JSONL, one of them";
        return std::nullopt;
    }
    return options;
}

DutsLog readDutsLog(std::istream& in) {
    DutsLog log;
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines are dropped without counting as skipped.
        if (line.empty()) continue;
        if (std::optional<DutEntry> pass = parseDutEntry(line)) {
            log.passes.push_back(std::move(*pass));
        } else {
            ++log.skippedLines;
        }
    }
    return log;
}

// Both filters keep the log's order; since runs first, so --last counts among passes at or after
// sinceMs. With 10 left, --last 3 keeps the final three.
std::vector<DutEntry> selectPasses(std::vector<DutEntry> passes, const DutsOptions& options) {
    if (options.sinceMs) {
        std::erase_if(passes, [&](const DutEntry& pass) { return pass.startMs < *options.sinceMs; });
    }
    if (options.last != 0 && passes.size() > options.last) {
        passes.erase(passes.begin(), passes.end() - static_cast<std::ptrdiff_t>(options.last));
    }
    return passes;
}

std::string formatDutsReport(std::span<const DutEntry> passes) {
    return formatPassTable(passes) + "\n" + formatYield(passes) + "\n" + formatPareto(passes);
}

int printDuts(const DutsOptions& options, std::FILE* out, std::FILE* err) {
    // An explicit --file wins; otherwise the log is duts.jsonl in the logDir read from the
    // --config file.
    std::string path = options.file;
    if (path.empty()) {
        std::string logDir;
        std::string error;
        if (!readLogDir(options.config, logDir, error)) {
            std::fprintf(err, "radctl: %s\n", error.c_str());
            return 2;
        }
        path = logDir + "/" + kDutsFileName;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A station that has run no plan yet has no log of passes.
        if (errno == ENOENT && options.file.empty()) {
            std::fprintf(out, "no device passes: %s does not exist yet\n", path.c_str());
            return 0;
        }
        std::fprintf(err, "radctl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    DutsLog log = readDutsLog(in);
    // Reaching end of file sets eofbit and failbit, which is normal here; only badbit marks a read
    // failure.
    if (in.bad()) {
        std::fprintf(err, "radctl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    // Skipped lines are reported on err but do not change the exit status.
    if (log.skippedLines > 0) {
        std::fprintf(err, "radctl: %zu %s skipped in %s: not a device pass record\n", log.skippedLines,
                     log.skippedLines == 1 ? "line" : "lines", path.c_str());
    }
    std::vector<DutEntry> passes = selectPasses(std::move(log.passes), options);
    // An empty selection is a normal outcome, reported with the --since time when one was given.
    if (passes.empty()) {
        std::string since = options.sinceMs ? " since " + localTime(*options.sinceMs) : "";
        std::fprintf(out, "no device passes in %s%s\n", path.c_str(), since.c_str());
        return 0;
    }
    std::string report = formatDutsReport(passes);
    std::fwrite(report.data(), 1, report.size(), out);
    return 0;
}

}  // namespace radctl
