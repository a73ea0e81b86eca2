// `radctl plan run` on the virtual station, and against a scripted engine
// where the engine itself is at fault.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/Process.h"
#include "e2e/StationLineTest.h"
#include "e2e/UdpEndpoint.h"

using namespace std::chrono_literals;

namespace {

// Drives `radctl plan run` end to end and checks the one JSON record each pass leaves. The
// StationLineTest tests start the virtual station and write or pick a plan, then run radctl as a
// child process and parse its duts.jsonl record with cJSON. They compare the overall verdict, the
// failed step and the per-step verdicts. The two RadctlPlan tests need no station: a
// ScriptedEngine on a UDP socket stands in for the engine, so the test can see exactly which
// datagrams radctl sent before it gave up. Json owns each parsed tree and frees it with
// cJSON_Delete when it leaves scope.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A missing name or a non-string item gives "<not a string>", and a JSON null gives "<null>". A
// wrong field then fails a comparison with a readable value instead of dereferencing a null
// pointer.
std::string text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "<null>" : "<not a string>";
}

// The device's RSSI reads 12 dB off: out of the plan's limits, though the
// calibration itself succeeds.
constexpr const char* kRssiOff = ":rssi_offset=12";

// The third step has limits: R must lie in [-8, 8], and SNR has a floor of 20 with no ceiling
// (null). With kRssiOff the device reports R=-12, so rssiA fails and "port" runs only under
// --continue.
constexpr const char* kShortPlan = R"({"name": "short", "variables": {"freq": "5180"}, "steps": [
    {"name": "add", "command": "add 127.0.0.2", "timeout_s": 30},
    {"name": "prepare", "command": "prepare", "timeout_s": 60},
    {"name": "rssiA", "command": "measure rssiA {freq}", "limits": {"R": [-8, 8], "SNR": [20, null]}, "timeout_s": 120},
    {"name": "port", "command": "test port", "timeout_s": 60}]})";

