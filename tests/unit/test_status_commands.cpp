// `status` and `record`: what a client reads of the engine between and
// during its tasks.

#include <cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProxyFixture.h"
#include "app/app_version.h"
#include "config/CJsonTool.h"

namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

// A task that writes `progress` on every tick and ends on tick `endTick`
// (never when 0) with `code` and `finalText`.
struct TickedTask {
    Runner runner;
    const char* progress;
    int endTick;
    int code;
    const char* finalText;
};

int tickedTaskOnTimer(void* context) {
    auto* self = static_cast<TickedTask*>(context);
    ++self->runner.ticks;
    if (self->progress != nullptr) setRunnerProgress(&self->runner, self->progress);
    if (self->endTick != 0 && self->runner.ticks >= self->endTick) {
        presetRunner(&self->runner, self->code, self->finalText);
        submitRunner(&self->runner);
    }
    return self->runner.result;
}

class StatusCommandsTest : public ProxyFixture {
protected:
    void SetUp() override {
        ProxyFixture::SetUp();
        logDir = fs::temp_directory_path() / ("status-commands-" + std::to_string(::getpid()));
        fs::remove_all(logDir);
        config.logDir.assign(logDir.string());
        g_devicesn[0] = '\0';
        g_boardsn[0] = '\0';
    }

    void TearDown() override {
        fs::remove_all(logDir);
        ProxyFixture::TearDown();
    }

    void start(const char* session, int endTick, int code = 1, const char* finalText = "done",
               const char* progress = nullptr) {
        task = TickedTask{};
        task.runner.context = &task;
        task.runner.onTimer = tickedTaskOnTimer;
        initRunnerSession(&task.runner, session, nullptr, "ticked");
        task.progress = progress;
        task.endTick = endTick;
        task.code = code;
        task.finalText = finalText;
        server->curRunner = &task.runner;
    }

    void tick() { proxyServerOnTimer(server.get()); }

    // Runs a task of the session to its end and drops its reply.
    void finishTask(const char* session, int code, const char* finalText) {
        start(session, 1, code, finalText);
        tick();
        replies();
    }

    std::vector<std::string> resultsLines() {
        std::ifstream file(logDir / "results.jsonl");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    // The JSON object of an "<session> OK {...}" reply, or null.
    static CJsonTree okObject(const std::string& text, const std::string& session) {
        std::string head = session + " OK ";
        if (text.rfind(head, 0) != 0) return CJsonTree(nullptr);
        return CJsonTree(cJSON_Parse(text.c_str() + head.size()));
    }

    static std::string textOf(const cJSON* object, const char* key) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
        return cJSON_IsString(item) ? item->valuestring : "<not a text>";
    }

    static bool flagOf(const cJSON* object, const char* key) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
        EXPECT_TRUE(cJSON_IsBool(item)) << key;
        return cJSON_IsTrue(item);
    }

    static double numberOf(const cJSON* object, const char* key) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
        EXPECT_TRUE(cJSON_IsNumber(item)) << key;
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }

    fs::path logDir;
    TickedTask task;
};

TEST_F(StatusCommandsTest, RecordIsRefusedForASessionWithoutAFinishedTask) {
    QuietConsole quiet;
    EXPECT_EQ(replyAfterAck("S1 record"), "S1 ERR 会话 S1 没有已结束的任务");
    finishTask("S2", 1, "done");
    EXPECT_EQ(replyAfterAck("S1 record"), "S1 ERR 会话 S1 没有已结束的任务");
}

// The reply carries the results line's object byte for byte, for each
// session its own last task, whether it ended well or not.
TEST_F(StatusCommandsTest, RecordIsTheResultsLineOfTheSessionsLastTask) {
    QuietConsole quiet;
    finishTask("S2", 1, "-48 21");
    finishTask("S3", -2, "设备报告失败 \"x\"\\");
    std::vector<std::string> lines = resultsLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(replyAfterAck("S2 record"), "S2 OK " + lines[0]);
    EXPECT_EQ(replyAfterAck("S3 record"), "S3 OK " + lines[1]);

    finishTask("S2", -12, "超时");
    lines = resultsLines();
    ASSERT_EQ(lines.size(), 3u);
    std::string latest = replyAfterAck("S2 record");
    EXPECT_EQ(latest, "S2 OK " + lines[2]);
    CJsonTree record = okObject(latest, "S2");
    ASSERT_TRUE(record) << latest;
    EXPECT_EQ(numberOf(record.get(), "result"), -12);
    EXPECT_EQ(textOf(record.get(), "reply"), "S2 ERR 超时");
}

// A station without a writable log still answers `record`.
TEST_F(StatusCommandsTest, RecordDoesNotDependOnTheResultsFile) {
    QuietConsole quiet;
    config.logDir.clear();
    finishTask("S2", 1, "done");
    CJsonTree record = okObject(replyAfterAck("S2 record"), "S2");
    ASSERT_TRUE(record);
    EXPECT_EQ(textOf(record.get(), "session"), "S2");
    EXPECT_EQ(textOf(record.get(), "reply"), "S2 OK done");
}

// A reply that carries a secret reaches its own client only, never a record.
TEST_F(StatusCommandsTest, RecordWithholdsASecretReply) {
    QuietConsole quiet;
    start("S2", 1, 1, "5ec7e7c0ffee");
    task.runner.secretReply = 1;
    tick();
    EXPECT_EQ(reply(), "S2 OK 5ec7e7c0ffee");
    std::string record = replyAfterAck("S2 record");
    EXPECT_EQ(textOf(okObject(record, "S2").get(), "reply"), "<secret withheld>") << record;
    EXPECT_EQ(record.find("5ec7e7c0ffee"), std::string::npos) << record;
}

