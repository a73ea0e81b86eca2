/*
 * Small parsers over plain text that report failure by their return value. splitArgs cuts the
 * caller's buffer in place. The number readers differ in what they accept: readLeadingInt and
 * readLeadingFloat ignore what follows the number, while readWholeInt rejects anything but a sign
 * and digits.
 */
#include "util/StringUtil.h"

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps, so a prefix longer than the text just compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

int splitArgs(char* line, std::string_view delimiters, std::span<char*> words) {
    if (line == nullptr || words.empty()) return 0;
    std::array<bool, 256> isDelimiter{};
    for (char c : delimiters) isDelimiter[static_cast<unsigned char>(c)] = true;

    std::size_t count = 0;
    char* wordStart = line;
    for (char* p = line; *p != '\0'; ++p) {
        if (!isDelimiter[static_cast<unsigned char>(*p)]) continue;
        *p = '\0';
        // Example with ",": "a,,b" gives "a", "", "b".
        words[count++] = wordStart;
        // Once words is full, the rest of the line is left uncut and not returned.
        if (count == words.size()) return static_cast<int>(count);
        wordStart = p + 1;
    }
    // A trailing delimiter or an empty line adds no final empty word: "a," gives one word.
    if (*wordStart != '\0') words[count++] = wordStart;
    return static_cast<int>(count);
}

int parseFloatList(const char* text, char separator, std::span<double> numbers) {
    if (text == nullptr) return -1;
    std::size_t count = 0;
    const char* p = text;
    while (*p != '\0' && count < numbers.size()) {
        char* end = nullptr;
        double value = std::strtod(p, &end);
        // strtod turns an overflowing value into infinity, so that is refused as well.
        if (end == p || std::isinf(value)) return -1;
        numbers[count++] = value;
        // Anything between a number and the next separator is skipped: "1.5x,2" reads 1.5 and 2.
        const char* next = std::strchr(end, separator);
        if (next == nullptr) break;
        p = next + 1;
    }
    // An empty text gives -1; a span with no room gives 0.
    return count == 0 && *p == '\0' ? -1 : static_cast<int>(count);
}

bool readLeadingInt(std::string_view text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Stops growing once past INT_MAX, so long digit runs cannot overflow long long, and the
        // clamps below then saturate. "-2147483648" still reads exactly INT_MIN.
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    out = static_cast<int>(value);
    return true;
}

bool readWholeInt(std::string_view text, long long& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[i++] == '-';
    if (i >= text.size()) return false;
    unsigned long long magnitude = 0;
    // A negative value may reach one more than LLONG_MAX, so "-9223372036854775808" is accepted.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        auto digit = static_cast<unsigned long long>(text[i] - '0');
        // Checks before multiplying that magnitude * 10 + digit stays within limit.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic reaches LLONG_MIN, where negating a long long would
    // overflow.
    out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool readLeadingFloat(std::string_view text, float& out) {
    char buf[64];
    // strtof needs a terminated text, so at most 63 bytes are copied; strtof also skips leading
    // blanks.
    std::size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
    if (n != 0) std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    char* end = nullptr;
    float value = std::strtof(buf, &end);
    if (end == buf) return false;
    out = value;
    return true;
}

int isNumber(const char* text) {
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // A sign or a blank makes the text not a number.
        if (*p < '0' || *p > '9') return 0;
    }
    return 1;
}

void extractSubstring(const char* text, const char* separator, int n, char* out) {
    if (text == nullptr || separator == nullptr || out == nullptr) {
        std::printf("Error: NULL pointer in extractSubstring\n");
        if (out != nullptr) out[0] = '\0';
        return;
    }
    out[0] = '\0';
    if (text[0] == '\0' || separator[0] == '\0') {
        std::printf("Error: Empty string in extractSubstring\n");
        return;
    }
    constexpr std::size_t kMaxOut = 127;
    int seen = 0;
    // Walks back from the end and counts only the first character of separator. Example with "/":
    // "a/b/c" gives "a/b" for n 1, "a" for n 2 and "" for n 3. An n of 0 or less acts like 1.
    for (std::size_t i = std::strlen(text); i-- > 0;) {
        if (text[i] != separator[0] || ++seen < n) continue;
        std::size_t len = i;
        // out must hold 128 bytes; a longer head is cut at 127 characters.
        if (len > kMaxOut) {
            std::printf("Error: String too long to extract\n");
            len = kMaxOut;
        }
        std::memcpy(out, text, len);
        out[len] = '\0';
        return;
    }
}
