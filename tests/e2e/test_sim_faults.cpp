// The faults the virtual station injects at random for long runs: the device
// in-process on a virtual clock, the instruments served in-process and asked
// over the E8600B's line socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "device/crc.h"
#include "device/tsp_ump.h"
#include "dut/SimDut.h"
#include "e2e/ServedInstruments.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int64_t kT0 = 1'000'000;

// A device frame an engine can read: magic, length, reserved 0 and both CRCs.
bool wellFormed(const Bytes& frame) {
    // Anything shorter than the head is rejected before any field offset is read, so the reads
    // below never run past the buffer.
    if (frame.size() < kTspHeadSize) return false;
    const uint8_t* d = frame.data();
    // Head layout as checked here: magic at 0–1, payload length at 2–3 (frame size minus head),
    // payload CRC at 6–7, zero at 8–9, and at 10–11 the CRC of head bytes 0–9.
    return readLe16(d) == kTspMagic && readLe16(d + 2) == frame.size() - kTspHeadSize &&
           readLe16(d + 6) == ap_crc16(d + kTspHeadSize, frame.size() - kTspHeadSize) && readLe16(d + 8) == 0 &&
           readLe16(d + 10) == ap_crc16(d, 10);
}

// "test_stop" in the clear, as the engine sends a test operation.
Bytes testStop(uint32_t sequence) {
    // The payload begins with the sequence number as four little-endian bytes; the command text
    // with CR LF follows it.
    Bytes payload(4);
    writeLe32(payload.data(), sequence);
    for (char c : std::string("test_stop\r\n")) payload.push_back(static_cast<uint8_t>(c));
    // The buffer is sized for head plus payload, then trimmed to the length build_tsp_body reports
    // having written.
    Bytes out(kTspHeadSize + payload.size());
    out.resize(build_tsp_body(out.data(), out.size(), payload.data(), payload.size(), TSP_TEST_OPER, nullptr));
    return out;
}

// A device on 127.0.0.2 with the option text given, and the lines it logs.
struct Device {
    explicit Device(const std::string& options) {
        std::string error;
        EXPECT_TRUE(parseDutArgument(options.empty() ? "127.0.0.2" : "127.0.0.2:" + options, config, &error))
            << error;
        // The log callback captures this, so the Device must stay where it was built; moving it
        // would leave the callback writing to the old object.
        dut = std::make_unique<SimDut>(config, [this](std::string_view line) { log.emplace_back(line); });
    }
    // The kind of fault logged since `from`, or "" for none.
    std::string faultSince(std::size_t from) const {
        // Only lines at or after from are searched. The first one holding "FAULT " gives the text
        // up to the next colon, e.g. "... FAULT corrupt: ..." gives "corrupt". With no colon after
        // it, find returns npos and substr takes the rest of the line.
        for (std::size_t i = from; i < log.size(); ++i) {
            std::size_t at = log[i].find("FAULT ");
            if (at != std::string::npos) return log[i].substr(at + 6, log[i].find(':', at) - at - 6);
        }
        return "";
    }
    SimDutConfig config;
    std::vector<std::string> log;
    std::unique_ptr<SimDut> dut;
};

TEST(SimDutFaults, EachKindDoesWhatItsLogLineSays) {
    // The option's two fields are the fault percentage and the seed, here 40 percent with seed 7,
    // as the OptionText test reads them back.
    Device device("faults=40,7");
    std::map<std::string, int> seen;
    int64_t now = kT0;
    uint32_t sequence = 1;
    for (int request = 0; request < 300; ++request, now += 100) {
        // The log size before the request, so that only lines logged for this request are
        // searched.
        std::size_t mark = device.log.size();
        std::vector<Frame> out = device.dut->handle(testStop(sequence++), now);
        std::string kind = device.faultSince(mark);
        if (kind.empty()) {
            // Silent or restarting after an earlier fault, or answered cleanly.
            bool quiet = device.dut->rebooting(now) || device.log.back().find("silent: ") != std::string::npos;
            ++seen[quiet ? "quiet" : "clean"];
            // A quiet request yields no frames and a clean one exactly one.
            ASSERT_EQ(out.size(), quiet ? 0u : 1u) << request;
            if (!quiet) {
                EXPECT_TRUE(wellFormed(out[0])) << request;
            }
            continue;
        }
        ++seen[kind];
        if (kind == "silent") {
            EXPECT_TRUE(out.empty());
            // Nothing is answered for at least 2 s, whatever comes.
            EXPECT_TRUE(device.dut->handle(testStop(sequence++), now + 1999).empty());
            EXPECT_EQ(device.faultSince(mark + 1), "");
            // The clock moves 6000 further, so the following requests start well beyond the 2 s
            // checked above.
            now += 6000;
        } else if (kind == "reboot") {
            EXPECT_TRUE(out.empty());
            // A reboot fault both starts a restart and drops the session key.
            EXPECT_TRUE(device.dut->rebooting(now));
            EXPECT_FALSE(device.dut->hasSessionKey());
        } else if (kind == "garbage") {
            // The garbage fault sends an extra frame ahead of the real answer, and only the second
            // frame must be well formed.
            ASSERT_EQ(out.size(), 2u);
            EXPECT_TRUE(wellFormed(out[1])) << "the answer follows the garbage";
        } else if (kind == "truncated" || kind == "corrupt") {
            ASSERT_EQ(out.size(), 1u);
            // A truncated or corrupt answer must fail at least one of wellFormed's checks.
            EXPECT_FALSE(wellFormed(out[0])) << kind << " " << request;
        } else {
            ADD_FAILURE() << "unknown fault kind '" << kind << "'";
        }
    }
    // Over 300 requests at 40 percent, each of the five kinds must have appeared at least once.
    for (const char* kind : {"silent", "reboot", "garbage", "truncated", "corrupt"}) EXPECT_GT(seen[kind], 0) << kind;
    // Quiet requests drew no fault, so the rate is judged against the rest only. Example: with 60
    // quiet, rolled is 240, and faulted requests (240 minus clean) must come to 96 ± 24.
    int rolled = 300 - seen["quiet"];
    EXPECT_NEAR(rolled - seen["clean"], 0.4 * rolled, 0.1 * rolled) << "requests hit of " << rolled;
}

