// `status` and `record` on the in-process station: a second client watches
// a calibration run, and the calibrating client reads back its record.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "station/StationFixture.h"

namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The object of "<session> OK {...}", or null.
Json okObject(const std::string& reply, const std::string& session) {
    std::string head = session + " OK ";
    if (reply.rfind(head, 0) != 0) return Json(nullptr);
    return Json(cJSON_Parse(reply.c_str() + head.size()));
}

std::string text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

std::string lastLine(const std::string& text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
}

class StatusCommandsStation : public StationFixture {};

TEST_F(StatusCommandsStation, StatusAnswersDuringACalibrationAndRecordReturnsItsLine) {
    startStation();
    UniqueFd monitor = newClient();
    std::vector<std::string> idle = askFrom(monitor.get(), "M1 status", 5 * kSecond);
    ASSERT_EQ(idle.size(), 2u);
    Json before = okObject(idle[1], "M1");
    ASSERT_TRUE(before) << idle[1];
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(before.get(), "busy"))) << idle[1];
    EXPECT_EQ(text(before.get(), "target"), "127.0.0.2");
    EXPECT_EQ(text(before.get(), "target_state").rfind("UCS_AS_", 0), 0u) << idle[1];
    EXPECT_EQ(text(before.get(), "config_state"), "ok");
    EXPECT_EQ(ask("M1 record", 5 * kSecond), (Replies{"M1 ACK", "M1 ERR 会话 M1 没有已结束的任务"}));

    // An RSSI reading waits most of a second for the device: long enough to
    // be asked about.
    send("C1 measure rssiA 5180");
    ASSERT_EQ(receive(), "C1 ACK");
    std::vector<std::string> busy = askFrom(monitor.get(), "M1 status", 5 * kSecond);
    ASSERT_EQ(busy.size(), 2u);
    Json during = okObject(busy[1], "M1");
    ASSERT_TRUE(during) << busy[1];
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(during.get(), "busy"))) << busy[1];
    EXPECT_EQ(text(during.get(), "task"), "measure rssi");
    EXPECT_EQ(text(during.get(), "session"), "C1");
    EXPECT_GT(cJSON_GetObjectItemCaseSensitive(during.get(), "start_ms")->valuedouble, 1.6e12);

    // The calibration's own reply still reaches its client, and only it.
    std::string result = nextReply(60 * kSecond);
    EXPECT_EQ(result.rfind("C1 OK ", 0), 0u) << result;
    advance(kSecond / 5);
    EXPECT_EQ(receiveOn(monitor.get()), "");

    std::ifstream results(dir / "logs" / "results.jsonl");
    std::stringstream all;
    all << results.rdbuf();
    std::string line = lastLine(all.str());
    std::vector<std::string> record = ask("C1 record", 5 * kSecond);
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1], "C1 OK " + line);
    EXPECT_EQ(text(okObject(record[1], "C1").get(), "reply"), result);
}

}  // namespace
