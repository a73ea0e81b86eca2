/*
 * Checks that FixedText<8> keeps at most seven characters whether text is assigned, appended,
 * formatted or appended by format, and that an empty view empties assign yet leaves append
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/FixedText.h"

namespace {

TEST(FixedText, CutsEveryWriteAtCapacity) {
    FixedText<8> text{};
    text.assign("0123456789");
    EXPECT_EQ(text.view(), "0123456");
    text.assign(std::string_view{});
    EXPECT_TRUE(text.empty());
    text.append("abcd");
    text.append(std::string_view{});
    text.append("efgh");
    EXPECT_EQ(text.view(), "abcdefg");
    text.format("%s-%d", "long text", 42);
    EXPECT_EQ(text.view(), "long te");
    text.format("%d", 1);
    text.appendFormat("%s", "23456789");
    EXPECT_EQ(text.view(), "1234567");
}

}  // namespace