class RadctlPlanLineTest : public StationLineTest {
protected:
    // The extra arguments follow --out, for example {"--continue"} or {"--set",
    // "calibration=..."}. The Process is returned already running, and each caller waits on it.
    Process runPlan(const std::string& plan, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{RADADO_RADCTL_BIN, "plan", "run", plan, "--out", (dir / "duts.jsonl").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Process(argv);
    }

    // Each call overwrites the same plan.json. The temporary ofstream is closed at the end of the
    // statement, so the file is complete before radctl is started with its path.
    std::string writePlan(const std::string& body) {
        std::string path = (dir / "plan.json").string();
        std::ofstream(path) << body;
        return path;
    }

    // The only pass record in duts.jsonl.
    Json passRecord() {
        std::string lines = readFile(dir / "duts.jsonl");
        // Counting newlines checks that exactly one record was written. A parse failure gives a
        // null Json, which every caller stops on with ASSERT_TRUE.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        return Json(cJSON_Parse(lines.c_str()));
    }

    // The verdicts keep step order, for example {"add PASS", "prepare PASS", "rssiA FAIL"}. A
    // record without a steps array yields an empty vector, because cJSON_ArrayForEach over null
    // runs no iteration.
    std::vector<std::string> stepVerdicts(const cJSON* record) {
        std::vector<std::string> verdicts;
        const cJSON* step = nullptr;
        cJSON_ArrayForEach(step, cJSON_GetObjectItemCaseSensitive(record, "steps")) {
            verdicts.push_back(text(step, "name") + " " + text(step, "verdict"));
        }
        return verdicts;
    }
};

// The shipped eol plan gets its calibration file through --set. For a good device, radctl exits 0,
// failed_step is JSON null, and plan_sha256 has 64 characters, the length of a hex SHA-256 digest.
TEST_F(RadctlPlanLineTest, TheShippedPlanPassesAGoodDevice) {
    startStation();
    Process radctl = runPlan(RADADO_SOURCE_DIR "/cfg/plans/eol.json",
                             {"--set", "calibration=" RADADO_SOURCE_DIR "/cfg/rssi_cal.bin"});
    EXPECT_EQ(radctl.wait(300s), 0) << radctl.output() << radctl.errors();
    Json record = passRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(text(record.get(), "verdict"), "PASS");
    EXPECT_EQ(text(record.get(), "failed_step"), "<null>");
    EXPECT_EQ(text(record.get(), "plan"), "eol");
    EXPECT_EQ(text(record.get(), "plan_sha256").size(), 64u);
    EXPECT_EQ(text(record.get(), "board_sn"), "VR-BRD-0001");
    EXPECT_EQ(stepVerdicts(record.get()).size(), 12u);
    EXPECT_NE(radctl.output().find("plan eol: the device PASS"), std::string::npos) << radctl.output();
}

// Both runs use the same plan file and station, so the only difference between them is --continue.
// A failed device makes radctl exit 1 in either case.
TEST_F(RadctlPlanLineTest, ADeviceOutOfLimitsFailsAtItsStepOrRunsOnWithContinue) {
    startStation(kRssiOff);
    std::string plan = writePlan(kShortPlan);
    {
        SCOPED_TRACE("stops at the failed step");
        Process radctl = runPlan(plan);
        EXPECT_EQ(radctl.wait(300s), 1) << radctl.output() << radctl.errors();
        Json record = passRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(text(record.get(), "verdict"), "FAIL");
        EXPECT_EQ(text(record.get(), "failed_step"), "rssiA") << radctl.output();
        EXPECT_EQ(stepVerdicts(record.get()), (std::vector<std::string>{"add PASS", "prepare PASS", "rssiA FAIL"}));
        // Index 2 is the third step, rssiA, whose reason and values show the measured R against
        // its limits.
        const cJSON* rssi = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(record.get(), "steps"), 2);
        EXPECT_EQ(text(rssi, "reason"), "R=-12 outside [-8, 8]");
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(rssi, "values"), "R")->valuedouble,
                  -12);
    }
    // The file is removed between the runs so that passRecord reads only the second run's record.
    std::filesystem::remove(dir / "duts.jsonl");
    {
        SCOPED_TRACE("--continue");
        Process radctl = runPlan(plan, {"--continue"});
        EXPECT_EQ(radctl.wait(300s), 1) << radctl.output() << radctl.errors();
        Json record = passRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(text(record.get(), "failed_step"), "rssiA");
        // With --continue, "port" still runs and passes, but failed_step keeps the first failure
        // and the exit status stays 1.
        EXPECT_EQ(stepVerdicts(record.get()), (std::vector<std::string>{"add PASS", "prepare PASS", "rssiA FAIL", "port PASS"}));
    }
}

// Ctrl-C during a step: its task is interrupted, the pass is recorded as
// ERROR at that step, radctl ends with 130 and the engine is free again.
TEST_F(RadctlPlanLineTest, CtrlCStopsThePassAtItsRunningStepAndRecordsIt) {
    startStation();
    Process radctl = runPlan(writePlan(kShortPlan));
    // The test waits for the step line before signalling, so SIGINT lands while rssiA runs rather
    // than before the plan starts or after it ends. The exit status 130 is 128 plus SIGINT's
    // number, 2.
    ASSERT_TRUE(radctl.outputShows("step 3/4 rssiA: ", 0, 60s)) << radctl.output() << radctl.errors();
    radctl.signal(SIGINT);
    EXPECT_EQ(radctl.wait(30s), 130) << radctl.output() << radctl.errors();
    Json record = passRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(text(record.get(), "verdict"), "ERROR");
    EXPECT_EQ(text(record.get(), "failed_step"), "rssiA");
    EXPECT_EQ(stepVerdicts(record.get()), (std::vector<std::string>{"add PASS", "prepare PASS", "rssiA ERROR"}));
    const cJSON* rssi = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(record.get(), "steps"), 2);
    EXPECT_EQ(text(rssi, "reason"), "stopped by the operator");
    EXPECT_NE(radctl.output().find("plan short: the device ERROR at step rssiA"), std::string::npos) << radctl.output();
    // A fresh session asks for the engine's status to show that the interrupted task no longer
    // holds the engine.
    EXPECT_NE(answer("P9 status").find("\"busy\":false"), std::string::npos);
}

