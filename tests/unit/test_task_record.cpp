// The results log line: valid JSON whatever the texts hold, cut only in the
// reply and only at a character, the values of each calibration.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/TaskRecord.h"
#include "runner/TxObserve.h"

namespace {

// Frees a parsed tree through cJSON_Delete when its Json goes out of scope, also after a failed
// ASSERT returns early.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The positions are start_ms, end_ms, session, task, target, device_sn, board_sn, result, reply,
// values, command and duration_ms. reply is a string_view, so the caller's string must outlive the
// record.
TaskRecord sampleRecord(std::string_view reply, const TaskValues* values = nullptr) {
    return TaskRecord{1700000000123, 1700000004567, "R1", "measure rssi", "127.0.0.2", "ABC-0001", "ABC-X1-0001-7",
                      1, reply, values, "measure rssiA", 4444};
}

// The returned length must stay below capacity, and only those bytes are kept in the result.
std::string format(const TaskRecord& record, std::size_t capacity = kTaskRecordLineBytes) {
    std::vector<char> buffer(capacity, '#');
    std::size_t length = formatTaskRecord(record, buffer.data(), buffer.size());
    EXPECT_LT(length, capacity);
    return std::string(buffer.data(), length);
}

// A missing or non-string member gives "<not a string>", so a failed expectation prints a readable
// value instead of dereferencing null.
std::string member(const Json& json, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), name);
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

// One line, no raw control character before its end, and a JSON object.
Json parseLine(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // Line feeds and other control characters in the texts must arrive escaped. Bytes of 0x80 and
    // above pass because of the unsigned cast.
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        EXPECT_GE(static_cast<unsigned char>(line[i]), 0x20) << "raw control character at " << i << " in " << line;
    Json json(cJSON_ParseWithLength(line.data(), line.size()));
    EXPECT_TRUE(cJSON_IsObject(json.get())) << line;
    return json;
}

// The text of the "values" member as written.
std::string valuesText(const std::string& line) {
    std::size_t at = line.find("\"values\":");
    std::size_t end = line.find(",\"command\":", at);
    if (at == std::string::npos || end == std::string::npos) return "<none>";
    return line.substr(at + 9, end - at - 9);
}

TEST(TaskRecord, HoldsEveryFieldUnderItsName) {
    Json json = parseLine(format(sampleRecord("R1 OK -3 42")));
    ASSERT_TRUE(json);
    // Times are read as doubles because these 13-digit values do not fit a cJSON int.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(json.get(), "start_ms")->valuedouble, 1700000000123.0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(json.get(), "end_ms")->valuedouble, 1700000004567.0);
    EXPECT_EQ(member(json, "session"), "R1");
    EXPECT_EQ(member(json, "task"), "measure rssi");
    EXPECT_EQ(member(json, "target"), "127.0.0.2");
    EXPECT_EQ(member(json, "device_sn"), "ABC-0001");
    EXPECT_EQ(member(json, "board_sn"), "ABC-X1-0001-7");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(json.get(), "result")->valueint, 1);
    EXPECT_EQ(member(json, "reply"), "R1 OK -3 42");
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(json.get(), "values")));
    EXPECT_EQ(member(json, "command"), "measure rssiA");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(json.get(), "duration_ms")->valuedouble, 4444.0);
    // On an object, cJSON_GetArraySize counts members, so there must be exactly twelve and no
    // extras.
    EXPECT_EQ(cJSON_GetArraySize(json.get()), 12);
}

TEST(TaskRecord, LaterMembersFollowTheFirstTenInTheirOrder) {
    std::string line = format(sampleRecord("R1 OK -3 42"));
    std::size_t at = 0;
    for (const char* key : {"start_ms", "end_ms", "session", "task", "target", "device_sn", "board_sn", "result",
                            "reply", "values", "command", "duration_ms"}) {
        // Each key is searched from where the previous key was found, so a key placed earlier is
        // not found and fails.
        std::size_t found = line.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << line;
        at = found;
    }
}

