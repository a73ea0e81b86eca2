// The results log as an operator finds it: a few tasks on the virtual
// station, one JSON line each in <logDir>/results.jsonl, shown by radctl.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

namespace {

// Checks the results log on the virtual station. The engine appends one JSON line per finished
// task to results.jsonl, and `radctl results` shows those lines as a table. The test runs four
// tasks with distinct sessions and parses each line with cJSON, checking its fields, timing and
// values. It then appends a torn fragment and checks the table, the filters and a missing config,
// and finally that the next record starts a line of its own. The helpers return sentinels ("<not a
// string>", -1, "<not an object>"), so a missing field fails a comparison instead of crashing.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Uses std::getline, so a trailing newline adds no empty entry, while a last line without a
// newline is still returned.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string text(const cJSON* record, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(record, name);
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

double number(const cJSON* record, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(record, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// Prints the object without spaces, for example {"R":-3,"SNR":25}, and frees cJSON's buffer with
// cJSON_free.
std::string values(const cJSON* record) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(record, "values");
    if (!cJSON_IsObject(item)) return "<not an object>";
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(item), cJSON_free);
    return printed.get();
}

class ResultsLogTest : public StationLineTest {
protected:
    // The process has ended by the time it is returned, so callers read its status with wait(0ms).
    Process radctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{RADADO_RADCTL_BIN, "results"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process process(argv);
        EXPECT_TRUE(process.wait(10s)) << "radctl results did not end";
        return process;
    }
};

TEST_F(ResultsLogTest, EveryFinishedTaskLeavesOneLineThatRadctlShows) {
    startStation();
    const std::filesystem::path log = dir / "logs" / "results.jsonl";
    // Only tasks leave records: add and version answer at once.
    EXPECT_FALSE(std::filesystem::exists(log));
    // An immediate answer like version's leaves no record, so the log still does not exist after
    // it.
    EXPECT_EQ(answer("V1 version"), "V1 OK 46.42v6e7r");

    struct Task {
        std::string session;
        std::string command;
        std::string name;  // the task name the engine gives it
        int result;
    };
    // The results are the engine's task codes: 1 for success, and -18 for senseB's error reply.
    const Task tasks[] = {
        {"P1", "prepare", "prepare", 1},
        {"R1", "measure rssiA 5180", "measure rssi", 1},
        {"E1", "measure senseB 5180", "measure sense", -18},  // path B reads weaker: a cabling fault
        {"T1", "stop tone", "radioOff", 1},
    };
    std::map<std::string, std::string> replies;
    for (const Task& task : tasks) replies[task.session] = answer(task.session + " " + task.command, 60s);
    EXPECT_EQ(replies["E1"], "E1 ERR B路rssi小于A路，射频线接错？");

    std::vector<std::string> records = lines(readFile(log));
    // One line per task, in the order the tasks were run.
    ASSERT_EQ(records.size(), std::size(tasks)) << readFile(log);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Task& task = tasks[i];
        SCOPED_TRACE(task.session);
        Json record(cJSON_Parse(records[i].c_str()));
        ASSERT_TRUE(cJSON_IsObject(record.get())) << records[i];
        // On an object, cJSON_GetArraySize counts its members, so every record carries exactly 12
        // fields.
        EXPECT_EQ(cJSON_GetArraySize(record.get()), 12) << records[i];
        EXPECT_EQ(text(record.get(), "command"), task.command);
        EXPECT_EQ(text(record.get(), "session"), task.session);
        EXPECT_EQ(text(record.get(), "task"), task.name);
        EXPECT_EQ(text(record.get(), "target"), "127.0.0.2");
        EXPECT_EQ(text(record.get(), "device_sn"), "");  // a blank device
        EXPECT_EQ(text(record.get(), "board_sn"), "VR-BRD-0001");  // the simulated board
        EXPECT_EQ(number(record.get(), "result"), task.result);
        EXPECT_EQ(text(record.get(), "reply"), replies[task.session]);
        double start = number(record.get(), "start_ms");
        double end = number(record.get(), "end_ms");
        // start_ms must be epoch milliseconds, not a small monotonic count.
        EXPECT_GT(start, 1.6e12);
        EXPECT_GE(end, start);
        double duration = number(record.get(), "duration_ms");
        EXPECT_GE(duration, 0);
        // duration_ms may exceed end_ms minus start_ms by up to a second, since it is measured on
        // a different clock.
        EXPECT_LE(duration, end - start + 1000) << "the duration is the task's, on a clock that does not jump";
    }
    // The RSSI record holds the two numbers of its reply.
    Json rssi(cJSON_Parse(records[1].c_str()));
    std::string reply = replies["R1"];
    // Offset 6 follows "R1 OK ". For "R1 OK -3 25", r is "-3" (up to the next space) and snr is
    // "25" (the rest).
    std::string r = reply.substr(6, reply.find(' ', 6) - 6);
    std::string snr = reply.substr(reply.find(' ', 6) + 1);
    EXPECT_EQ(values(rssi.get()), "{\"R\":" + r + ",\"SNR\":" + snr + "}");
    // The records of the other three tasks have an empty values object.
    for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(values(Json(cJSON_Parse(records[i].c_str())).get()), "{}");

