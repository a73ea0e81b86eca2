#pragma once
// Word splitting, number reading and small text checks shared by the engine.

#include <span>
#include <string_view>

bool startsWith(std::string_view text, std::string_view prefix);

// Cuts the terminated line in place at every delimiter byte and stores a
// pointer to each word (empty words included). Returns the number of words.
int splitArgs(char* line, std::string_view delimiters, std::span<char*> words);

// Reads up to numbers.size() values separated by `separator`.
// Returns the count read, or -1 on an unreadable or infinite number.
int parseFloatList(const char* text, char separator, std::span<double> numbers);

// Reads the leading decimal integer of a text the way "%d" does: blanks
// skipped, optional sign, digits; values beyond 32 bits saturate.
// Returns false when the text does not begin with one.
bool readLeadingInt(std::string_view text, int& out);

// Reads a text that is a decimal integer and nothing else: optional sign,
// then digits, no blanks. False for anything else, and for values beyond
// 64 bits.
bool readWholeInt(std::string_view text, long long& out);

// Reads the leading real number of a text the way "%f" does.
bool readLeadingFloat(std::string_view text, float& out);

// 1 when every character is an ASCII digit (also for an empty text).
int isNumber(const char* text);

// Copies into `out` the part of `text` before the n-th `separator` counted
// from the end (at most 127 characters); empty when there are fewer.
void extractSubstring(const char* text, const char* separator, int n, char* out);
