/*
 * Turns one task-log line into the parts the dashboard keeps, and derives the measure key shared
 * by task records and plan steps. A line that is not a JSON object, or not a result row, gives
 * nothing.
 */
#include "WebRecords.h"

#include <utility>

namespace {

bool isNumber(std::string_view word) {
    // Digits and dots only: "2412" and "2412.5" count, while a sign or exponent does not.
    return !word.empty() && word.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::optional<ParsedTask> parseTaskEntry(std::string_view line) {
    std::optional<std::string> json = radctl::compactObjectLine(line);
    if (!json) return std::nullopt;
    ParsedTask parsed;
    parsed.entry.json = std::move(*json);
    std::optional<radctl::ResultRow> row = radctl::parseResultLine(parsed.entry.json);
    if (!row) return std::nullopt;
    parsed.entry.session = std::move(row->session);
    parsed.entry.verdict = radctl::verdictOf(*row);
    // A record without a command is keyed by its task.
    parsed.key = measureKeyOf(row->command.empty() ? row->task : row->command);
    parsed.entry.task = std::move(row->task);
    parsed.numbers = std::move(row->numbers);
    return parsed;
}

MeasureKey measureKeyOf(std::string_view command) {
    std::vector<std::string_view> words;
    // Takes at most three words: "measure rssiA 2412 x" gives measure "measure rssiA" and freq
    // "2412".
    while (words.size() < 3) {
        std::size_t start = command.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        command.remove_prefix(start);
        std::size_t end = command.find(' ');
        words.push_back(command.substr(0, end));
        command.remove_prefix(end == std::string_view::npos ? command.size() : end);
    }
    MeasureKey key;
    for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
        if (i > 0) key.measure += ' ';
        key.measure += words[i];
    }
    if (words.size() == 3 && isNumber(words[2])) key.freq = words[2];
    return key;
}
