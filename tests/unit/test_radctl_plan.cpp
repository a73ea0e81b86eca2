// Test plans: what a plan file may hold, the faults refused with their JSON
// path before anything is sent, and a step's values against its limits.

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "RadctlPlan.h"
#include "RadctlPlanRun.h"
#include "runner/TaskRecord.h"

using namespace radctl;

namespace {

// A plan with one step whose members are `step` (inside the braces).
std::string planWithStep(std::string_view step, std::string_view variables = R"({"freq": "5180"})") {
    // For example, a step text of "name": "a" yields {"name": "eol", "variables": {"freq":
    // "5180"}, "steps": [{"name": "a"}]}. A case that changes the variables passes its own object
    // instead.
    return std::string(R"({"name": "eol", "variables": )") + std::string(variables) + R"(, "steps": [{)" +
           std::string(step) + "}]}";
}

TEST(RadctlPlan, ReadsAWholePlanWithDefaultsAndSettings) {
    // Variables may be text or numbers. {dut} and {freq} are replaced before the command is split
    // into words, and the doubled space in measure  rssiA yields no empty word.
    std::string text = R"({"name": "eol", "variables": {"dut": "127.0.0.2", "freq": 5180},
        "steps": [{"name": "add", "command": "add {dut}"},
                  {"name": "rssiA", "command": "measure  rssiA {freq}", "limits": {"R": [-8, 8], "SNR": [20, null]},
                   "retries": 2, "timeout_s": 60, "stop_on_fail": false}]})";
    // A --set value overrides the plan's variable, so the rssiA step reads 5200, not 5180.
    std::vector<std::string_view> settings{"freq=5200"};
    std::string error;
    std::optional<Plan> plan = parsePlan(text, settings, error);
    ASSERT_TRUE(plan) << error;
    EXPECT_EQ(plan->name, "eol");
    ASSERT_EQ(plan->steps.size(), 2u);
    EXPECT_EQ(plan->steps[0].words, (std::vector<std::string>{"add", "127.0.0.2"}));
    // A step without these members gets stopOnFail true, no retries and the default timeout.
    EXPECT_TRUE(plan->steps[0].stopOnFail);
    EXPECT_EQ(plan->steps[0].retries, 0);
    EXPECT_EQ(plan->steps[0].timeoutS, kPlanStepTimeoutDefaultS);
    const PlanStep& rssi = plan->steps[1];
    EXPECT_EQ(rssi.words, (std::vector<std::string>{"measure", "rssiA", "5200"}));
    EXPECT_EQ(rssi.retries, 2);
    EXPECT_EQ(rssi.timeoutS, 60);
    EXPECT_FALSE(rssi.stopOnFail);
    ASSERT_EQ(rssi.limits.size(), 2u);
    EXPECT_EQ(formatRange(rssi.limits[0]), "[-8, 8]");
    // A null bound is an open end and prints as -.
    EXPECT_EQ(formatRange(rssi.limits[1]), "[20, -]");
}

