/*
 * Checks how parseTestResponse sorts a device answer into OK, ERROR: or VALUE: and fills a
 * TestResponse. It returns 1 for a recognised answer and 0 otherwise, and then leaves the fields
 * at their defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/TestResponse.h"

namespace {

// ERROR: text is kept verbatim, CRLF included. A VALUE: beginning with { goes to json without its
// CRLF. Lowercase ok and a non-integer VALUE: are not recognised.
TEST(ParseTestResponse, ClassifiesTheThreeAnswerForms) {
    struct Case {
        const char* text;
        int parsed;
        int ok;
        int value;
        const char* error;
        const char* json;
    } cases[] = {
        {"OK", 1, 1, 0, "", ""},
        {"OK whatever", 1, 1, 0, "", ""},
        {"ERROR:busy", 1, 0, 0, "busy", ""},
        {"ERROR:busy\r\n", 1, 0, 0, "busy\r\n", ""},
        {"VALUE:-42", 1, 1, -42, "", ""},
        {"VALUE:17\r\n", 1, 1, 17, "", ""},
        {"VALUE:{\"rssi\":-50}\r\n", 1, 1, 0, "", "{\"rssi\":-50}"},
        {"VALUE:abc", 0, 0, 0, "", ""},
        {"VALUE:", 0, 0, 0, "", ""},
        {"ok", 0, 0, 0, "", ""},
        {"", 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        TestResponse r;
        EXPECT_EQ(parseTestResponse(c.text, &r), c.parsed) << c.text;
        EXPECT_EQ(r.ok, c.ok) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_STREQ(r.error.c_str(), c.error) << c.text;
        EXPECT_STREQ(r.json.c_str(), c.json) << c.text;
    }
}

// Over-long texts are cut to 255 bytes of error and 511 bytes of JSON.
TEST(ParseTestResponse, CutsLongTextsToTheirFields) {
    std::string error = "ERROR:" + std::string(400, 'e');
    TestResponse r;
    ASSERT_EQ(parseTestResponse(error.c_str(), &r), 1);
    EXPECT_EQ(r.error.size(), 255u);

    std::string json = "VALUE:{" + std::string(700, 'j');
    ASSERT_EQ(parseTestResponse(json.c_str(), &r), 1);
    EXPECT_EQ(r.json.size(), 511u);
}

}  // namespace
