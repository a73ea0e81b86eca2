/*
 * Case-blind comparison and whitespace trimming on string_view, with each char cast to unsigned
 * char before toupper, isspace or isalpha so that bytes above 127 stay valid arguments; equality
 * is a size check followed by the prefix test.
 */
#pragma once
// Text helpers for SCPI, which compares words without regard to case.

#include <cctype>
#include <cstddef>
#include <string_view>

inline bool sameLetter(char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

inline bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (!sameLetter(text[i], prefix[i])) return false;
    }
    return true;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithIgnoreCase(a, b);
}

// Returns a narrower view of the same text without copying; all-blank text gives an empty view.
inline std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}
