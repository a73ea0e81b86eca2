// `radctl results`: reading the engine's results log and its table.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "RadctlResults.h"
#include "runner/TaskRecord.h"

using namespace radctl;

namespace {

// Builds a record line with formatTaskRecord, whose returned length includes the trailing line
// feed. The record starts at 1700000000000 ms, ends 1000 ms later and carries a stored duration of
// 987 ms. A zero length yields an empty string.
std::string recordLine(std::string_view session, std::string_view reply, const TaskValues* values = nullptr) {
    char line[kTaskRecordLineBytes];
    TaskRecord record{1700000000000, 1700000001000, session, "measure rssi", "127.0.0.2", "ABC-0001", "", 1, reply,
                      values, "measure rssiA 5180", 987};
    std::size_t length = formatTaskRecord(record, line, sizeof line);
    return std::string(line, length > 0 ? length - 1 : 0);  // without its line feed
}

// Splits on line feeds and drops them. A last line with no line feed is still kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(RadctlResults, ReadsWhatTheEngineWrites) {
    TaskValues values{};
    setRssiValues(&values, -3, 42);
    // The reply contains quotes and non-ASCII text that must survive the record's escaping.
    // setRssiValues(-3, 42) should come back as the values text "R=-3 SNR=42".
    std::optional<ResultRow> row = parseResultLine(recordLine("R1", "R1 OK -3 42 \"引号\"", &values));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->startMs, 1700000000000);
    EXPECT_EQ(row->endMs, 1700000001000);
    EXPECT_EQ(row->session, "R1");
    EXPECT_EQ(row->task, "measure rssi");
    EXPECT_EQ(row->target, "127.0.0.2");
    EXPECT_EQ(row->deviceSn, "ABC-0001");
    EXPECT_EQ(row->boardSn, "");
    EXPECT_EQ(row->result, 1);
    EXPECT_EQ(row->reply, "R1 OK -3 42 \"引号\"");
    EXPECT_EQ(row->values, "R=-3 SNR=42");
    EXPECT_EQ(row->command, "measure rssiA 5180");
    EXPECT_EQ(row->durationMs, 987);
}

TEST(RadctlResults, ReadsOlderRecordsWithoutCommandOrDuration) {
    std::string line = recordLine("R1", "R1 OK -3 42");
    // Cutting from the command key to the end and closing the brace leaves a record with neither
    // the command nor the duration field.
    line.erase(line.find(",\"command\":"), std::string::npos);
    line += "}";
    std::optional<ResultRow> row = parseResultLine(line);
    ASSERT_TRUE(row) << line;
    EXPECT_EQ(row->command, "");
    // With no stored duration, the duration is taken as end minus start, 1000 ms, which the table
    // shows as "1.0 s". The task name fills the command column.
    EXPECT_EQ(row->durationMs, 1000);
    std::vector<std::string> table = lines(formatResultsTable({*row}));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_NE(table[1].find("measure rssi "), std::string::npos) << "the task stands for the command: " << table[1];
    EXPECT_NE(table[1].find("1.0 s"), std::string::npos) << table[1];
}

TEST(RadctlResults, VerdictOfEachEnding) {
    struct Case {
        std::string task;
        int64_t result;
        std::string reply;
        std::string_view verdict;
    } cases[] = {
        {"measure rssi", 1, "S1 OK -3 42", "PASS"},
        {"prepare", 2, "S1 OK", "PASS"},
        {"getprop", -12, "S1 ERR TIMEOUT", "TIMEOUT"},
        {"test mesh", -12, "S1 ERR 组网超时", "TIMEOUT"},
        {"clean", 200, "S1 ERR TIMEOUT", "TIMEOUT"},
        {"measure tssiA", -15, "S1 ERR 停止tssi测试超时", "TIMEOUT"},
        {"measure rssi", -13, "S1 ERR stop rssi timed out", "TIMEOUT"},
        {"measure rssi", -13, "S1 ERR 未知RSSI结果", "FAIL"},
        {"measure sense", -18, "S1 ERR B路rssi小于A路，射频线接错？", "FAIL"},
        {"save", -12, "S1 ERR 文件内容超过限制！", "FAIL"},
        {"check target", -12, "S1 ERR vexar-1 vexar-2", "FAIL"},
        {"register board", -2, "S1 ERR the device's own words", "FAIL"},
        {"test port", -2, "S1 ERR rxStatus or txStatus wrong! rx=1 tx=0", "FAIL"},
    };
    // Per these cases, an OK reply is PASS for results 1 and 2. An ERR reply whose text reports a
    // timeout, in English or Chinese, is TIMEOUT whatever its result code, even 200. Other ERR
    // texts with the same codes are FAIL.
    for (const Case& c : cases) {
        ResultRow row;
        row.session = "S1";
        row.task = c.task;
        row.result = c.result;
        row.reply = c.reply;
        EXPECT_EQ(verdictOf(row), c.verdict) << c.task << " " << c.result << " " << c.reply;
    }
}