TEST(TaskRecord, EscapesTextsIntoValidJson) {
    struct Case {
        const char* name;
        std::string text;
        std::string decoded;  // what a JSON reader gets back
    } cases[] = {
        {"Chinese passes as is", "S1 ERR 设置信号发生器功率、频率失败！", "S1 ERR 设置信号发生器功率、频率失败！"},
        {"quotes and backslashes", "say \"hi\" \\ C:\\dir\\", "say \"hi\" \\ C:\\dir\\"},
        {"listing line feeds", "S1 OK \nline 1\r\nline 2\n", "S1 OK \nline 1\r\nline 2\n"},
        {"other control characters", std::string("a\tb\x01\x1f\x7f", 6), std::string("a\tb\x01\x1f\x7f", 6)},
        {"stray byte", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"character cut in two", "配\xe7\xbd", "配\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate half", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four-byte character", "\xf0\x9f\x93\xa1 antenna", "\xf0\x9f\x93\xa1 antenna"},
        {"empty", "", ""},
    };
    // An invalid or incomplete sequence decodes to one three-byte replacement sequence per bad
    // byte. The two-byte cut character gives two, and the three-byte surrogate half gives three.
    // Valid multi-byte characters and \x7f pass unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text in every text field: each is escaped alike.
        TaskRecord record{1, 2, c.text, c.text, c.text, c.text, c.text, -2, c.text, nullptr, c.text, 1};
        Json json = parseLine(format(record));
        ASSERT_TRUE(json);
        for (const char* name : {"session", "task", "target", "device_sn", "board_sn", "reply", "command"})
            EXPECT_EQ(member(json, name), c.decoded) << name;
    }
}

TEST(TaskRecord, TooLongALineCutsTheReplyAtACharacter) {
    // 2 + 3 + 1 bytes a step, escaped to 2 + 3 + 6: every way to cut it.
    std::string reply = "S1 ERR ";
    // Escaped, each step is 2 + 3 + 6 = 11 bytes. So 200 steps plus the 7 bytes of "S1 ERR " make
    // 2207 bytes of reply on the line.
    for (int i = 0; i < 200; ++i) reply += "\"错\x01";
    TaskValues values{};
    setRssiValues(&values, -3, 42);
    TaskRecord record = sampleRecord(reply, &values);
    const std::string whole = format(record);
    ASSERT_GT(whole.size(), 2000u);

    bool cut = false;
    // Every capacity from 320 up to one past the whole line is tried, so the cut lands on each
    // byte of each escape and character. Every result must still parse, keep board_sn and values
    // whole, and hold a prefix of the reply.
    for (std::size_t capacity = 320; capacity <= whole.size() + 1; ++capacity) {
        SCOPED_TRACE(capacity);
        std::string line = format(record, capacity);
        ASSERT_FALSE(line.empty());
        Json json = parseLine(line);
        ASSERT_TRUE(json);
        std::string kept = member(json, "reply");
        // compare over the first kept.size() bytes returns 0 only when kept is a prefix of reply.
        EXPECT_EQ(reply.compare(0, kept.size(), kept), 0) << "not a prefix: " << kept;
        EXPECT_EQ(member(json, "board_sn"), "ABC-X1-0001-7");
        EXPECT_EQ(valuesText(line), "{\"R\":-3,\"SNR\":42}");
        // Records that at least one capacity shortened the reply, so the test cannot pass unless a
        // cut was made.
        cut = cut || kept.size() < reply.size();
        // Once capacity exceeds the whole line's length, the line and its terminator fit, so the
        // reply must be whole.
        if (capacity > whole.size()) {
            EXPECT_EQ(kept, reply);
        }
    }
    EXPECT_TRUE(cut);
}

