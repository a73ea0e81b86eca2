/*
 * Checks the printed layout of dumpHexAndAlpha. A titled dump gets a "> title len:N" header, and
 * each line holds up to sixteen hex bytes with an extra space after the eighth, then " - " and the
 * characters. Unprintable bytes show as '.', and short last lines are padded so " - " still lines
 * up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/st_log.h"

namespace {

std::string dump(const char* title, const std::string& bytes) {
    testing::internal::CaptureStdout();
    dumpHexAndAlpha(title, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return testing::internal::GetCapturedStdout();
}

TEST(HexDump, PadsAPartialLine) {
    // Three bytes take 8 characters of hex, so 39 spaces of padding follow before " - AB.", where
    // 0x01 prints as '.'.
    EXPECT_EQ(dump("frame", "AB\x01"), "> frame len:3\n     41 42 01" + std::string(39, ' ') + " - AB.\n");
}

TEST(HexDump, SplitsSixteenByteLinesWithAGapAfterEight) {
    std::string bytes = "0123456789abcdefXY";
    // With a null title there is no header line; 18 bytes give one full line and a second of two
    // bytes, and the gap after eight appears in both the hex and character columns.
    EXPECT_EQ(dump(nullptr, bytes),
              "     30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 - 01234567 89abcdef\n"
              "     58 59" + std::string(42, ' ') + " - XY\n");
}

// No title and no bytes leave only the closing newline.
TEST(HexDump, EmptyDataPrintsOnlyANewline) { EXPECT_EQ(dump(nullptr, ""), "\n"); }

}  // namespace
