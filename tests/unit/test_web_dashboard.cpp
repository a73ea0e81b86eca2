// radado-web: following the logs, the summary, and the JSON API served in
// process against log files the tests write and a stand-in engine.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTail.h"
#include "StationStore.h"
#include "WebOptions.h"
#include "WebServer.h"
#include "e2e/UdpEndpoint.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one newline-ended results record. i moves start_ms and end_ms by 1000 per step and names
// the board "B<i>". session appears in both the session and reply fields. r goes through
// std::to_string into values.R, so -3 is written as -3.000000.
std::string taskLine(int i, const std::string& session = "rssiA", double r = -3) {
    return "{\"start_ms\":" + std::to_string(1768210860000 + i * 1000) + ",\"end_ms\":" +
           std::to_string(1768210866000 + i * 1000) + ",\"session\":\"" + session +
           "\",\"task\":\"measure rssi\",\"target\":\"127.0.0.2\",\"device_sn\":\"\",\"board_sn\":\"B" +
           std::to_string(i) + "\",\"result\":1,\"reply\":\"" + session + " OK -3 42\",\"values\":{\"R\":" +
           std::to_string(r) + ",\"SNR\":42},\"command\":\"measure rssiA 5180\",\"duration_ms\":6000}\n";
}

// Builds one newline-ended device record whose end_ms is 30000 after startMs. An empty failedStep
// is written as JSON null. The single rssiA step carries limits R [-6,0] and SNR [20,null] and
// repeats the record's verdict.
std::string dutLine(const std::string& device, const std::string& verdict, const std::string& failedStep,
                    int64_t startMs = 1768210860000) {
    return "{\"plan\":\"eol\",\"plan_sha256\":\"00\",\"station\":\"s1\",\"start_ms\":" + std::to_string(startMs) +
           ",\"end_ms\":" + std::to_string(startMs + 30000) + ",\"device_sn\":\"" + device +
           "\",\"board_sn\":\"\",\"verdict\":\"" + verdict + "\",\"failed_step\":" +
           (failedStep.empty() ? std::string("null") : "\"" + failedStep + "\"") +
           ",\"steps\":[{\"name\":\"rssiA\",\"command\":\"measure rssiA 5180\",\"reply\":\"x OK -3 42\",\"result\":1,"
           "\"values\":{\"R\":-3},\"limits\":{\"R\":[-6,0],\"SNR\":[20,null]},\"verdict\":\"" +
           verdict + "\"}]}\n";
}

// Each test gets its own fresh directory under /tmp and removes it afterwards. mkdtemp rewrites
// the XXXXXX in place, so pattern holds the created name. The ASSERT stops the test when creation
// fails.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/radado-web-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the tail or server reads it.
    void append(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::app | std::ios::binary) << text;
    }

    std::string dir_;
};

// ---- following a log ----

using LogTailTest = LogDir;