TEST(TaskRecord, TooSmallABufferGetsNothing) {
    char buffer[64];
    // 64 bytes cannot hold the record, so the result is 0 and the buffer starts with a terminator.
    // A capacity of 0 also gives 0.
    EXPECT_EQ(formatTaskRecord(sampleRecord("R1 OK"), buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(formatTaskRecord(sampleRecord("R1 OK"), buffer, 0), 0u);
}

TEST(TaskRecord, LongestEngineTextsFitUncut) {
    // Every text at the engine's capacity, each byte escaped to six.
    std::string session(63, '\x01'), task(63, '\x01'), sn(127, '\x01'), reply(511, '\x01'), command(511, '\x01');
    TaskValues values{};
    const double noise[3] = {-1e300, -1e300, -1e300};
    setPhaseNoiseValues(&values, -1e300, noise);
    // The integer extremes give the longest numbers. At the default capacity, neither the reply
    // nor the command may be cut.
    TaskRecord record{INT64_MIN, INT64_MAX, session, task, "255.255.255.255", sn, sn, INT32_MIN, reply, &values,
                      command, INT64_MIN};
    Json json = parseLine(format(record));
    ASSERT_TRUE(json);
    EXPECT_EQ(member(json, "reply"), reply);
    EXPECT_EQ(member(json, "command"), command);
}

TEST(TaskRecord, ValuesOfEachCalibration) {
    // From its second field on, control appears in the tssi values as max_gain 2, init_gain 12,
    // code 581, gain_a 15 and gain_b 15. Its first field, 0, is not written.
    TxControl control{0, 2, 12, 581, 15, 15};
    const double noise[3] = {-90.456, -100.0, -110.5};
    struct Case {
        const char* name;
        void (*fill)(TaskValues*, const TxControl&, const double*);
        std::string expected;
    } cases[] = {
        {"none", nullptr, "{}"},
        {"rssi", [](TaskValues* v, const TxControl&, const double*) { setRssiValues(v, -3, 42); },
         "{\"R\":-3,\"SNR\":42}"},
        {"sensitivity", [](TaskValues* v, const TxControl&, const double*) { setSenseValues(v, -102); },
         "{\"level_dbm\":-102}"},
        {"tssi", [](TaskValues* v, const TxControl& c, const double*) { setTssiValues(v, 16, c, -40.5f, -38.25f); },
         "{\"power_dbm\":16,\"max_gain\":2,\"init_gain\":12,\"code\":581,\"gain_a\":15,\"gain_b\":15,"
         "\"adjacent_low_dbc\":-40.500000,\"adjacent_high_dbc\":-38.250000}"},
        {"phase noise", [](TaskValues* v, const TxControl&, const double* n) { setPhaseNoiseValues(v, 5.126, n); },
         "{\"carrier\":5.13,\"noise_point_9\":-90.46,\"noise_point_13\":-100.00,\"noise_point_17\":-110.50}"},
        {"not a number", [](TaskValues* v, const TxControl&, const double*) {
             // Carrier and noise points print with two decimals, so 5.126 becomes 5.13 and -0.004
             // becomes -0.00. NAN and INFINITY become null, and 1e300 is written with 17
             // significant digits.
             const double odd[3] = {NAN, INFINITY, 1e300};
             setPhaseNoiseValues(v, -0.004, odd);
         },
         "{\"carrier\":-0.00,\"noise_point_9\":null,\"noise_point_13\":null,\"noise_point_17\":1.0000000000000001e+300}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskValues values{};
        // A later calibration's values replace an earlier one's.
        setRssiValues(&values, 1, 2);
        if (c.fill != nullptr) c.fill(&values, control, noise);
        // With no fill, the record gets a null values pointer, so values is written as {} although
        // RSSI values were set.
        std::string line = format(sampleRecord("R1 OK", c.fill != nullptr ? &values : nullptr));
        EXPECT_TRUE(parseLine(line));
        EXPECT_EQ(valuesText(line), c.expected);
    }
}

TEST(TaskRecord, ValuesBeyondTheRecordAreDropped) {
    TaskValues values{};
    // The three adds past kTaskValuesMax are dropped, and count stops at the maximum.
    for (int i = 0; i < kTaskValuesMax + 3; ++i) addTaskValue(&values, "v", i, 0);
    EXPECT_EQ(values.count, kTaskValuesMax);
}

}  // namespace
