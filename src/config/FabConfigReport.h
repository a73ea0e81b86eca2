#pragma once
// How the console says what a configuration file gets wrong: every refusal
// names where (the member, "section.member" inside a section), the rule and
// the value found, as in
//   "  ERR: rssi: minPower < refRssi < maxPower, got -90 < -95 < -20".

#include <cstddef>
#include <string_view>

#include "util/FixedText.h"

struct cJSON;

// A JSON value as a refusal shows it: a string in quotes (cut when long), a
// number, true, false, null, "an object", "an array", or "nothing" when the
// member is absent.
FixedText<64> describeJsonValue(const cJSON* item);

// "<where>.<name>", or the name alone when `where` is empty; a name from the
// file is cut when long and its control characters shown as '?'.
FixedText<96> joinMemberPath(std::string_view where, const char* name);

struct TextPosition {
    int line;    // from 1
    int column;  // from 1, in bytes
};

// Where `at` lies inside `text`; a pointer outside the text counts as its end.
TextPosition findTextPosition(std::string_view text, const char* at);

// "  ERR: <where>: <rule>, got <value>": the setting refuses the file.
void printRefusal(std::string_view where, std::string_view rule, std::string_view value);
// "  WARN: <where>: <what happened>: <rule>, got <value>": the setting is
// ignored or kept at its default, and the file is still loaded.
void printIgnored(std::string_view where, std::string_view outcome, std::string_view rule, std::string_view value);