// The table holds the last kTaskRecordSessions sessions; a new one takes
// the place of the session whose record is the oldest.
TEST_F(StatusCommandsTest, TheSessionWithTheOldestRecordMakesRoom) {
    QuietConsole quiet;
    const int sessions = static_cast<int>(kTaskRecordSessions);
    for (int i = 0; i < sessions; ++i) finishTask(std::string("S").append(std::to_string(i)).c_str(), 1, "done");
    finishTask("S0", 1, "again");  // S1 now holds the oldest record
    finishTask("SNEW", 1, "new");

    EXPECT_EQ(replyAfterAck("S1 record"), "S1 ERR 会话 S1 没有已结束的任务");
    EXPECT_EQ(textOf(okObject(replyAfterAck("S0 record"), "S0").get(), "reply"), "S0 OK again");
    EXPECT_EQ(textOf(okObject(replyAfterAck("SNEW record"), "SNEW").get(), "reply"), "SNEW OK new");
    for (int i = 2; i < sessions; ++i) {
        std::string session = std::string("S").append(std::to_string(i));
        EXPECT_TRUE(okObject(replyAfterAck(session + " record"), session)) << session;
    }
}

// A record that would not fit one reply datagram is refused whole, never cut.
TEST_F(StatusCommandsTest, ARecordTooLongForADatagramIsRefused) {
    std::string line = "{\"reply\":\"" + std::string(kTaskRecordLineBytes - 16, 'x') + "\"}\n";
    rememberTaskRecord(&server->taskRecords, "S2", line);
    EXPECT_EQ(replyAfterAck("S2 record"), "S2 ERR 会话 S2 的任务记录超出一个数据报");
}

TEST_F(StatusCommandsTest, StatusWhenIdle) {
    std::string expected = std::string("S1 OK {\"version\":\"") + getAppVersion() +
                           "\",\"busy\":false,\"task\":\"\",\"session\":\"\",\"start_ms\":0,\"progress\":\"\","
                           "\"target\":\"\",\"target_state\":\"\",\"device_sn\":\"\",\"board_sn\":\"\","
                           "\"generator_open\":false,\"analyzer_open\":false,\"config_state\":\"ok\"}";
    EXPECT_EQ(replyAfterAck("S1 status"), expected);
}

// While a task runs, any session may ask; the task, its progress deposit
// and its final reply go on as if nobody had asked.
TEST_F(StatusCommandsTest, StatusWhileATaskRunsLeavesTheTaskAlone) {
    QuietConsole quiet;
    addTarget();
    std::snprintf(g_devicesn, sizeof g_devicesn, "DSN\"1\\");
    std::snprintf(g_boardsn, sizeof g_boardsn, "BSN\n2");
    start("S2", 4, 1, "-48 21", "第 1 步");
    tick();

    std::string text = replyAfterAck("S5 status");
    CJsonTree status = okObject(text, "S5");
    ASSERT_TRUE(status) << text;
    EXPECT_TRUE(flagOf(status.get(), "busy"));
    EXPECT_EQ(textOf(status.get(), "task"), "ticked");
    EXPECT_EQ(textOf(status.get(), "session"), "S2");
    EXPECT_EQ(numberOf(status.get(), "start_ms"), static_cast<double>(task.runner.startMs));
    EXPECT_EQ(textOf(status.get(), "progress"), "第 1 步");
    EXPECT_EQ(textOf(status.get(), "target"), "127.0.0.2");
    EXPECT_EQ(textOf(status.get(), "target_state"), "UCS_AS_NEW_DEV");
    EXPECT_EQ(textOf(status.get(), "device_sn"), "DSN\"1\\");
    EXPECT_EQ(textOf(status.get(), "board_sn"), "BSN\n2");
    EXPECT_EQ(server->curRunner, &task.runner);

    // The deposit is still there for the task's own poll, and the progress
    // stays in the status once the poll has fetched it.
    request("S2 ?");
    EXPECT_EQ(reply(), "S2 WIP 第 1 步");
    EXPECT_EQ(textOf(okObject(replyAfterAck("S2 status"), "S2").get(), "progress"), "第 1 步");

    tick();
    tick();
    EXPECT_EQ(replies(), Replies{});
    tick();
    EXPECT_EQ(replies(), Replies{"S2 OK -48 21"});
    EXPECT_EQ(server->curRunner, nullptr);
    EXPECT_FALSE(flagOf(okObject(replyAfterAck("S5 status"), "S5").get(), "busy"));
}

TEST_F(StatusCommandsTest, StatusNamesTheTargetStateAndHowTheSettingsWereLoaded) {
    struct Case {
        int32_t targetState;
        uint32_t configState;
        const char* targetName;
        const char* configName;
    };
    const Case cases[] = {
        {UCS_INIT, CONFIG_AS_BUILT, "UCS_INIT", "ok"},
        {UCS_IDENTING, CONFIG_RELOADED, "UCS_IDENTING", "ok"},
        {UCS_AUTH_FAIL, CONFIG_RELOAD_FAILED, "UCS_AUTH_FAIL", "failed"},
        {UCS_AS_OLD_DEV, CONFIG_DEFAULTS, "UCS_AS_OLD_DEV", "defaults"},
    };
    for (const Case& c : cases) {
        addTarget(c.targetState);
        server->configState = c.configState;
        CJsonTree status = okObject(replyAfterAck("S1 status"), "S1");
        ASSERT_TRUE(status) << c.targetName;
        EXPECT_EQ(textOf(status.get(), "target_state"), c.targetName);
        EXPECT_EQ(textOf(status.get(), "config_state"), c.configName);
        EXPECT_FALSE(flagOf(status.get(), "busy"));
    }
}

}  // namespace