// Each error is the JSON path of the fault, a colon, then the reason. The path is (top) for the
// whole text, with dotted member names and [n] indexes below it; for example, steps[0].limits.R[1]
// is the second bound of R in the first step. Faults in --set name the setting instead. JSON
// syntax errors give the line of the fault, counted from 1.
TEST(RadctlPlan, RefusesABadPlanWithThePathAtFault) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string_view> settings;
        std::string error;
    } cases[] = {
        {"not JSON", "{\"name\": \n\"eol\",", {}, "(top): not valid JSON at line 2"},
        {"trailing text", R"({"name": "eol", "steps": []} x)", {}, "(top): not valid JSON at line 1"},
        {"top not an object", "[]", {}, "(top): must be an object"},
        {"unknown top member", R"({"name": "eol", "step": []})", {}, "step: unknown member"},
        {"no name", R"({"steps": []})", {}, "name: missing"},
        {"no steps", R"({"name": "eol"})", {}, "steps: missing"},
        {"empty steps", R"({"name": "eol", "steps": []})", {}, "steps: must be a list of steps"},
        {"variable not a text", planWithStep(R"("name": "a", "command": "version")", R"({"freq": [1]})"), {},
         "variables.freq: must be a text or a number"},
        {"repeated variable", planWithStep(R"("name": "a", "command": "version")", R"({"f": "1", "f": "2"})"), {},
         "variables.f: given twice"},
        {"unknown step member", planWithStep(R"("name": "a", "command": "version", "retry": 1)"), {},
         "steps[0].retry: unknown member"},
        {"step without command", planWithStep(R"("name": "a")"), {}, "steps[0].command: missing"},
        {"unknown variable", planWithStep(R"("name": "a", "command": "measure rssiA {fre}")"), {},
         "steps[0].command: unknown variable 'fre'"},
        {"unclosed variable", planWithStep(R"("name": "a", "command": "measure rssiA {freq")"), {},
         "steps[0].command: a { without its }"},
        {"unknown command", planWithStep(R"("name": "a", "command": "measure rssiC {freq}")"), {},
         "steps[0].command: 'measure rssiC 5180' is no engine command (radctl help lists them)"},
        {"limit never reported", planWithStep(R"("name": "a", "command": "measure rssiA 1", "limits": {"level_dbm": [1, 2]})"),
         {}, "steps[0].limits.level_dbm: 'measure rssiA' never reports it; it reports R, SNR"},
        {"limit on a command without values", planWithStep(R"("name": "a", "command": "prepare", "limits": {"R": [1, 2]})"),
         {}, "steps[0].limits.R: 'prepare' reports no values"},
        {"limit not a pair", planWithStep(R"("name": "a", "command": "measure rssiA 1", "limits": {"R": [1]})"), {},
         "steps[0].limits.R: must be [low, high], null for an open end"},
        {"limit bound not a number", planWithStep(R"("name": "a", "command": "measure rssiA 1", "limits": {"R": [1, "2"]})"),
         {}, "steps[0].limits.R[1]: must be a number or null"},
        {"limit upside down", planWithStep(R"("name": "a", "command": "measure rssiA 1", "limits": {"R": [8, -8]})"), {},
         "steps[0].limits.R: low end 8 above high end -8"},
        {"limit open at both ends", planWithStep(R"("name": "a", "command": "measure rssiA 1", "limits": {"R": [null, null]})"),
         {}, "steps[0].limits.R: both ends open: no limit at all"},
        {"retries negative", planWithStep(R"("name": "a", "command": "version", "retries": -1)"), {},
         "steps[0].retries: must be a whole number from 0 to 100"},
        {"retries fraction", planWithStep(R"("name": "a", "command": "version", "retries": 1.5)"), {},
         "steps[0].retries: must be a whole number from 0 to 100"},
        {"timeout zero", planWithStep(R"("name": "a", "command": "version", "timeout_s": 0)"), {},
         "steps[0].timeout_s: must be a number of seconds above 0, at most 86400"},
        {"stop_on_fail not a flag", planWithStep(R"("name": "a", "command": "version", "stop_on_fail": 1)"), {},
         "steps[0].stop_on_fail: must be true or false"},
        {"setting of no variable", planWithStep(R"("name": "a", "command": "version")"), {"frq=1"},
         "--set frq=1: the plan has no variable 'frq'"},
        {"setting without value", planWithStep(R"("name": "a", "command": "version")"), {"freq"},
         "--set freq: must be name=value"},
        {"repeated step name",
         R"({"name": "eol", "steps": [{"name": "a", "command": "version"}, {"name": "a", "command": "prepare"}]})", {},
         "steps[1].name: 'a' names an earlier step too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each refusal must return no plan and exactly the message given. The cases cover
        // duplicate keys in the JSON text, unknown variables and members, limits on values the
        // command never reports, and the ranges for retries (0 to 100) and timeout_s (above 0, at
        // most 86400).
        EXPECT_FALSE(parsePlan(c.text, c.settings, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(RadctlPlan, TheShippedPlanIsFitToRun) {
    // Reads the plan file shipped in the source tree byte for byte and runs it through the same
    // parse with no settings.
    std::ifstream in(RADADO_SOURCE_DIR "/cfg/plans/eol.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    std::optional<Plan> plan = parsePlan(text, {}, error);
    ASSERT_TRUE(plan) << error;
    EXPECT_EQ(plan->name, "eol");
}

// Lets unique_ptr free a parsed cJSON tree with cJSON_Delete. A null pointer from a failed parse
// is never handed to it.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A step's verdict from its final reply and the values of its own record;
// another command's record is not taken for the step's.
TEST(RadctlPlan, JudgesAStepByItsRecordAgainstItsLimits) {
    // Two limits: R from -8 to 8 inclusive, and SNR at least 20 with no upper end.
    PlanStep step;
    step.words = {"measure", "rssiA", "5180"};
    step.limits = {{"R", -8.0, 8.0}, {"SNR", 20.0, std::nullopt}};
    struct Case {
        const char* name;
        const char* record;
        bool finalOk;
        Verdict verdict;
        std::string reason;
    } cases[] = {
        {"within", R"({"command":"measure rssiA 5180","reply":"S1 OK -3 42","result":1,"values":{"R":-3,"SNR":42}})", true,
         Verdict::Pass, ""},
        {"on the ends", R"({"command":"measure rssiA 5180","reply":"S1 OK -3 42","result":1,"values":{"R":8,"SNR":20}})",
         true, Verdict::Pass, ""},
        {"below an open-ended limit",
         R"({"command":"measure rssiA 5180","reply":"S1 OK -3 42","result":1,"values":{"R":-3,"SNR":19}})", true,
         Verdict::Fail, "SNR=19 outside [20, -]"},
        {"both out", R"({"command":"measure rssiA 5180","reply":"S1 OK -3 42","result":1,"values":{"R":9,"SNR":1}})",
         true, Verdict::Fail, "R=9 outside [-8, 8]; SNR=1 outside [20, -]"},
        {"another command's record",
         R"({"command":"measure rssiA 5200","reply":"S1 OK -3 42","result":1,"values":{"R":-3,"SNR":42}})", true,
         Verdict::Fail, "no R in the record; no SNR in the record"},
        {"refused", R"({"command":"measure rssiA 5180","reply":"S1 OK -3 42","result":-16,"values":{}})", false,
         Verdict::Fail, "the engine answered S1 OK -3 42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepOutcome outcome;
        outcome.step = &step;
        outcome.reply = "S1 OK -3 42";
        Json record(cJSON_Parse(c.record));
        // takeRecord takes values only from a record whose command is the step's expanded command,
        // here measure rssiA 5180. The 5200 record therefore leaves both values absent. judgeStep
        // then checks each limit, with both ends inclusive, and joins every breach with "; ". A
        // false finalOk fails the step with a reason naming the reply.
        takeRecord(record.get(), "measure rssiA 5180", outcome.reply, outcome);
        judgeStep(outcome, c.finalOk);
        EXPECT_EQ(outcome.verdict, c.verdict);
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

TEST(RadctlPlan, APassRecordIsOneJsonLine) {
    PlanStep step;
    step.name = "rssiA";
    step.words = {"measure", "rssiA", "5180"};
    step.limits = {{"SNR", 20.0, std::nullopt}};
    PassRecord pass;
    pass.plan = "eol";
    pass.planSha256 = sha256Hex("abc");
    pass.verdict = Verdict::Fail;
    StepOutcome outcome;
    outcome.step = &step;
    outcome.verdict = Verdict::Fail;
    outcome.reply = "S1 OK -3 12";
    outcome.result = 1;
    outcome.values = {{"R", -3}, {"SNR", 12}};
    outcome.reason = "SNR=12 outside [20, -]";
    pass.steps.push_back(outcome);
    // formatPassRecord writes one JSON object whose only newline is at its end, so the log stays
    // one pass per line.
    std::string line = formatPassRecord(pass);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // This is the SHA-256 digest of "abc" in lowercase hex.
    EXPECT_EQ(pass.planSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Json record(cJSON_Parse(line.c_str()));
    ASSERT_TRUE(record);
    // failed_step comes from the name of the failing step, and command from its words joined with
    // spaces.
    EXPECT_STREQ(cJSON_GetObjectItem(record.get(), "failed_step")->valuestring, "rssiA");
    const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(record.get(), "steps"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "command")->valuestring, "measure rssiA 5180");
    const cJSON* snr = cJSON_GetObjectItem(cJSON_GetObjectItem(first, "limits"), "SNR");
    EXPECT_EQ(cJSON_GetArrayItem(snr, 0)->valuedouble, 20);
    // An open limit end is written as JSON null, the same form the plan file uses.
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetArrayItem(snr, 1)));
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(first, "values"), "SNR")->valuedouble, 12);
}

}  // namespace
