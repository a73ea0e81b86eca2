/*
 * Table-driven checks of the text helpers: splitArgs, parseFloatList, the integer readers
 * readLeadingInt and readWholeInt, isNumber, startsWith and extractSubstring. Each failure message
 * carries its input, so the failing case is named.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/StringUtil.h"

namespace {

// splitArgs leaves its word pointers inside the caller's buffer, so line is taken by value and
// every word is copied into a std::string before line is destroyed. maxWords sizes the pointer
// vector that bounds the count.
std::vector<std::string> split(std::string line, int maxWords = 64) {
    std::vector<char*> words(static_cast<std::size_t>(maxWords));
    int count = splitArgs(line.data(), " \n\r", words);
    return {words.begin(), words.begin() + count};
}

using Words = std::vector<std::string>;

// A delimiter ends the current word even when that word is empty, so two spaces give an empty
// middle word. One trailing space adds nothing, but with "\r\n" the \r ends "version" and the \n
// ends an empty word.
TEST(SplitArgs, KeepsEmptyWordsBetweenDelimiters) {
    struct Case {
        std::string line;
        Words words;
    } cases[] = {
        {"S1 version", {"S1", "version"}},
        {"S1  version", {"S1", "", "version"}},
        {"S1 version\r\n", {"S1", "version", ""}},
        {"S1 version ", {"S1", "version"}},
        {" S1", {"", "S1"}},
        {" \n", {"", ""}},
        {"", {}},
        {"one", {"one"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.line), c.words) << '"' << c.line << '"';
}

// The vector's size caps the count. Of the 100 words w0 to w99, room for 64 keeps w0 to w63.
TEST(SplitArgs, StopsAtTheMaximum) {
    EXPECT_EQ(split("a b c", 2), (Words{"a", "b"}));
    EXPECT_EQ(split("a b", 2), (Words{"a", "b"}));

    std::string many;
    for (int i = 0; i < 100; ++i) many.append("w").append(std::to_string(i)).append(" ");
    Words words = split(many, 64);
    ASSERT_EQ(words.size(), 64u);
    EXPECT_EQ(words.back(), "w63");
}

// Bytes at 0x80 and above are not delimiters, so non-ASCII text stays inside one word.
TEST(SplitArgs, TreatsHighBytesAsWordCharacters) {
    EXPECT_EQ(split("S1 \xe4\xb8\xad\xff x"), (Words{"S1", "\xe4\xb8\xad\xff", "x"}));
}

// numbers holds two doubles, so "1,2,3" gives 2 and stops. An empty field, an infinity, an empty
// string or a non-number gives -1, while "1.5," still counts its one number.
TEST(ParseFloatList, ReadsUpToTheMaximum) {
    struct Case {
        const char* text;
        int count;
        double first, second;
    } cases[] = {
        {"1.5,2.5", 2, 1.5, 2.5},   {"1.5", 1, 1.5, 0},        {"1.5,,2", -1, 0, 0},
        {"inf,2", -1, 0, 0},        {"-inf", -1, 0, 0},        {"", -1, 0, 0},
        {"1,2,3", 2, 1, 2},         {" -3.25 , 4", 2, -3.25, 4}, {"x", -1, 0, 0},
        {"1.5,", 1, 1.5, 0},
    };
    for (const Case& c : cases) {
        double numbers[2] = {0, 0};
        EXPECT_EQ(parseFloatList(c.text, ',', numbers), c.count) << c.text;
        if (c.count >= 1) {
            EXPECT_DOUBLE_EQ(numbers[0], c.first) << c.text;
        }
        if (c.count == 2) {
            EXPECT_DOUBLE_EQ(numbers[1], c.second) << c.text;
        }
    }
}

// Like %d, out-of-range input clamps: 99999999999 reads as 2147483647.
TEST(ReadLeadingInt, ReadsLikePercentD) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"5180", true, 5180},         {"5180MHz", true, 5180},      {" -70", true, -70},
        {"+12", true, 12},            {"abc", false, 0},            {"", false, 0},
        {"-", false, 0},              {"99999999999", true, 2147483647}, {"-99999999999", true, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        int value = 0;
        EXPECT_EQ(readLeadingInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The whole text must be a decimal that fits in long long. One past the maximum fails instead of
// clamping.
TEST(ReadWholeInt, TakesOnlyAWholeNumber) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"255", true, 255},
        {"-3", true, -3},
        {"+7", true, 7},
        {"4294967296", true, 4294967296LL},
        {"9223372036854775807", true, 9223372036854775807LL},
        {"-9223372036854775808", true, -9223372036854775807LL - 1},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"5180MHz", false, 0},
        {" 5", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        long long value = 0;
        EXPECT_EQ(readWholeInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(TextChecks, IsNumberAndStartsWith) {
    EXPECT_EQ(isNumber("115200"), 1);
    EXPECT_EQ(isNumber(""), 1);
    EXPECT_EQ(isNumber("11520a"), 0);
    EXPECT_EQ(isNumber("-1"), 0);
    EXPECT_TRUE(startsWith("VALUE:1", "VALUE:"));
    EXPECT_TRUE(startsWith("x", ""));
    EXPECT_FALSE(startsWith("OK", "OKAY"));
}

// With "-" and n = 2, "ABC-X1-0001-7" is cut before "-0001" and gives "ABC-X1". "ABC-0001" has
// only one "-" and gives an empty result.
TEST(ExtractSubstring, CutsBeforeTheNthSeparatorFromTheEnd) {
    struct Case {
        const char* text;
        const char* model;
    } cases[] = {
        {"ABC-X1-0001-7", "ABC-X1"},
        {"ABC-0001", ""},
        {"ABC", ""},
        {"A--", "A"},
    };
    for (const Case& c : cases) {
        char out[128] = "junk";
        extractSubstring(c.text, "-", 2, out);
        EXPECT_STREQ(out, c.model) << c.text;
    }

    // The 200 A's are cut to 127 characters plus a terminator.
    std::string longText(200, 'A');
    longText += "-1-2";
    char out[128];
    extractSubstring(longText.c_str(), "-", 2, out);
    EXPECT_EQ(std::string(out), std::string(127, 'A'));

    char empty[128] = "junk";
    extractSubstring("", "-", 2, empty);
    EXPECT_STREQ(empty, "");
    extractSubstring(nullptr, "-", 2, empty);
    EXPECT_STREQ(empty, "");
}

}  // namespace
