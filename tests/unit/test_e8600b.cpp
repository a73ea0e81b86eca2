// The E8600B driver against a fake instrument: a thread serving line-based
// SCPI on 127.0.0.23:5025 (the unit tests run in a network namespace of
// their own, so the port is free).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instrument/Analyzer.h"
#include "instrument/Generator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// kCloseConnection starts with a control byte, so no real answer segment can equal it;
// kDeviserIdentity is a complete identity line ending in CR LF.
constexpr const char* kFakeAddress = "127.0.0.23";
constexpr const char* kCloseConnection = "\x01<close>";
constexpr const char* kDeviserIdentity = "Deviser,E8600B,DV123456,1.02\r\n";

template <typename F>
std::string console(F&& f) {
    // Runs f with stdout captured and returns the text, so tests can compare the driver's console
    // output exactly.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The instrument's answer to one received line (CR LF removed): segments
// sent one by one with a pause between; kCloseConnection drops the line.
using Answer = std::function<std::vector<std::string>(const std::string& line)>;

// Listens on one address and serves one connection at a time on a background thread. Each complete
// line it receives is handed to answer_, and the segments that come back are sent to the driver.
// Every received byte is recorded for byte-for-byte checks.
class FakeE8600b {
public:
    explicit FakeE8600b(Answer answer, const char* address = kFakeAddress) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // SO_REUSEADDR lets the next case bind the same port right after the previous fake closed.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kE8600bPort);
        inet_pton(AF_INET, address, &local.sin_addr);
        // On a failed bind or listen, listener_ stays -1 and no thread starts; tests check
        // listening() before going on.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener_, 4) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeE8600b() {
        // serve and converse poll in 20 ms slices, so setting stop_ lets join return even while a
        // connection is still open.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return listener_ >= 0; }

    // received_ is appended to by the serving thread, so the read takes the mutex and returns a
    // copy.
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    int connections() const { return connections_; }
    // Whether the engine's side closed the current connection within `wait`.
    bool peerClosedWithin(std::chrono::milliseconds wait) {
        // Polls every 5 ms until the serving thread sees recv return 0 or an error, or the wait
        // runs out.
        auto until = Clock::now() + wait;
        while (!peerClosed_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return peerClosed_;
    }

private:
    // Returns true once fd is readable and false only after stop_ is set.
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (waitReadable(listener_)) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is simply retried on the next readable wait.
            if (fd < 0) continue;
            // connections_ lets a test see whether the driver reconnected or never connected;
            // peerClosed_ is reset for each new connection.
            ++connections_;
            peerClosed_ = false;
            int on = 1;
            // With TCP_NODELAY, each segment leaves as soon as it is sent, so the pauses between
            // segments split an answer across separate reads.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            converse(fd);
            ::close(fd);
        }
    }

    void converse(int fd) {
        // pending keeps the bytes after the last line feed, so a command split across reads is
        // answered only once it is complete.
        std::string pending;
        while (waitReadable(fd)) {
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // recv returning 0 or an error means the driver hung up; peerClosed_ records that for
            // peerClosedWithin.
            if (n <= 0) {
                peerClosed_ = true;
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // An empty segment list leaves the command unanswered, which is how the tests make
                // the instrument silent.
                std::vector<std::string> segments = answer_(line);
                for (std::size_t i = 0; i < segments.size(); ++i) {
                    // Returning closes the socket in serve, and any later segments and buffered
                    // lines are dropped.
                    if (segments[i] == kCloseConnection) return;
                    if (i > 0) std::this_thread::sleep_for(30ms);
                    // MSG_NOSIGNAL keeps a send to a driver that already hung up from killing the
                    // test process with SIGPIPE.
                    send(fd, segments[i].data(), segments[i].size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    Answer answer_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> peerClosed_{false};
    std::mutex mutex_;
    std::string received_;
};

// A cooperative E8600B: identifies as Deviser, answers CONFigure? with
// `mode`, ACP? with `acp`, and every set command with "1".
Answer instrument(std::string mode = "SAN\r\n", std::vector<std::string> acp = {}) {
    // Every other line gets "1\r\n". CONFigure:ACPower gets no answer at all, so the driver must
    // not wait for one. ACP? with an empty acp list stays silent.
    return [mode, acp](const std::string& line) -> std::vector<std::string> {
        if (line == "*IDN?") return {kDeviserIdentity};
        if (line == "CONFigure?") return {mode};
        if (line == "CONFigure:ACPower") return {};
        if (line == "ACP?") return acp;
        return {"1\r\n"};
    };
}

// Opens the analyzer record on the fake; the caller checks the result.
int openOnFake(Analyzer* analyzer) {
    // The record is initialised first so that it starts closed; the open's console output is
    // discarded.
    initAnalyzer(analyzer);
    int result = 0;
    console([&] { result = openAnalyzerE8600B(analyzer, kFakeAddress); });
    return result;
}

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(E8600bOpen, AcceptsOnlyADeviserIdentity) {
    struct Case {
        std::vector<std::string> identity;
        bool accepted;
    } cases[] = {
        {{kDeviserIdentity}, true},
        {{"Devi", "ser,E8", "600B,DV1,1.0\r\n"}, true},  // joined across segments until the line feed
        {{"Ltd. Deviser,E8600B\r", "\n"}, true},
        {{"Keysight Technologies,N9020B,MY1,A.33\r\n"}, false},
        {{"deviser,E8600B,DV1,1.0\r\n"}, false},
        {{"Deviser E8600B\r\n"}, false},
        {{"Devi\n", "ser,E8600B\r\n"}, false},  // the first line ends before the maker's name is complete
    };
    for (const Case& c : cases) {
        FakeE8600b fake([&](const std::string& line) {
            return line == "*IDN?" ? c.identity : std::vector<std::string>{};
        });
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        int result = -2;
        std::string out = console([&] { result = openAnalyzerE8600B(&analyzer, kFakeAddress); });
        std::string joined;
        for (const std::string& s : c.identity) joined += s;
        // Opening sends nothing but the identity query, ending in CR LF.
        EXPECT_EQ(fake.received(), "*IDN?\r\n") << joined;
        if (c.accepted) {
            EXPECT_GE(result, 0) << joined;
            EXPECT_EQ(analyzer.handle, result) << joined;
            EXPECT_STREQ(analyzer.identity, "E8600B") << joined;
            // After the connect message, the driver echoes the raw identity text it read behind
            // "send buf \r".
            EXPECT_EQ(out, "Connected to E8600 127.0.0.23:5025\nsend buf \r" + joined);
            // An accepted connection stays open until closeAnalyzer, which hangs up within a
            // second.
            EXPECT_FALSE(fake.peerClosedWithin(50ms)) << joined;
            closeAnalyzer(&analyzer);
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << joined;
        } else {
            // On refusal, the open returns -1, leaves the record closed with an empty identity,
            // and hangs up.
            EXPECT_EQ(result, -1) << joined;
            EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << joined;
            EXPECT_STREQ(analyzer.identity, "") << joined;
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << joined;
        }
    }
}

TEST(E8600bOpen, CheckOpenFallsBackToTheSocketWhenLxiFails) {
    FakeE8600b fake(instrument());
    ASSERT_TRUE(fake.listening());
    Analyzer analyzer;
    initAnalyzer(&analyzer);
    int result = -2;
    std::string out = console([&] { result = checkOpenAnalyzer(&analyzer, kFakeAddress); });
    ASSERT_GE(result, 0) << out;
    EXPECT_EQ(analyzer.handle, result);
    EXPECT_STREQ(analyzer.identity, "E8600B");
    // The first open attempt fails and is logged; the direct socket connect follows, and the
    // handle it returns is logged.
    EXPECT_NE(out.find("  DBG: fail to open analyzer at 127.0.0.23\nConnected to E8600 127.0.0.23:5025\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  DBG: open analyzer at 127.0.0.23 - " + std::to_string(result) + "\n"), std::string::npos)
        << out;
    closeAnalyzer(&analyzer);
}

TEST(E8600bOpen, AnAddressThatIsNoDottedIpv4LiteralFailsAtOnce) {
    FakeE8600b fake(instrument());
    ASSERT_TRUE(fake.listening());
    // Several of these name 127.0.0.23 to a lenient parser or a resolver.
    const char* addresses[] = {"localhost", "127.23", "2130706455", "0x7f.0.0.23", "127.0.0.023",
                               "127.0.0.23 ", " 127.0.0.23", "127.0.0.23:5025", "::ffff:127.0.0.23", ""};
    for (const char* address : addresses) {
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        auto start = Clock::now();
        int result = 0;
        std::string out = console([&] { result = openAnalyzerE8600B(&analyzer, address); });
        EXPECT_EQ(result, -1) << address;
        EXPECT_LT(elapsedMs(start), 200) << address;
        EXPECT_EQ(out, "inet_pton: Invalid argument\n") << address;
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << address;
    }
    // The pause gives any late connection time to be counted before the fake is checked for zero
    // connections.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.connections(), 0);
}

TEST(E8600bOpen, ConnectToAnInstrumentThatNeverAnswersEndsInThreeSeconds) {
    // A listener whose accept queue is full drops every further SYN.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kE8600bPort);
    inet_pton(AF_INET, "127.0.0.24", &local.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // A backlog of 0 plus one completed filler connection fills the accept queue, so the driver's
    // SYN is dropped and only its own connect limit can end the wait.
    ASSERT_EQ(listen(listener, 0), 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // The wait lets the filler's handshake finish before the driver connects.
    std::this_thread::sleep_for(50ms);

    Analyzer analyzer;
    initAnalyzer(&analyzer);
    auto start = Clock::now();
    int result = 0;
    std::string out = console([&] { result = openAnalyzerE8600B(&analyzer, "127.0.0.24"); });
    long took = elapsedMs(start);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "connect: Connection timed out\n");
    // Between 2800 and 4500 ms: the driver gives up on connect after about 3 s.
    EXPECT_GE(took, 2800);
    EXPECT_LT(took, 4500);
    EXPECT_FALSE(isAnalyzerOpen(&analyzer));
    ::close(filler);
    ::close(listener);
}

// A silent instrument fails exactly like one that hangs up, only later.
TEST(E8600bOpen, ASilentInstrumentFailsLikeAClosedConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> identity;
        long minMs, maxMs;
    } cases[] = {
        {"closes", {kCloseConnection}, 0, 1000},
        {"silent", {}, 2800, 4500},
        {"starts, then silent", {"Deviser,E8600B"}, 2800, 4500},
        {"starts, then closes", {"Deviser,E8600B", kCloseConnection}, 0, 1000},
    };
    for (const Case& c : cases) {
        FakeE8600b fake([&](const std::string&) { return c.identity; });
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        initAnalyzer(&analyzer);
        auto start = Clock::now();
        int result = 0;
        std::string out = console([&] { result = openAnalyzerE8600B(&analyzer, kFakeAddress); });
        long took = elapsedMs(start);
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_EQ(out, "Connected to E8600 127.0.0.23:5025\nsend buf \rConnection closed by instrument.\n") << c.name;
        EXPECT_GE(took, c.minMs) << c.name;
        EXPECT_LT(took, c.maxMs) << c.name;
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << c.name;
        // Where the instrument stays on the line, the engine hangs up.
        if (c.identity.empty() || c.identity.back() != kCloseConnection) {
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << c.name;
        }
    }
}

// Everything the setup sends after mode handling for a centre of 5200: fixed 40 MHz carrier and
// offset bandwidths, offsets at 40 and 80 MHz, and a 300 kHz resolution.
const std::string kSetUpAfterMode =
    "SENSe:FREQuency:CENTer 5200MHz\r\n"
    "ACPower:CARRier:BANDwidth 40MHZ\r\n"
    "ACPower:CARRier:COUNt 1\r\n"
    "ACPower:CARRier:RCARrier:AUTO ON\r\n"
    "ACPower:OFFSet:BANDwidth 40MHz\r\n"
    "ACPower:OFFSet:COUNt 2\r\n"
    "ACPower:OFFSet:LIST 40MHz,80MHz\r\n"
    "SENSe:BANDwidth:RESolution 300KHz\r\n";

TEST(E8600bSetUp, SendsTheAcpConfigurationByteForByte) {
    struct Case {
        const char* mode;
        std::string sent;
    } cases[] = {
        {"SAN\r\n", "*IDN?\r\nCONFigure?\r\nCONFigure:ACPower\r\n" + kSetUpAfterMode},
        {"ACPower\r\n", "*IDN?\r\nCONFigure?\r\nCONFigure:ACPower\r\n" + kSetUpAfterMode},
        {"ACP\r\n", "*IDN?\r\nCONFigure?\r\n" + kSetUpAfterMode},
        {"ACP;SAN\r\n", "*IDN?\r\nCONFigure?\r\n" + kSetUpAfterMode},
    };
    for (const Case& c : cases) {
        FakeE8600b fake(instrument(c.mode));
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        ASSERT_GE(openOnFake(&analyzer), 0) << c.mode;
        int result = -2;
        console([&] { result = setSpectrumAnalysis(&analyzer, 5200, 30.5f); });
        EXPECT_EQ(result, 0) << c.mode;
        EXPECT_EQ(fake.received(), c.sent) << c.mode;
        // The centre and the loss are kept in the record for later queries.
        EXPECT_EQ(analyzer.centre, 5200);
        EXPECT_EQ(analyzer.loss, 30.5f);
        EXPECT_TRUE(isAnalyzerOpen(&analyzer));
        closeAnalyzer(&analyzer);
    }
}

TEST(E8600bSetUp, ConsoleNamesEveryStep) {
    FakeE8600b fake(instrument("SAN\r\n"));
    ASSERT_TRUE(fake.listening());
    Analyzer analyzer;
    ASSERT_GE(openOnFake(&analyzer), 0);
    std::string out = console([&] { EXPECT_EQ(setSpectrumAnalysis(&analyzer, 5745, 30.5f), 0); });
    // The expected text mixes "\r" and "\r\n" line ends exactly as the driver prints them. "Debug
    // is not ACP" follows the SAN mode reply.
    EXPECT_EQ(out,
              "  DBG: set analyzer mode to spectrum analysis\n"
              "E8600B \r\n"
              "Debug send CONFigure?\r"
              "SAN\r\n"
              "Debug is not ACP \r"
              "Debug set SENSe:FREQuency:CENTer 5745 MHz\r\n"
              "SENSe:FREQuency:CENTer 5745MHz \r\n"
              "Debug set ACPower:CARRier:BANDwidth\r"
              "Debug set ACPower:CARRier:COUNt\r"
              "Debug set ACPower:CARRier:RCARrier:AUTO ON\r"
              "Debug set ACPower:OFFSet:BANDwidth 40MHz\r"
              "Debug set ACPower:OFFSet:COUNt 2\r"
              "Debug set ACPower:OFFSet:LIST 40MHz,80MHz\r"
              "Debug set SENSe:BANDwidth:RESolution 300KHz \r");
    closeAnalyzer(&analyzer);
}

TEST(E8600bSetUp, ASilentAnswerFailsLikeAClosedConnectionAndClosesIt) {
    struct Case {
        const char* name;
        const char* silentAfter;  // the command left unanswered
        std::vector<std::string> answer;
        long minMs, maxMs;
    } cases[] = {
        {"CONFigure? closes", "CONFigure?", {kCloseConnection}, 0, 1000},
        {"CONFigure? silent", "CONFigure?", {}, 2800, 4500},
        {"count silent", "ACPower:CARRier:COUNt 1", {"1"}, 2800, 4500},
    };
    for (const Case& c : cases) {
        Answer normal = instrument("ACP\r\n");
        FakeE8600b fake([&](const std::string& line) { return line == c.silentAfter ? c.answer : normal(line); });
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        ASSERT_GE(openOnFake(&analyzer), 0) << c.name;
        auto start = Clock::now();
        int result = 0;
        std::string out = console([&] { result = setAnalyzerE8600B(&analyzer, 5200); });
        long took = elapsedMs(start);
        EXPECT_EQ(result, -1) << c.name;
        // The closed-connection message is also the last thing printed, so no further command went
        // out after the failure.
        EXPECT_NE(out.find("Debug Connection closed by instrument.\n"), std::string::npos) << c.name << out;
        EXPECT_EQ(out.substr(out.size() - std::strlen("Debug Connection closed by instrument.\n")),
                  "Debug Connection closed by instrument.\n")
            << c.name;
        EXPECT_GE(took, c.minMs) << c.name;
        EXPECT_LT(took, c.maxMs) << c.name;
        // A late answer must not be read as the answer to the next command.
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << c.name;
        if (c.answer.empty() || c.answer.back() != kCloseConnection) {
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << c.name;
        }
    }
}

TEST(E8600bAcp, PowerCarriesTheLossOfTheLastSetUp) {
    struct Case {
        float loss;
        std::vector<std::string> acp;
        float power, low, high;
    } cases[] = {
        {30.5f, {"0,-20.5,1,2,-45.25,3,-50.75\r\n"}, 10.0f, -50.75f, -45.25f},
        {0.0f, {"0,-20.5,1,2,-50.75,3,-45.25\r\n"}, -20.5f, -50.75f, -45.25f},
        {33.5f, {"0,-2", "5.5,1,2,-4", "5,3,-50\r\n"}, 8.0f, -50.0f, -45.0f},
    };
    for (const Case& c : cases) {
        FakeE8600b fake(instrument("ACP\r\n", c.acp));
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        ASSERT_GE(openOnFake(&analyzer), 0);
        console([&] { ASSERT_EQ(setSpectrumAnalysis(&analyzer, 5200, c.loss), 0); });
        AcpReading reading{};
        std::string out = console([&] { EXPECT_EQ(queryAnalyzerACPower(&analyzer, &reading), 0); });
        // With the set-up already done, the query prints only its mode line.
        EXPECT_EQ(out, "  DBG: set analyzer mode to ACPower\n");
        EXPECT_FLOAT_EQ(reading.power, c.power) << c.loss;
        EXPECT_FLOAT_EQ(reading.low, c.low) << c.loss;
        EXPECT_FLOAT_EQ(reading.high, c.high) << c.loss;
        std::string sent = fake.received();
        // The last command sent is the ACP? query.
        EXPECT_EQ(sent.substr(sent.size() - 6), "ACP?\r\n");
        closeAnalyzer(&analyzer);
    }
}

// A reply cut short may still read as numbers (the last one cut): it is
// never taken, and the connection is closed.
TEST(E8600bAcp, ACutReplyIsNeverTaken) {
    struct Case {
        const char* name;
        std::vector<std::string> acp;
        long minMs, maxMs;
    } cases[] = {
        {"closes", {"0,-20.5,1,2", kCloseConnection}, 0, 1000},
        {"silent", {"0,-20.5,1,2"}, 2800, 4500},
        {"closes inside the last number", {"0,-20.5,1,2,-45.25,3,-5", kCloseConnection}, 0, 1000},
        {"silent inside the last number", {"0,-20.5,1,2,-45.25,3,-5"}, 2800, 4500},
    };
    for (const Case& c : cases) {
        FakeE8600b fake(instrument("ACP\r\n", c.acp));
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        ASSERT_GE(openOnFake(&analyzer), 0);
        // Preset values show that no partial parse is written to the reading; a failure returns
        // -22.
        AcpReading reading{1, 2, 3};
        auto start = Clock::now();
        int result = 0;
        std::string out = console([&] { result = queryAnalyzerACPower(&analyzer, &reading); });
        long took = elapsedMs(start);
        EXPECT_EQ(result, -22) << c.name;
        EXPECT_EQ(out, "  DBG: set analyzer mode to ACPower\nFail to read ACPower\n") << c.name;
        EXPECT_GE(took, c.minMs) << c.name;
        EXPECT_LT(took, c.maxMs) << c.name;
        EXPECT_EQ(reading.power, 1.0f) << c.name;
        EXPECT_FALSE(isAnalyzerOpen(&analyzer)) << c.name;
        if (c.acp.back() != kCloseConnection) {
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << c.name;
        }
    }
}

// The first ACP? is answered after the engine gave up on it; the engine opens
// a new connection for the next query, whose answer is its own.
TEST(E8600bAcp, ALateReplyIsNeverTheAnswerToTheNextQuery) {
    std::atomic<int> queries{0};
    Answer normal = instrument("ACP\r\n");
    FakeE8600b fake([&](const std::string& line) -> std::vector<std::string> {
        if (line != "ACP?") return normal(line);
        if (++queries == 1) {
            // Because the first answer arrives after the driver gave up and closed, the next query
            // can only be answered over a fresh connection.
            std::this_thread::sleep_for(3500ms);  // beyond the engine's 3 s
            return {"0,-99,1,2,-99,3,-99\r\n"};
        }
        return {"0,-20.5,1,2,-45.25,3,-50.75\r\n"};
    });
    ASSERT_TRUE(fake.listening());
    Analyzer analyzer;
    ASSERT_GE(openOnFake(&analyzer), 0);
    AcpReading reading{1, 2, 3};
    console([&] { EXPECT_EQ(queryAnalyzerACPower(&analyzer, &reading), -22); });
    EXPECT_FALSE(isAnalyzerOpen(&analyzer));

    // What a runner does at its next start.
    console([&] { ASSERT_GE(checkOpenAnalyzer(&analyzer, kFakeAddress), 0); });
    console([&] { EXPECT_EQ(queryAnalyzerACPower(&analyzer, &reading), 0); });
    EXPECT_FLOAT_EQ(reading.power, -20.5f);
    EXPECT_FLOAT_EQ(reading.low, -50.75f);
    EXPECT_FLOAT_EQ(reading.high, -45.25f);
    // Two connections prove that the late reply was left behind on the first one.
    EXPECT_EQ(fake.connections(), 2);
    closeAnalyzer(&analyzer);
}

// A line no command waits for (here a second line after the identity) is
// thrown away before the next command goes out.
TEST(E8600bAcp, WhatWaitsBeforeACommandIsNeverItsAnswer) {
    Answer normal = instrument("ACP\r\n", {"0,-20.5,1,2,-45.25,3,-50.75\r\n"});
    FakeE8600b fake([&](const std::string& line) -> std::vector<std::string> {
        // The second line after the identity is unsolicited and sits unread on the driver's
        // socket.
        if (line == "*IDN?") return {kDeviserIdentity, "0,-99,1,2,-99,3,-99\r\n"};
        return normal(line);
    });
    ASSERT_TRUE(fake.listening());
    Analyzer analyzer;
    ASSERT_GE(openOnFake(&analyzer), 0);
    pollfd unread{analyzer.handle, POLLIN, 0};
    // Poll confirms the stray line has arrived, so the driver must discard it for the query to
    // read its own answer.
    ASSERT_EQ(poll(&unread, 1, 2000), 1);  // the stray line has arrived
    AcpReading reading{1, 2, 3};
    console([&] { EXPECT_EQ(queryAnalyzerACPower(&analyzer, &reading), 0); });
    EXPECT_FLOAT_EQ(reading.power, -20.5f);
    EXPECT_FLOAT_EQ(reading.low, -50.75f);
    closeAnalyzer(&analyzer);
}

// The identity query proves the connection before the analyzer is reported
// as present: an instrument that went away or restarted fails it.
TEST(E8600bName, TheIdentityQueryProvesTheConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> identity;  // the answer to the second *IDN?
        int result;
        const char* console;
    } cases[] = {
        {"answers", {kDeviserIdentity}, 1, "  DBG: set analyzer mode to ACPower\n"},
        {"closes", {kCloseConnection}, 0, "  DBG: set analyzer mode to ACPower\nFail to read device name\n"},
        {"silent", {}, 0, "  DBG: set analyzer mode to ACPower\nFail to read device name\n"},
        {"another maker", {"Keysight Technologies,N9020B,MY1,A.33\r\n"}, 0,
         "  DBG: set analyzer mode to ACPower\nFail to read device name\n"},
    };
    for (const Case& c : cases) {
        int asked = 0;
        FakeE8600b fake([&](const std::string& line) -> std::vector<std::string> {
            if (line != "*IDN?") return {};
            // Commands other than the identity query get no answer; the mode line on the console
            // is printed either way.
            return ++asked == 1 ? std::vector<std::string>{kDeviserIdentity} : c.identity;
        });
        ASSERT_TRUE(fake.listening());
        Analyzer analyzer;
        ASSERT_GE(openOnFake(&analyzer), 0) << c.name;
        int result = -2;
        std::string out = console([&] { result = queryAnalyzerName(&analyzer); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(out, c.console) << c.name;
        EXPECT_EQ(fake.received(), "*IDN?\r\n*IDN?\r\n") << c.name;
        EXPECT_EQ(isAnalyzerOpen(&analyzer), c.result == 1) << c.name;
        if (c.result == 1) {
            EXPECT_STREQ(analyzer.identity, "E8600B") << c.name;
            closeAnalyzer(&analyzer);
        } else if (c.identity.empty() || c.identity.back() != kCloseConnection) {
            EXPECT_TRUE(fake.peerClosedWithin(1s)) << c.name;
        }
    }
}

TEST(E8600bAcp, AFailedSendReportsTheSystemError) {
    FakeE8600b fake(instrument("ACP\r\n"));
    ASSERT_TRUE(fake.listening());
    Analyzer analyzer;
    ASSERT_GE(openOnFake(&analyzer), 0);
    // Writing to a connection that can no longer send must not raise SIGPIPE.
    ASSERT_EQ(shutdown(analyzer.handle, SHUT_WR), 0);
    AcpReading reading{1, 2, 3};
    std::string out = console([&] { EXPECT_EQ(queryAnalyzerACPower(&analyzer, &reading), -1); });
    // The failure returns -1, prints the system error text, leaves the reading untouched and
    // closes the record.
    EXPECT_EQ(out, "  DBG: set analyzer mode to ACPower\nsend: Broken pipe\n");
    EXPECT_EQ(reading.power, 1.0f);
    EXPECT_FALSE(isAnalyzerOpen(&analyzer));
}

}  // namespace
