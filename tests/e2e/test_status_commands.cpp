// `status` and `record` on the virtual station: a second client watches a
// calibration run, and the calibrating client reads back its record.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/StationLineTest.h"

using namespace std::chrono_literals;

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

class StatusCommandsLineTest : public StationLineTest {};

TEST_F(StatusCommandsLineTest, StatusAnswersDuringACalibrationAndRecordReturnsItsLine) {
    startStation();
    UdpEndpoint monitor;
    std::vector<std::string> idle = askUntilAnswered(monitor, "M1 status", 5s);
    ASSERT_EQ(idle.size(), 2u);
    Json before = okObject(idle[1], "M1");
    ASSERT_TRUE(before) << idle[1];
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(before.get(), "busy"))) << idle[1];
    EXPECT_EQ(text(before.get(), "target"), "127.0.0.2");
    EXPECT_EQ(text(before.get(), "target_state").rfind("UCS_AS_", 0), 0u) << idle[1];
    EXPECT_EQ(text(before.get(), "config_state"), "ok");
    EXPECT_EQ(ask("M1 record", 5s), (Replies{"M1 ACK", "M1 ERR 会话 M1 没有已结束的任务"}));

    // An RSSI reading waits most of a second for the device: long enough to
    // be asked about.
    ui.sendTo(kEnginePort, "C1 measure rssiA 5180");
    std::optional<Datagram> ack = ui.receive(5s);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->text, "C1 ACK");
    std::vector<std::string> busy = askUntilAnswered(monitor, "M1 status", 5s);
    ASSERT_EQ(busy.size(), 2u);
    Json during = okObject(busy[1], "M1");
    ASSERT_TRUE(during) << busy[1];
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(during.get(), "busy"))) << busy[1];
    EXPECT_EQ(text(during.get(), "task"), "measure rssi");
    EXPECT_EQ(text(during.get(), "session"), "C1");
    EXPECT_GT(cJSON_GetObjectItemCaseSensitive(during.get(), "start_ms")->valuedouble, 1.6e12);

    // The calibration's own reply still reaches its client, and only it.
    std::optional<Datagram> result = ui.receive(60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text.rfind("C1 OK ", 0), 0u) << result->text;
    EXPECT_FALSE(monitor.receive(200ms));

    std::string line = lastLine(readFile(dir / "logs" / "results.jsonl"));
    std::vector<std::string> record = ask("C1 record", 5s);
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1], "C1 OK " + line);
    EXPECT_EQ(text(okObject(record[1], "C1").get(), "reply"), result->text);
}

}  // namespace
