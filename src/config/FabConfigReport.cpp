/*
 * Builds the short texts that the configuration readers print when a value is refused or ignored.
 * These are a JSON value described in a few words, a dotted member path, a line and column inside
 * the file's text, and the two console line formats. Strings from the file pass through
 * appendShown, so each name or value shown from the file is capped and has its control characters
 * replaced.
 */
#include "config/FabConfigReport.h"

#include <cJSON.h>

#include <cstdio>

namespace {

// Control characters from the file would break the console line.
constexpr std::size_t kShownStringChars = 40;

// The precision for %.*s must be an int; the views need not be terminated, so their length is
// always passed.
int printedLength(std::string_view text) { return static_cast<int>(text.size()); }

template <std::size_t N>
void appendShown(FixedText<N>* out, std::string_view text, std::size_t maxChars) {
    // Each byte is checked on its own, so control bytes and DEL print as '?'. Text longer than
    // maxChars ends in "...", so a quoted string shows at most 45 characters.
    for (std::size_t i = 0; i < text.size() && i < maxChars; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char shown[2] = {c < 0x20 || c == 0x7F ? '?' : text[i], '\0'};
        out->append(shown);
    }
    if (text.size() > maxChars) out->append("...");
}

}  // namespace

FixedText<64> describeJsonValue(const cJSON* item) {
    FixedText<64> text;
    if (item == nullptr) {
        text.assign("nothing");
    } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
        text.assign("\"");
        appendShown(&text, item->valuestring, kShownStringChars);
        text.append("\"");
    } else if (cJSON_IsNumber(item)) {
        // %.10g keeps whole numbers short: 2400 prints as 2400 and 0.5 as 0.5.
        text.format("%.10g", item->valuedouble);
    } else if (cJSON_IsTrue(item)) {
        text.assign("true");
    } else if (cJSON_IsFalse(item)) {
        text.assign("false");
    } else if (cJSON_IsNull(item)) {
        text.assign("null");
    } else if (cJSON_IsArray(item)) {
        text.assign("an array");
    } else if (cJSON_IsObject(item)) {
        text.assign("an object");
    } else {
        text.assign("an unknown value");
    }
    return text;
}

FixedText<96> joinMemberPath(std::string_view where, const char* name) {
    FixedText<96> path;
    path.assign(where);
    if (!where.empty()) path.append(".");
    appendShown(&path, name != nullptr ? name : "", kShownStringChars);
    return path;
}

TextPosition findTextPosition(std::string_view text, const char* at) {
    std::size_t end = text.size();
    if (at >= text.data() && at <= text.data() + text.size()) end = static_cast<std::size_t>(at - text.data());
    TextPosition position{1, 1};
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

void printRefusal(std::string_view where, std::string_view rule, std::string_view value) {
    std::printf("  ERR: %.*s: %.*s, got %.*s\n", printedLength(where), where.data(), printedLength(rule), rule.data(),
                printedLength(value), value.data());
}

void printIgnored(std::string_view where, std::string_view outcome, std::string_view rule, std::string_view value) {
    std::printf("  WARN: %.*s: %.*s: %.*s, got %.*s\n", printedLength(where), where.data(), printedLength(outcome),
                outcome.data(), printedLength(rule), rule.data(), printedLength(value), value.data());
}