TEST(RadctlResults, TableShowsCommandBoardSerialDurationAndVerdict) {
    ResultRow row;
    row.session = "S1";
    row.task = "measure rssi";
    row.command = "measure rssiA 5180";
    row.boardSn = "VR-BRD-0001";
    row.durationMs = 6340;
    row.result = -12;
    row.reply = "S1 ERR TIMEOUT";
    std::vector<std::string> table = lines(formatResultsTable({row}));
    ASSERT_EQ(table.size(), 2u);
    for (std::string_view header : {"COMMAND", "BOARD SN", "DURATION", "VERDICT"})
        EXPECT_NE(table[0].find(header), std::string::npos) << header;
    // 6340 ms is shown to one decimal as "6.3 s", and the verdict is followed by the result code.
    for (std::string_view value : {"measure rssiA 5180", "VR-BRD-0001", "6.3 s", "TIMEOUT  -12"})
        EXPECT_NE(table[1].find(value), std::string::npos) << value << " in " << table[1];
}

TEST(RadctlResults, SkipsWhatIsNotARecord) {
    const std::string good = recordLine("S1", "S1 OK");
    std::string missingReply = good;
    // Renaming the key (7 bytes with its quotes) removes a required field. The next replacement
    // covers the 10 bytes of "\"result\":1" to turn the number into a string.
    missingReply.replace(missingReply.find("\"reply\""), 7, "\"rep\"");
    std::string textResult = good;
    textResult.replace(textResult.find("\"result\":1"), 10, "\"result\":\"1\"");
    const std::string cases[] = {
        "",
        "not json",
        "[1,2,3]",
        "null",
        good.substr(0, good.size() / 2),  // torn by a power cut
        missingReply,
        textResult,
        std::string("{\"start_ms\":1e400}"),
        std::string("\xff\xfe\x00\x01", 4),
    };
    // Each line is rejected: not a JSON object, cut short, missing a required key, holding a value
    // of the wrong type, a number beyond double range, or raw non-text bytes.
    for (const std::string& line : cases) EXPECT_FALSE(parseResultLine(line)) << line;
    EXPECT_TRUE(parseResultLine(good));
}

TEST(RadctlResults, SelectsBySessionThenTheLastN) {
    std::vector<ResultRow> rows;
    for (const char* session : {"A", "B", "A", "C", "A"}) {
        ResultRow row;
        row.session = session;
        // startMs is set to the row's index, so the selected starts identify which rows were kept.
        row.startMs = static_cast<int64_t>(rows.size());
        rows.push_back(row);
    }
    auto starts = [](const std::vector<ResultRow>& selected) {
        std::vector<int64_t> out;
        for (const ResultRow& row : selected) out.push_back(row.startMs);
        return out;
    };
    struct Case {
        std::string session;
        std::size_t last;
        std::vector<int64_t> expected;
    } cases[] = {
        {"", 0, {0, 1, 2, 3, 4}}, {"", 2, {3, 4}},    {"A", 0, {0, 2, 4}},
        {"A", 2, {2, 4}},         {"A", 9, {0, 2, 4}}, {"Z", 0, {}},
    };
    // The session filter applies first, then the last N of what remains. A last of 0 keeps all,
    // and N larger than the count also keeps all. An unknown session gives an empty result.
    for (const Case& c : cases) {
        ResultsOptions options;
        options.session = c.session;
        options.last = c.last;
        EXPECT_EQ(starts(selectResults(rows, options)), c.expected) << c.session << " " << c.last;
    }
}

