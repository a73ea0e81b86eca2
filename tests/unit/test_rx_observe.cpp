/*
 * Tests the parsers of two JSON observations: `parseRxObserve` fills six int32 fields and
 * `parseTxObserve` fills four. A key is read only when its value is a JSON number; otherwise, or
 * when the key is absent, its field is left at the unset marker. The return value is 1 only when
 * every key was read, and each call sets every field, so nothing from an earlier call survives.
 */
#include <gtest/gtest.h>

#include "runner/RxObserve.h"

namespace {

constexpr int32_t U = kRxObserveUnset;

struct ObserveCase {
    const char* json;
    int parsed;
    RxObserve expected;
};

// Key order and extra keys do not matter. A missing `total` or a string `"1"` unsets only that
// field. `1e12` and `-1e12` clamp to the int32 limits, `-80.9` truncates to -80, and an array, an
// empty text or a lone brace unset all six fields.
TEST(RxObserveTest, ReadsTheSixKeysAsNumbersOnly) {
    const ObserveCase cases[] = {
        {R"({"fch":1,"snr":30,"rssi_a":-52,"rssi_b":-80,"wrong":3,"total":300})", 1, {1, 30, -52, -80, 3, 300}},
        {R"({"total":1,"wrong":0,"rssi_b":2,"rssi_a":3,"snr":4,"fch":0,"extra":"x"})", 1, {0, 4, 3, 2, 0, 1}},
        {R"({"fch":1,"snr":30,"rssi_a":-52,"rssi_b":-80,"wrong":3})", 0, {1, 30, -52, -80, 3, U}},
        {R"({"fch":"1","snr":30,"rssi_a":-52,"rssi_b":-80,"wrong":3,"total":9})", 0, {U, 30, -52, -80, 3, 9}},
        {R"({"fch":1,"snr":1e12,"rssi_a":-1e12,"rssi_b":-80.9,"wrong":0,"total":0})", 1,
         {1, INT32_MAX, INT32_MIN, -80, 0, 0}},
        {R"([1,2,3,4,5,6])", 0, {U, U, U, U, U, U}},
        {"", 0, {U, U, U, U, U, U}},
        {"{", 0, {U, U, U, U, U, U}},
    };
    for (const ObserveCase& c : cases) {
        RxObserve out{};
        EXPECT_EQ(parseRxObserve(c.json, &out), c.parsed) << c.json;
        EXPECT_EQ(out.fch, c.expected.fch) << c.json;
        EXPECT_EQ(out.snr, c.expected.snr) << c.json;
        EXPECT_EQ(out.rssi_a, c.expected.rssi_a) << c.json;
        EXPECT_EQ(out.rssi_b, c.expected.rssi_b) << c.json;
        EXPECT_EQ(out.wrong, c.expected.wrong) << c.json;
        EXPECT_EQ(out.total, c.expected.total) << c.json;
    }
}

}  // namespace

#include "runner/TxObserve.h"

namespace {

// The failed parse with a string `sar_avg` still fills the numeric keys, and the non-JSON text
// resets `bb_ag` from 12 to unset.
TEST(TxObserveTest, ReadsTheFourKeys) {
    TxObserve out{};
    EXPECT_EQ(parseTxObserve(R"({"sar10":570,"sar_avg":576,"bb_ag":12,"rf_ag":-3})", &out), 1);
    EXPECT_EQ(out.sar_avg, 576);
    EXPECT_EQ(out.rf_ag, -3);
    EXPECT_EQ(parseTxObserve(R"({"sar10":570,"sar_avg":"576","bb_ag":12,"rf_ag":-3})", &out), 0);
    EXPECT_EQ(out.sar_avg, kTxObserveUnset);
    EXPECT_EQ(out.sar10, 570);
    EXPECT_EQ(parseTxObserve("VALUE:1", &out), 0);
    EXPECT_EQ(out.bb_ag, kTxObserveUnset);
}

}  // namespace