// One readNewLines call, so only the lines that are complete at that moment are returned.
std::vector<std::string> readAll(LogTail* tail) {
    std::vector<std::string> lines;
    readNewLines(tail, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST_F(LogTailTest, TornLastLineWaitsForItsEndAndMissingFileIsEmpty) {
    LogTail tail;
    tail.path = path("log");
    // A file that does not exist yet yields nothing and is not an error.
    EXPECT_TRUE(readAll(&tail).empty());
    append("log", "one\ntw");
    EXPECT_EQ(readAll(&tail), std::vector<std::string>{"one"});
    EXPECT_TRUE(readAll(&tail).empty());
    // This completes "two", and the empty line after it is not delivered.
    append("log", "o\n\nthree\n");
    EXPECT_EQ(readAll(&tail), (std::vector<std::string>{"two", "three"}));
}

TEST_F(LogTailTest, RotatedFileIsReadToItsEndThenTheNewOneFromItsStart) {
    LogTail tail;
    tail.path = path("log");
    append("log", "a\n");
    EXPECT_EQ(readAll(&tail), std::vector<std::string>{"a"});
    // This line lands in the file that is renamed next, so the tail must finish the old file
    // before switching.
    append("log", "b\n");  // written before the rotation, not yet read
    fs::rename(path("log"), path("log.1"));
    append("log", "c\n");
    EXPECT_EQ(readAll(&tail), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(tail.restarts, 1u);
}

TEST_F(LogTailTest, TruncatedFileIsReadAgainFromItsStart) {
    LogTail tail;
    tail.path = path("log");
    append("log", "first record\n");
    EXPECT_EQ(readAll(&tail).size(), 1u);
    // Shrinking the file below the offset already read makes the tail start over from byte 0.
    fs::resize_file(path("log"), 0);
    append("log", "x\n");
    EXPECT_EQ(readAll(&tail), std::vector<std::string>{"x"});
}

TEST_F(LogTailTest, LineTooLongForARecordIsDroppedWhole) {
    LogTail tail;
    tail.path = path("log");
    // This is a 2097152-byte line with no newline. Nothing is returned while it is open. Once
    // "rest\n" ends it, the whole line, including "rest", is discarded, and only "next" comes
    // through.
    append("log", std::string(2 << 20, 'x'));
    EXPECT_TRUE(readAll(&tail).empty());
    append("log", "rest\nnext\n");
    EXPECT_EQ(readAll(&tail), std::vector<std::string>{"next"});
}

// ---- the summary ----

TEST(WebSummary, MeasureKeyIsTheCommandsTaskAndFrequency) {
    // The measure key is the first two words of the command and freq is the third word only when
    // it is numeric. A fourth word is ignored, surrounding spaces are trimmed, and "x5180" gives
    // no freq.
    struct Case {
        const char* command;
        const char* measure;
        const char* freq;
    } cases[] = {
        {"measure rssiA 5180", "measure rssiA", "5180"},
        {"measure tssiA 5180 16", "measure tssiA", "5180"},
        {"measure phaseNoise", "measure phaseNoise", ""},
        {"  version ", "version", ""},
        {"measure senseA x5180", "measure senseA", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        MeasureKey key = measureKeyOf(c.command);
        EXPECT_EQ(key.measure, c.measure) << c.command;
        EXPECT_EQ(key.freq, c.freq) << c.command;
    }
}

TEST(WebSummary, DutLinesThatAreNoPassAreRefused) {
    const std::string good = dutLine("D1", "PASS", "");
    ASSERT_TRUE(parseDutEntry(good));
    // Each of these must be refused: a cut line, trailing garbage, an array, an empty line, a
    // verdict outside PASS/FAIL/ERROR, and an object lacking verdict and steps.
    for (const std::string& bad : {good.substr(0, good.size() / 2), good + "x", std::string("[]"), std::string(""),
                                   dutLine("D1", "MAYBE", ""), std::string("{\"start_ms\":1,\"end_ms\":2}")}) {
        EXPECT_FALSE(parseDutEntry(bad)) << bad;
    }
    EXPECT_FALSE(parseTaskEntry(taskLine(1) + "{}")) << "a second object on the line";
}

// ---- the API, served in process ----

class WebApi : public LogDir {
protected:
    void SetUp() override {
        LogDir::SetUp();
        // Each test links the state to the fake engine's UDP port before serving, so /api/status
        // has somewhere to ask.
        sockaddr_in engine = *parseHostPort("127.0.0.1:" + std::to_string(fakeEngine_.port()));
        ASSERT_TRUE(openEngineLink(&state_.engine, engine));
    }
    void TearDown() override {
        // The listening thread only exists after serve(). stop() must come before join(), because
        // listen_after_bind blocks until the server is stopped.
        if (serving_.joinable()) {
            server_.stop();
            serving_.join();
        }
        LogDir::TearDown();
    }

    void serve() {
        // The store is opened on the test directory, so lines appended before serve() are there at
        // the first request, and later appends show up on later requests.
        openStationStore(&state_.store, dir_);
        installRoutes(server_, state_);
        // Binding to any port lets the system pick a free one. A result of 0 or less means the
        // bind failed.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // Bound is listening: a request waits in the backlog until the loop runs.
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }

    std::string get(const std::string& target, int expectedStatus = 200) {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get(target.c_str());
        // A failed connection returns a fixed body instead of dereferencing an empty result, so
        // the caller's comparison fails visibly.
        if (!result) return "no answer";
        EXPECT_EQ(result->status, expectedStatus) << target;
        return result->body;
    }

    // fakeEngine_ is declared first so it is constructed, with its port, before SetUp reads it.
    UdpEndpoint fakeEngine_;
    WebState state_;
    httplib::Server server_;
    std::thread serving_;
    int port_ = 0;
};

TEST_F(WebApi, EmptyLogDirAnswersEmptyTablesAndSummary) {
    serve();
    EXPECT_EQ(get("/api/results"), "{\"total\":0,\"records\":[]}");
    EXPECT_EQ(get("/api/duts"), "{\"total\":0,\"records\":[]}");
    EXPECT_EQ(get("/api/summary"),
              "{\"tasks\":0,\"skipped_lines\":0,\"yield\":{\"passes\":0,\"devices\":0,\"first_pass\":0,"
              "\"first_pass_yield\":null,\"hours\":[]},\"pareto\":[],\"values\":[]}");
}

TEST_F(WebApi, TornLastLineShowsOnceItIsEnded) {
    std::string second = taskLine(2);
    // Only the first 40 characters of the second record are written, so the file ends in an
    // unfinished line.
    append("results.jsonl", taskLine(1) + second.substr(0, 40));
    serve();
    EXPECT_NE(get("/api/results").find("\"total\":1,"), std::string::npos);
    append("results.jsonl", second.substr(40));
    EXPECT_NE(get("/api/results").find("\"total\":2,"), std::string::npos);
    // The torn piece was not counted as a skipped bad line while it waited for its end.
    EXPECT_NE(get("/api/summary").find("\"skipped_lines\":0"), std::string::npos);
}

TEST_F(WebApi, RotatedLogKeepsWhatWasReadAndFollowsTheNewFile) {
    append("results.jsonl", taskLine(1) + taskLine(2));
    serve();
    EXPECT_NE(get("/api/results").find("\"total\":2,"), std::string::npos);
    fs::rename(path("results.jsonl"), path("results.jsonl.1"));
    append("results.jsonl", taskLine(3, "senseA"));
    // total stays 3, covering B1 and B2 from before the rotation, while the session filter narrows
    // the records to the senseA one.
    std::string answer = get("/api/results?session=senseA");
    EXPECT_NE(answer.find("\"total\":3,"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"board_sn\":\"B3\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"board_sn\":\"B2\""), std::string::npos) << answer;
}

TEST_F(WebApi, HundredThousandRecordsAreCountedAndTheLastOnesServed) {
    std::string text;
    // R cycles through -3 to 3 via i % 7, so every record contributes one R value to the summary.
    for (int i = 0; i < 100000; ++i) text += taskLine(i, "rssiA", -3 + (i % 7));
    append("results.jsonl", text);
    serve();
    // last=2 keeps only the two newest records, B99998 and B99999, while total still counts all
    // 100000.
    std::string last = get("/api/results?last=2");
    EXPECT_NE(last.find("\"total\":100000,"), std::string::npos);
    EXPECT_NE(last.find("\"board_sn\":\"B99998\""), std::string::npos);
    EXPECT_NE(last.find("\"board_sn\":\"B99999\""), std::string::npos);
    EXPECT_EQ(last.find("\"board_sn\":\"B99997\""), std::string::npos);
    EXPECT_NE(get("/api/summary").find("\"value\":\"R\",\"count\":100000,"), std::string::npos);
}

TEST_F(WebApi, YieldCountsEachDeviceByItsFirstPassAndParetoCountsEveryFailure) {
    // D1 first FAILs on rssiA and then passes, D2 passes, and D3 has an ERROR on tssiA and then a
    // FAIL on rssiA. That makes 5 runs over 3 devices, with only D2 passing on its first run, so
    // yield is 1/3 = 0.333333.
    append("duts.jsonl", dutLine("D1", "FAIL", "rssiA") + dutLine("D1", "PASS", "") + dutLine("D2", "PASS", "") +
                             dutLine("D3", "ERROR", "tssiA") + dutLine("D3", "FAIL", "rssiA"));
    append("results.jsonl", taskLine(1, "rssiA", -4) + taskLine(2, "rssiA", -2));
    serve();
    std::string summary = get("/api/summary");
    EXPECT_NE(summary.find("\"passes\":5,\"devices\":3,\"first_pass\":1,\"first_pass_yield\":0.333333"),
              std::string::npos)
        << summary;
    // All three non-PASS runs are counted, not just the first run of each device, giving rssiA 2
    // and tssiA 1 sorted by count.
    EXPECT_NE(summary.find("\"pareto\":[{\"step\":\"rssiA\",\"failures\":2},{\"step\":\"tssiA\",\"failures\":1}]"),
              std::string::npos)
        << summary;
    // R: mean -3, sd sqrt(2); limits [-6, 0] from the plan: Cpk = 3 / (3 sqrt 2).
    EXPECT_NE(summary.find("\"value\":\"R\",\"count\":2,\"mean\":-3,\"sd\":1.41421,\"min\":-4,\"max\":-2,"
                           "\"low_limit\":-6,\"high_limit\":0,\"cpk\":0.707107"),
              std::string::npos)
        << summary;
    // Every device record starts at 1768210860000, one below since, so none are returned while
    // total stays 5.
    std::string since = get("/api/duts?since=1768210860001&last=5");
    EXPECT_NE(since.find("\"total\":5,\"records\":[]"), std::string::npos) << since;
}

TEST_F(WebApi, BadParametersAreRefused) {
    serve();
    // A zero, non-numeric or negative last, and a non-numeric since, must each get a 400 with an
    // error member.
    for (const char* target : {"/api/results?last=0", "/api/results?last=x", "/api/duts?last=-1",
                               "/api/duts?since=yesterday"}) {
        EXPECT_NE(get(target, 400).find("\"error\":"), std::string::npos) << target;
    }
}

TEST_F(WebApi, EngineThatDoesNotAnswerIsSaidSoAtOnce) {
    // No thread reads the fake engine's socket here, so the status request never gets an answer.
    serve();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/status"), "{\"engine\":\"not answering\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // a bound on hanging, not a speed target
}

TEST_F(WebApi, EngineStatusIsPassedOnAndGoesStaleWhenTheEngineFallsSilent) {
    std::atomic<bool> answering{true};
    std::atomic<bool> done{false};
    std::thread engine([&] {
        while (!done) {
            std::optional<Datagram> request = fakeEngine_.receive(20ms);
            if (!request || !answering) continue;
            EXPECT_EQ(request->text, "web status");
            // The ACK is sent ahead of the OK line, and the JSON after "web OK " is what
            // /api/status passes on under "status".
            fakeEngine_.sendTo(request->fromPort, "web ACK");
            fakeEngine_.sendTo(request->fromPort, "web OK {\"busy\":true,\"task\":\"measure rssi\"}");
        }
    });
    serve();
    std::string status = get("/api/status");
    EXPECT_NE(status.find("\"engine\":\"answering\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"status\":{\"busy\":true,\"task\":\"measure rssi\"}"), std::string::npos) << status;
    answering = false;
    // Waiting past kStatusFresh lets the last good answer go stale, so the silent engine must now
    // be reported as not answering.
    std::this_thread::sleep_for(kStatusFresh + 200ms);
    EXPECT_EQ(get("/api/status"), "{\"engine\":\"not answering\"}");
    done = true;
    engine.join();
}

TEST_F(WebApi, OnlyReadsAreServed) {
    serve();
    httplib::Client client("127.0.0.1", port_);
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        httplib::Request request;
        request.method = method;
        request.path = "/api/status";
        auto result = client.send(request);
        ASSERT_TRUE(result) << method;
        // Any of these write methods must be refused with a 4xx or 5xx status.
        EXPECT_GE(result->status, 400) << method;
    }
    // The root path serves the page that loads /app.js.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
}

TEST(WebOptionsTest, CommandLine) {
    std::string error;
    std::vector<std::string_view> good{"--config", "f.cfg", "--listen", "0.0.0.0:8080", "--engine", "127.0.0.5:7000"};
    auto options = parseWebCommandLine(good, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->listenHost, "0.0.0.0");
    EXPECT_EQ(options->listenPort, 8080);
    // sin_port is stored in network byte order, hence ntohs.
    EXPECT_EQ(ntohs(options->engine.sin_port), 7000);
    struct Case {
        std::vector<std::string_view> args;
        const char* error;
    } bad[] = {
        {{}, "--config FILE is required"},
        {{"--config"}, "option --config needs a value"},
        {{"--config", "f", "--listen", "8080"}, "--listen needs ADDR:PORT (an IPv4 address and a port), not '8080'"},
        {{"--config", "f", "--engine", "localhost:6062"},
         "--engine needs ADDR:PORT (an IPv4 address and a port), not 'localhost:6062'"},
        {{"--config", "f", "--listen", "127.0.0.1:70000"},
         "--listen needs ADDR:PORT (an IPv4 address and a port), not '127.0.0.1:70000'"},
        {{"--port", "1"}, "unknown argument '--port'"},
    };
    for (const Case& c : bad) {
        error.clear();
        EXPECT_FALSE(parseWebCommandLine(c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