    // A torn line (as a power cut leaves it) is passed over with a note.
    std::ofstream(log, std::ios::app) << records[1].substr(0, 40);
    Process all = radctl({"--config", station.configPath()});
    EXPECT_EQ(all.wait(0ms), 0) << all.errors();
    std::vector<std::string> table = lines(all.output());
    // The table is a header plus one row per task; the torn fifth line is skipped and reported on
    // stderr.
    ASSERT_EQ(table.size(), 1 + std::size(tasks)) << all.output();
    for (std::size_t i = 0; i < std::size(tasks); ++i) {
        EXPECT_NE(table[i + 1].find(tasks[i].session), std::string::npos) << table[i + 1];
        EXPECT_NE(table[i + 1].find(tasks[i].command), std::string::npos) << table[i + 1];
        EXPECT_NE(table[i + 1].find("VR-BRD-0001"), std::string::npos) << table[i + 1];
        std::string verdict = tasks[i].result == 1 ? "PASS" : "FAIL";
        // Result 1 is shown as PASS, and any other result as FAIL.
        EXPECT_NE(table[i + 1].find(" " + verdict + " "), std::string::npos) << table[i + 1];
    }
    EXPECT_NE(table[2].find("R=" + r + " SNR=" + snr), std::string::npos) << table[2];
    EXPECT_NE(all.errors().find("line 5"), std::string::npos) << all.errors();

    // Filtering by session and keeping the last one leaves the header and one row.
    Process one = radctl({"--config", station.configPath(), "--session", "R1", "--last", "1"});
    EXPECT_EQ(one.wait(0ms), 0);
    ASSERT_EQ(lines(one.output()).size(), 2u) << one.output();
    EXPECT_NE(one.output().find("R1"), std::string::npos);

    // A config that does not exist makes radctl exit 2 with the path in its message.
    Process missing = radctl({"--config", (dir / "no-such.cfg").string()});
    EXPECT_EQ(missing.wait(0ms), 2);
    EXPECT_NE(missing.errors().find("no-such.cfg"), std::string::npos) << missing.errors();

    // Once the task after the torn line is recorded, it starts a line of its own.
    EXPECT_EQ(answer("T2 stop tone"), "T2 OK 停止TX成功");
    std::vector<std::string> after = lines(readFile(log));
    // Two more lines than before: the torn fragment stays as a line of its own, and the T2 record
    // follows on a new line.
    ASSERT_EQ(after.size(), records.size() + 2) << readFile(log);
    Json last(cJSON_Parse(after.back().c_str()));
    EXPECT_EQ(text(last.get(), "session"), "T2");
}

}  // namespace