// Two passes of one device into the station's duts.jsonl, the first out of
// the limits, the second with none on the RSSI: `radctl duts` counts the
// device once, by its failed first pass.
TEST_F(RadctlPlanLineTest, DutsShowsThePassesOfTheStationWithFirstPassYieldAndPareto) {
    // Without --out, records go to logs/duts.jsonl named by the station config. The strict plan
    // fails (exit 1) and the lenient one passes (exit 0).
    startStation(kRssiOff);
    std::string config = station.configPath();
    std::string strict = writePlan(kShortPlan);
    std::string lenient = (dir / "lenient.json").string();
    std::string body = kShortPlan;
    // Removes the 45-character limits clause from the rssiA step, so the same device passes.
    body.replace(body.find(R"(, "limits": {"R": [-8, 8], "SNR": [20, null]})"), 45, "");
    std::ofstream(lenient) << body;
    for (const auto& [plan, status] : {std::pair{strict, 1}, std::pair{lenient, 0}}) {
        Process radctl({RADADO_RADCTL_BIN, "plan", "run", plan, "--config", config});
        ASSERT_EQ(radctl.wait(300s), status) << radctl.output() << radctl.errors();
    }
    // Appends an unterminated fragment. `radctl duts` must skip it with a note on stderr and still
    // exit 0.
    std::ofstream(dir / "logs" / "duts.jsonl", std::ios::app) << "{\"torn";

    Process all({RADADO_RADCTL_BIN, "duts", "--config", config});
    ASSERT_EQ(all.wait(10s), 0) << all.errors();
    std::string out = all.output();
    EXPECT_EQ(all.errors(), "radctl: 1 line skipped in " + (dir / "logs" / "duts.jsonl").string() +
                                ": not a device pass record\n");
    // Using rfind with position 0 checks that the output starts with the header.
    EXPECT_EQ(out.rfind("TIME                 PLAN   DEVICE SN  BOARD SN     VERDICT  FAILED STEP  DURATION\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("  short             VR-BRD-0001  FAIL     rssiA        "), std::string::npos) << out;
    EXPECT_NE(out.find("  short             VR-BRD-0001  PASS     -            "), std::string::npos) << out;
    // The device's first pass failed, so 0 of 1 device passed on the first pass, even though 2
    // passes are listed.
    EXPECT_NE(out.find("\nfirst-pass yield 0.0%: 0 of 1 device passed on the first pass shown (2 passes)\n"),
              std::string::npos)
        << out;
    // The failed-step table ranks failures by step: the one failure is rssiA, giving a 100% share
    // and 100% cumulative.
    EXPECT_NE(out.find("\nFAILED STEP  COUNT  SHARE   CUMULATIVE\nrssiA        1      100.0%  100.0%\n"),
              std::string::npos)
        << out;

    // --last 1 keeps only the later, passing pass, so the yield shown becomes 1 of 1.
    Process last({RADADO_RADCTL_BIN, "duts", "--config", config, "--last", "1"});
    ASSERT_EQ(last.wait(10s), 0) << last.errors();
    EXPECT_NE(last.output().find("first-pass yield 100.0%: 1 of 1 device passed on the first pass shown (1 pass)"),
              std::string::npos)
        << last.output();

    // A --since date after every record leaves nothing to show, which is still exit 0.
    Process later({RADADO_RADCTL_BIN, "duts", "--config", config, "--since", "2999-01-01"});
    ASSERT_EQ(later.wait(10s), 0) << later.errors();
    EXPECT_NE(later.output().find("no device passes in "), std::string::npos) << later.output();

    // An unparsable --since value is a usage error, exit 2.
    Process bad({RADADO_RADCTL_BIN, "duts", "--config", config, "--since", "yesterday"});
    EXPECT_EQ(bad.wait(10s), 2);
    EXPECT_NE(bad.errors().find("--since needs a date"), std::string::npos) << bad.errors();
}

// Plays the engine: answers `status` as given, records everything else.
struct ScriptedEngine {
    // The socket binds a port, which the tests pass to radctl with --port.
    UdpEndpoint socket;
    std::vector<std::string> received;

    // Runs on the test thread while radctl runs in its own process. It polls in 50 ms slices so
    // the deadline is checked between datagrams, and it records every datagram. Only "S1 status"
    // gets an answer: an ACK, then OK with statusObject.
    void serve(const std::string& statusObject, std::chrono::milliseconds during) {
        auto until = std::chrono::steady_clock::now() + during;
        while (std::chrono::steady_clock::now() < until) {
            std::optional<Datagram> request = socket.receive(50ms);
            if (!request) continue;
            received.push_back(request->text);
            if (request->text == "S1 status") {
                socket.sendTo(request->fromPort, "S1 ACK");
                socket.sendTo(request->fromPort, "S1 OK " + statusObject);
            }
        }
    }
};

// The second step limits level_dbm, which 'measure rssiA' does not report. radctl must refuse the
// plan with exit 2, naming the path in the plan, before sending anything and before creating
// duts.jsonl.
TEST(RadctlPlan, ABadPlanIsRefusedWithItsPathAndNothingSent) {
    auto dir = std::filesystem::temp_directory_path() / ("radado-plan-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string plan = (dir / "bad.json").string();
    std::ofstream(plan) << R"({"name": "bad", "steps": [{"name": "a", "command": "prepare"},
        {"name": "b", "command": "measure rssiA 5180", "limits": {"level_dbm": [1, 2]}}]})";
    ScriptedEngine engine;
    Process radctl({RADADO_RADCTL_BIN, "--port", std::to_string(engine.socket.port()), "plan", "run", plan, "--out",
                    (dir / "duts.jsonl").string()});
    // Serving for 500 ms gives radctl time to send something, so an empty received list shows that
    // nothing was sent.
    engine.serve("{}", 500ms);
    EXPECT_EQ(radctl.wait(5s), 2);
    EXPECT_NE(radctl.errors().find("steps[1].limits.level_dbm: 'measure rssiA' never reports it"), std::string::npos)
        << radctl.errors();
    EXPECT_TRUE(engine.received.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "duts.jsonl"));
    std::filesystem::remove_all(dir);
}

// The status answer says the engine is busy. radctl must stop with exit 2 after its one status
// request and must not write a record.
TEST(RadctlPlan, ABusyEngineEndsThePlanBeforeItsFirstStep) {
    auto dir = std::filesystem::temp_directory_path() / ("radado-plan-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ScriptedEngine engine;
    Process radctl({RADADO_RADCTL_BIN, "--port", std::to_string(engine.socket.port()), "plan", "run",
                    RADADO_SOURCE_DIR "/cfg/plans/eol.json", "--out", (dir / "duts.jsonl").string()});
    engine.serve(R"({"busy":true,"task":"measure rssi","session":"C2"})", 1s);
    EXPECT_EQ(radctl.wait(5s), 2);
    EXPECT_NE(radctl.errors().find("the engine is busy with measure rssi of session C2"), std::string::npos)
        << radctl.errors();
    EXPECT_EQ(engine.received, (std::vector<std::string>{"S1 status"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "duts.jsonl"));
    std::filesystem::remove_all(dir);
}

}  // namespace