TEST(RadctlResults, TableColumnsLineUpWithWideCharacters) {
    ResultRow chinese;
    chinese.session = "S1";
    chinese.task = "prepare";
    chinese.result = -12;
    chinese.reply = "S1 ERR device not ready\nfor test";
    chinese.values = "";
    ResultRow wide = chinese;
    wide.session = "会话一";
    wide.reply = "会话一 ERR A路rssi小于B路，射频线接错？";
    wide.values = "R=-3 SNR=42";
    std::vector<std::string> table = lines(formatResultsTable({chinese, wide}));
    ASSERT_EQ(table.size(), 3u);
    EXPECT_NE(table[0].find("START"), std::string::npos);
    // The session is not repeated in the reply column; line feeds are blanks.
    EXPECT_NE(table[1].find("ERR device not ready for test"), std::string::npos) << table[1];
    EXPECT_EQ(table[2].find("会话一 ERR"), std::string::npos) << table[2];
    // Every column starts at the same screen column on every line.
    for (std::string_view column : {"RESULT", "REPLY", "VALUES"}) {
        // Columns are compared in screen columns, not bytes, so wide characters in the session
        // cell still must not shift later cells.
        std::size_t header = displayWidth(std::string_view(table[0]).substr(0, table[0].find(column)));
        std::string_view cell = column == "RESULT" ? "-12" : column == "REPLY" ? "ERR" : "R=-3";
        for (std::size_t i = 1; i < table.size(); ++i) {
            // The first row's values are empty, so it has nothing to locate in that column.
            if (column == "VALUES" && i == 1) continue;
            // The reply and values cells are searched only after the result cell, so text earlier
            // in the line cannot match them.
            std::size_t at = table[i].find(cell, column == "RESULT" ? 0 : table[i].find("-12"));
            ASSERT_NE(at, std::string::npos) << table[i];
            EXPECT_EQ(displayWidth(std::string_view(table[i]).substr(0, at)), header) << column << ": " << table[i];
        }
    }
}

TEST(RadctlResults, LongRepliesAreCutAtACharacter) {
    ResultRow row;
    row.session = "S1";
    row.reply = "S1 OK ";
    for (int i = 0; i < 100; ++i) row.reply += "长";
    std::vector<std::string> table = lines(formatResultsTable({row}));
    ASSERT_EQ(table.size(), 2u);
    std::size_t at = table[1].find("OK ");
    ASSERT_NE(at, std::string::npos);
    std::string cell = table[1].substr(at);
    // 60 columns come from "OK " (3), plus 27 two-column characters (54), plus "..." (3), so the
    // cut never splits a multibyte character.
    EXPECT_EQ(displayWidth(cell), 60u) << cell;  // 3 + 27 characters of 2 + "..."
    EXPECT_EQ(cell.substr(cell.size() - 3), "...");
}

TEST(RadctlResults, CommandLine) {
    auto parse = [](std::vector<std::string_view> args, std::string* error = nullptr) {
        std::string why;
        std::optional<ResultsOptions> options = parseResultsCommandLine(args, why);
        if (error != nullptr) *error = why;
        return options;
    };
    std::optional<ResultsOptions> options = parse({"--config", "fab.cfg", "--session", "S2", "--last", "20"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->config, "fab.cfg");
    EXPECT_EQ(options->session, "S2");
    EXPECT_EQ(options->last, 20u);
    // --config is required, --last must be a positive integer, and extra positional words are
    // refused. Each refusal must come with an error message.
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {}, {"--session", "S1"}, {"--config"}, {"--config", "f", "--last", "0"}, {"--config", "f", "--last", "x"},
             {"--config", "f", "--last", "-1"}, {"--config", "f", "extra"}}) {
        std::string error;
        EXPECT_FALSE(parse(args, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
