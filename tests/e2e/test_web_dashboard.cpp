// radado-web in a real browser: headless Chromium loads the page served over
// the logs of a short line pass on the virtual station, while a calibration
// runs, and reads back what the page shows (its ?check report).

#include <cjson/cJSON.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "e2e/StationLineTest.h"

namespace {

using namespace std::chrono_literals;

// The test skips rather than fails when this path is not executable.
constexpr const char* kChromium = "/usr/bin/chromium";
// radado-web is told to listen here, and every page load in this file uses the same address, so
// both tests share one fixed port.
constexpr const char* kWebAddress = "127.0.0.1:18062";

// Lets Json own a parsed cJSON tree and free it with cJSON_Delete when it goes out of scope.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// &amp; is undone last, so an escaped entity stays escaped: "&amp;lt;" ends as "&lt;", not "<".
// After each replacement the search resumes one past the spot, so the inserted text is not
// rescanned from its start.
std::string unescapeHtml(std::string text) {
    for (auto [entity, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string_view(entity).size(), plain);
    }
    return text;
}

// Two device passes of a plan whose rssiA step limits R, one failed there.
std::string dutLines() {
    std::string lines;
    // D1 passes with failed_step as a bare JSON null; D2 fails with the quoted step name. Each
    // record ends in a newline, so the page should count two dut rows.
    for (auto [device, verdict, failed] : {std::tuple{"D1", "PASS", "null"}, {"D2", "FAIL", "\"rssiA\""}}) {
        lines += std::string("{\"plan\":\"eol\",\"plan_sha256\":\"00\",\"station\":\"s1\",\"start_ms\":1768210860000,"
                             "\"end_ms\":1768210890000,\"device_sn\":\"") +
                 device + "\",\"board_sn\":\"\",\"verdict\":\"" + verdict + "\",\"failed_step\":" + failed +
                 ",\"steps\":[{\"name\":\"rssiA\",\"command\":\"measure rssiA 5180\",\"reply\":\"\",\"result\":1,"
                 "\"values\":{},\"limits\":{\"R\":[-8,8]},\"verdict\":\"" +
                 verdict + "\"}]}\n";
    }
    return lines;
}

std::size_t lineCount(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    // Blank lines, such as one after a trailing newline, are not counted; the result is compared
    // with the page's taskRows.
    for (std::string line; std::getline(in, line);) count += line.empty() ? 0 : 1;
    return count;
}

class WebDashboardLineTest : public StationLineTest {
protected:
    // Chromium's own flags: no sandbox as root, a profile of the test's own.
    std::vector<std::string> browser(const std::vector<std::string>& extra) {
        // --virtual-time-budget lets the page's scripts run 2500 ms of virtual time before the DOM
        // is dumped or the screenshot is taken; the profile lives under the test's directory.
        std::vector<std::string> args{kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                      "--user-data-dir=" + (dir / "chromium").string(), "--window-size=1366,768",
                                      "--virtual-time-budget=2500"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The page's ?check report, as the browser left it.
    Json pageReport() {
        // --dump-dom prints the DOM as scripts left it to standard output; the ?check query makes
        // the page write its report into a pre element.
        Process chromium(browser({"--dump-dom", std::string("http://") + kWebAddress + "/?check"}));
        EXPECT_TRUE(chromium.wait(60s)) << "the browser did not end";
        std::string dom = chromium.output();
        std::size_t start = dom.find("<pre id=\"check\">");
        // When start is npos, find from npos also yields npos, so a missing opening tag is caught
        // by the same test.
        std::size_t end = dom.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "no check report in the page: " << dom.substr(0, 2000);
            return nullptr;
        }
        // Skips the opening tag. The serializer escapes the report's text, so it is unescaped
        // before parsing.
        start += std::string_view("<pre id=\"check\">").size();
        std::string report = unescapeHtml(dom.substr(start, end - start));
        Json json(cJSON_Parse(report.c_str()));
        EXPECT_TRUE(json) << report;
        return json;
    }
};

// -1 when the field is missing or not a number, so it never equals a real count such as 0 or 2.
int number(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

std::string text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

TEST_F(WebDashboardLineTest, PageShowsTheRecordsChartsAndTheRunningTask) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (./run installs it)";
    startStation();
    // rfind(prefix, 0) == 0 is a prefix test. These two measurements give results.jsonl rows the
    // page must count.
    EXPECT_EQ(answer("rssiA measure rssiA 5180").rfind("rssiA OK ", 0), 0u);
    EXPECT_EQ(answer("rssiB measure rssiA 5180").rfind("rssiB OK ", 0), 0u);
    std::ofstream(dir / "logs" / "duts.jsonl") << dutLines();

    Process web({RADADO_WEB_BIN, "--config", station.configPath(), "--listen", kWebAddress});
    // Polls up to 100 times at 20 ms, about two seconds of real time, for radado-web's startup
    // line.
    for (int i = 0; i < 100 && web.output().find("the station's page is at") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(web.output().find("the station's page is at"), std::string::npos) << web.output();

    // The sensitivity search runs for seconds: the page is loaded meanwhile.
    ui.sendTo(kEnginePort, "senseA measure senseA 5180");
    // The ACK comes before the search ends, so the page loaded next sees the engine busy with this
    // task.
    ASSERT_EQ(ui.receive(5s).value_or(Datagram{}).text, "senseA ACK");
    Json report = pageReport();
    ASSERT_TRUE(report);
    const cJSON* errors = cJSON_GetObjectItemCaseSensitive(report.get(), "errors");
    EXPECT_EQ(cJSON_GetArraySize(errors), 0) << cJSON_PrintUnformatted(report.get());
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(report.get(), "charts")));
    EXPECT_EQ(text(report.get(), "state"), "busy");
    EXPECT_EQ(text(report.get(), "task").rfind("measure sens", 0), 0u) << text(report.get(), "task");
    // The page's task rows must match the non-blank lines in results.jsonl at the time of the
    // check.
    EXPECT_EQ(number(report.get(), "taskRows"), static_cast<int>(lineCount(dir / "logs" / "results.jsonl")));
    EXPECT_EQ(number(report.get(), "dutRows"), 2);
    const cJSON* painted = cJSON_GetObjectItemCaseSensitive(report.get(), "painted");
    int histograms = 0;
    const cJSON* canvas = nullptr;
    // Each member of painted is keyed by canvas id; a value of 0 means the canvas stayed blank.
    // Ids starting with hist- count as histograms.
    cJSON_ArrayForEach(canvas, painted) {
        EXPECT_GT(canvas->valueint, 0) << "canvas " << canvas->string << " is blank";
        histograms += std::string_view(canvas->string).starts_with("hist-") ? 1 : 0;
    }
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(painted, "yield-chart"), nullptr);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(painted, "pareto-chart"), nullptr);
    EXPECT_GE(histograms, 2) << "R and SNR of measure rssiA at 5180";

    // Once it has ended, a picture of the page for review.
    std::optional<Datagram> result = ui.receive(60s);
    // The screenshot waits for the calibration's final reply.
    ASSERT_TRUE(result);
    // Removing an older picture first means the exists check below proves this run wrote one.
    std::filesystem::remove(RADADO_BUILD_DIR "/radado-web.png");
    Process shot(browser({"--screenshot=" RADADO_BUILD_DIR "/radado-web.png", std::string("http://") + kWebAddress + "/"}));
    EXPECT_TRUE(shot.wait(60s));
    EXPECT_TRUE(std::filesystem::exists(RADADO_BUILD_DIR "/radado-web.png")) << shot.output();
}

TEST_F(WebDashboardLineTest, PageSaysSoWhenTheEngineIsDown) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (./run installs it)";
    std::filesystem::create_directories(dir / "logs");
    // The configuration holds only a log directory and no engine is started, so the page must
    // report the engine as not answering while still showing no errors.
    std::ofstream(dir / "fab.cfg") << "{\"logDir\": \"logs\"}";
    Process web({RADADO_WEB_BIN, "--config", (dir / "fab.cfg").string(), "--listen", kWebAddress});
    for (int i = 0; i < 100 && web.output().find("the station's page is at") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    Json report = pageReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(text(report.get(), "state"), "engine not answering");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(report.get(), "errors")), 0);
}

}  // namespace