TEST(SimDutFaults, CrcFaultGetsTheNamedCrcOfEachAnswerWrong) {
    struct Case {
        const char* options;
        bool headCrcRight;
        bool payloadCrcRight;
    } cases[] = {
        {"", true, true},
        {"crc_fault=none", true, true},
        {"crc_fault=tsp_head", false, true},
        {"crc_fault=tsp_payload", true, false},
        {"crc_fault=ump_head", true, true},  // property answers only
    };
    // Each case gets a fresh device, so one case's crc_fault cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Device device(c.options);
        // Two answers per device show that the fault spoils every answer, not just the first.
        for (uint32_t sequence : {1u, 2u}) {
            std::vector<Frame> out = device.dut->handle(testStop(sequence), kT0 + sequence);
            ASSERT_EQ(out.size(), 1u);
            const Frame& f = out[0];
            ASSERT_GE(f.size(), kTspHeadSize);
            // The head CRC at 10–11 covers bytes 0–9; the payload CRC at 6–7 covers everything
            // after the head.
            EXPECT_EQ(readLe16(&f[10]) == ap_crc16(f.data(), 10), c.headCrcRight);
            EXPECT_EQ(readLe16(&f[6]) == ap_crc16(&f[kTspHeadSize], f.size() - kTspHeadSize), c.payloadCrcRight);
            // Whatever CRC is spoiled, the reply type at bytes 4–5 stays the test-operation reply.
            EXPECT_EQ(readLe16(&f[4]), TSP_TEST_OPER_REPLY);
        }
    }
    SimDutConfig config;
    std::string error;
    // crc_fault takes only the names listed above, so a bare "payload" is refused.
    EXPECT_FALSE(parseDutArgument("127.0.0.2:crc_fault=payload", config, &error));
}

TEST(SimDutFaults, OffUnlessAskedAndRepeatableWithASeed) {
    auto faultLines = [](const std::string& options) {
        Device device(options);
        std::vector<std::string> faults;
        // Requests go 10000 apart and their answers are discarded; only the FAULT lines of the log
        // are compared.
        for (uint32_t i = 0; i < 200; ++i) device.dut->handle(testStop(i + 1), kT0 + 10000 * i);
        for (const std::string& line : device.log)
            if (line.find("FAULT ") != std::string::npos) faults.push_back(line);
        return faults;
    };
    // No faults option and a rate of 0 both produce no fault at all.
    EXPECT_TRUE(faultLines("").empty());
    EXPECT_TRUE(faultLines("faults=0,3").empty());
    std::vector<std::string> first = faultLines("faults=10,3");
    EXPECT_FALSE(first.empty());
    // The same rate and seed give the same fault lines, while another seed at the same rate gives
    // different ones.
    EXPECT_EQ(faultLines("faults=10,3"), first);
    EXPECT_NE(faultLines("faults=10,4"), first);
}

TEST(SimDutFaults, OptionText) {
    // Refused: an empty value, a rate above 100, a negative or non-numeric rate, a trailing comma,
    // a non-numeric seed and a third field.
    for (const char* bad : {"faults=", "faults=101", "faults=-1", "faults=x", "faults=5,", "faults=5,x", "faults=5,1,2"}) {
        SimDutConfig config;
        std::string error;
        EXPECT_FALSE(parseDutArgument(std::string("127.0.0.2:") + bad, config, &error)) << bad;
    }
    SimDutConfig config;
    std::string error;
    // The rate may be fractional, and the seed is the second field.
    ASSERT_TRUE(parseDutArgument("127.0.0.2:faults=2.5,42", config, &error)) << error;
    EXPECT_EQ(config.behaviour.faultPercent, 2.5);
    EXPECT_EQ(config.behaviour.faultSeed, 42u);
}

// ---------------------------------------------------------------- instruments

constexpr char kE8600bIp[] = "127.0.0.22";

// Opens TCP to the E8600B address on port 5025, returning an empty UniqueFd when connect fails.
UniqueFd connectLine() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5025);
    inet_pton(AF_INET, kE8600bIp, &a.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

struct Answer {
    std::string text;
    bool closed = false;
    // Closed is set when recv reports an orderly close or an error.
    int ms = 0;  // until the line feed or the close
};

// Sends the line, then reads until a line feed arrives, the peer closes or waitMs has passed in
// total. The time left is recomputed each round, so partial reads share one budget: with 2000 and
// a first chunk after 300, the next poll waits at most 1700.
Answer ask(int fd, const std::string& line, int waitMs) {
    Answer answer;
    auto start = Clock::now();
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    while (answer.text.find('\n') == std::string::npos) {
        int left = waitMs - static_cast<int>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        pollfd p{fd, POLLIN, 0};
        // A time-out or poll error ends the read without setting closed, which is how a silent
        // instrument is told apart from a dropped connection.
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answer.closed = true;
            break;
        }
        answer.text.append(buffer, static_cast<std::size_t>(n));
    }
    // The time is measured when the loop ends, so for a silent instrument it covers the whole
    // wait.
    answer.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return answer;
}

TEST(SimInstrumentFaults, EachKindDoesWhatItsLogLineSays) {
    ServedInstruments served;
    std::string error;
    ASSERT_TRUE(served.add(InstrumentKind::kE8600b, kE8600bIp, &error)) << error;
    // At 100 percent every query is hit, which is why each iteration asserts that a FAULT line was
    // logged.
    served.paused([](InstrumentServer& s) { s.setRandomFaults(100, 11); });  // starts the loop
    std::map<std::string, int> seen;
    for (int query = 0; query < 12; ++query) {
        // A new connection is opened for each query, since a drop fault closes the one it hits.
        UniqueFd fd = connectLine();
        ASSERT_TRUE(fd.valid());
        std::size_t mark = served.logText().size();
        Answer answer = ask(fd.get(), "*IDN?\n", 2000);
        std::string log = served.logText().substr(mark);
        std::size_t at = log.find("FAULT ");
        ASSERT_NE(at, std::string::npos) << log;
        // The kind is cut out as in Device::faultSince: the text between "FAULT " and the next
        // colon.
        std::string kind = log.substr(at + 6, log.find(':', at) - at - 6);
        ++seen[kind];
        if (kind == "drop") {
            EXPECT_TRUE(answer.closed);
            EXPECT_EQ(answer.text.find('\n'), std::string::npos) << answer.text;
        } else if (kind == "late") {
            // The delay is the number after "answered " in the fault line; stoi stops at the first
            // non-digit.
            int late = std::stoi(log.substr(log.find("answered ", at) + 9));
            EXPECT_GE(late, 200);
            EXPECT_LE(late, 1500);
            EXPECT_NE(answer.text.find('\n'), std::string::npos);
            // The answer may not come sooner than the logged delay, allowing 20 ms for timer and
            // scheduling slack.
            EXPECT_GE(answer.ms, late - 20);
        } else if (kind == "overdue") {
            int late = std::stoi(log.substr(log.find("answered ", at) + 9));
            // An overdue answer comes later than the 2000 ms this read waits, so nothing is read.
            EXPECT_GT(late, 6000) << "beyond every time-out of the engine";
            EXPECT_EQ(answer.text, "");
        } else if (kind == "silent") {
            EXPECT_EQ(answer.text, "");
            // A silent instrument neither answers nor closes the connection.
            EXPECT_FALSE(answer.closed);
        } else {
            ADD_FAILURE() << "unknown fault kind '" << kind << "'";
        }
    }
    for (const char* kind : {"drop", "late", "overdue", "silent"}) EXPECT_GT(seen[kind], 0) << kind;

    // An instrument with a fault of its own keeps it.
    served.setFault(InstrumentKind::kE8600b, "garbage");
    UniqueFd fd = connectLine();
    std::size_t mark = served.logText().size();
    EXPECT_EQ(ask(fd.get(), "*IDN?\n", 2000).text, std::string(kGarbageReply) + "\n");
    EXPECT_EQ(served.logText().find("FAULT ", mark), std::string::npos);
}

}  // namespace
