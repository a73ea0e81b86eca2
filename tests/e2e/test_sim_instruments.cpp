// The simulated instruments: liblxi's own client against both VXI-11
// personalities, a hand-made ONC RPC client against the portmapper and the
// core channel, the E8600B's line protocol, every fault, and clients written
// elsewhere (lxi-tools, pyvisa-py) against the radado-sim-instruments binary.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lxi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.h"
#include "e2e/ServedInstruments.h"
#include "instruments/InstrumentServer.h"
#include "instruments/OncRpc.h"
#include "instruments/Scpi.h"
#include "instruments/Xdr.h"
#include "model/RfModel.h"
#include "util/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kGeneratorIp[] = "127.0.0.20";
constexpr char kAnalyzerIp[] = "127.0.0.21";
constexpr char kE8600bIp[] = "127.0.0.22";
constexpr char kGeneratorIdn[] = "Radado,SimGen-100,SN0001,1.0";
constexpr char kAnalyzerIdn[] = "Radado,SimSA-200,SN0002,1.0";
constexpr char kE8600bIdn[] = "Deviser,E8600B,SN123,1.0";
constexpr char kPython3[] = "/usr/bin/python3";
constexpr char kLxiTool[] = "/usr/bin/lxi";

// Whole milliseconds from since to now, truncated toward zero; the timing checks below compare it
// against lower and upper bounds.
long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---------------------------------------------------------------- sockets

UniqueFd connectTcp(const char* ip, uint16_t port) {
    // Opens a blocking IPv4 TCP socket and connects it to ip:port. If the connection fails, it
    // returns an invalid UniqueFd with errno still set by connect, so callers can test for
    // ECONNREFUSED.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // errno is saved before fd.reset() closes the socket, because that close could overwrite
        // it; the refuse tests read errno after the constructor returns.
        int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

// Keeps calling send until every byte has gone out, because one send may take only part of the
// buffer; returns false on the first error or zero-byte send.
bool sendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a connection the server has already closed fail with an
        // error, instead of raising SIGPIPE and ending the test process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
bool sendText(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// kData: bytes were appended. kClosed: recv gave zero or an error. kTimeout: poll found nothing
// readable in time.
enum class RecvResult { kData, kClosed, kTimeout };

// One recv with a bound on the wait.
RecvResult recvSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // A poll error is reported as kTimeout like an expired wait, so callers only need to tell
    // data, end of stream and silence apart.
    if (::poll(&p, 1, timeoutMs) <= 0) return RecvResult::kTimeout;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero from recv is an orderly close; a negative value is also reported as closed. Nothing is
    // appended in either case.
    if (n <= 0) return RecvResult::kClosed;
    into.append(buffer, static_cast<std::size_t>(n));
    return RecvResult::kData;
}

// A line read as the engine reads the E8600B: up to and with a line feed;
// the pieces as recv gave them.
struct LineRead {
    // The line including its trailing line feed when end is kData; otherwise whatever partial
    // bytes had come in before the timeout or close.
    std::string line;
    // One entry per recv that contributed to this line. The split fault tests use this to see that
    // a reply arrived in at least two pieces.
    std::vector<std::string> pieces;
    RecvResult end = RecvResult::kTimeout;  // kData once the line feed came
};

// A TCP client of the E8600B's line socket; bytes after a line feed wait
// for the next read.
class LineClient {
public:
    // Port 5025 is the E8600B's line socket. A failed connect leaves valid() false and errno as
    // connect set it.
    explicit LineClient(const char* ip, uint16_t port = 5025) : fd_(connectTcp(ip, port)) {}
    bool valid() const { return fd_.valid(); }
    int get() const { return fd_.get(); }
    bool send(const std::string& text) { return sendText(fd_.get(), text); }

    // Returns one line per call. Bytes that arrived after the first line feed stay in pending_, so
    // two commands sent in one write can be read back as two separate lines.
    LineRead readLine(int timeoutMs) {
        LineRead r;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Checks pending_ before any recv, so a line already buffered by an earlier call is
        // returned at once without waiting on the socket.
        while (pending_.find('\n') == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            std::string piece;
            // The remaining time is recomputed on each pass so the whole line shares one deadline.
            // Once the deadline has passed, max clamps it to 0, poll returns at once, and the read
            // ends as kTimeout.
            r.end = recvSome(fd_.get(), piece, std::max(left, 0));
            // On timeout or close the partial buffer becomes the line and is cleared, so a later
            // readLine does not see those bytes again.
            if (r.end != RecvResult::kData) {
                r.line = std::move(pending_);
                pending_.clear();
                return r;
            }
            r.pieces.push_back(piece);
            pending_ += piece;
        }
        // The +1 keeps the line feed in the line. For pending_ "ACP\r\nOK\n", end is 5: line is
        // "ACP\r\n" and "OK\n" stays for the next call.
        std::size_t end = pending_.find('\n') + 1;
        r.line = pending_.substr(0, end);
        pending_.erase(0, end);
        r.end = RecvResult::kData;
        return r;
    }

private:
    UniqueFd fd_;
    // Bytes received but not yet handed out as a line; they carry over between readLine calls.
    std::string pending_;
};

// ---------------------------------------------------------------- ONC RPC client

constexpr uint32_t kPortmapProgram = 100000;

// Builds an ONC RPC call body without record marking. Fields: xid, message type 0 (call), RPC
// version, program, version, procedure, then credential and verifier, then args. rpcVersion can be
// overridden to provoke a version mismatch.
Bytes callMessage(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args,
                  uint32_t rpcVersion = 2) {
    XdrWriter w;
    // The second word is the message type, 0 for a call; the server answers with type 1, which
    // parseReply checks.
    w.u32(xid).u32(0).u32(rpcVersion).u32(program).u32(version).u32(procedure);
    w.u32(0).u32(0).u32(0).u32(0);  // null credential and verifier
    w.raw(args);
    return w.take();
}

// The parts of an RPC reply the tests compare. body holds the raw XDR that follows the status
// word, so cases can compare it byte for byte with an XdrWriter result.
struct Reply {
    uint32_t xid = 0;
    bool denied = false;
    // With accepted replies this is compared with rpc::kSuccess, kGarbageArgs and the like; denied
    // replies carry a reject_stat, where 0 is RPC_MISMATCH.
    uint32_t stat = 0;  // accept_stat, or reject_stat when denied
    Bytes body;         // what follows the status
};

// Decodes xid, message type and reply status. For accepted replies it skips the verifier, then
// reads the status word. Returns nullopt if the message is not a reply or the reader ran short.
std::optional<Reply> parseReply(const Bytes& message) {
    XdrReader r(message);
    Reply reply;
    reply.xid = r.u32();
    // Message type 1 is a reply; anything else, including an echoed call, gives nullopt.
    if (r.u32() != 1) return std::nullopt;
    // Reply status 1 is MSG_DENIED; 0 is MSG_ACCEPTED, which carries a verifier before its
    // accept_stat.
    reply.denied = r.u32() == 1;
    if (!reply.denied) {
        // Skips the verifier: its flavor word, then its opaque body, limited to 400 bytes as RPC
        // auth bodies are.
        r.u32();
        r.opaque(400);
    }
    reply.stat = r.u32();
    if (!r.ok()) return std::nullopt;
    // Everything the reader has not consumed becomes body, counted back from the end. For a
    // GETPORT reply that is the single 4-byte port word.
    reply.body.assign(message.end() - static_cast<long>(r.remaining()), message.end());
    return reply;
}

// Reads one record (all its fragments) from a stream.
std::optional<Bytes> readRecord(int fd, int timeoutMs) {
    // raw holds the bytes received so far; pos marks how much of raw has already been consumed as
    // complete fragments.
    std::string raw;
    Bytes record;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t pos = 0;
    while (true) {
        // Takes as many complete fragments as raw holds before reading more. If a 4-byte mark is
        // there but its fragment is not, the inner break leaves the loop to receive the rest.
        while (raw.size() - pos >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + pos);
            // Big-endian fragment header. Mark 0x80000005 means last fragment, 5 bytes of data;
            // mark 0x0000000a means 10 bytes with more fragments to follow.
            uint32_t mark = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            std::size_t length = mark & 0x7fffffffu;
            // Waits for the whole fragment rather than copying part of it, so pos always lands on
            // a fragment header.
            if (raw.size() - pos - 4 < length) break;
            record.insert(record.end(), p + 4, p + 4 + length);
            pos += 4 + length;
            // The top bit marks the final fragment; the concatenated record is returned and any
            // bytes after it in raw are discarded.
            if (mark & 0x80000000u) return record;
        }
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // Gives up with nullopt when the deadline passes or the peer closes before a last fragment
        // arrives; tests then treat the call as unanswered.
        if (left <= 0 || recvSome(fd, raw, left) != RecvResult::kData) return std::nullopt;
    }
}

// A TCP ONC RPC client for one connection: each call frames a message, sends it, and waits for
// exactly one reply record on the same socket.
class RpcClient {
public:
    RpcClient(const char* ip, uint16_t port) : fd_(connectTcp(ip, port)) {}
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    std::optional<Reply> call(uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args,
                              int timeoutMs = 2000) {
        // Each call gets a new xid; the first call sends 0x1001, since xid_ starts at 0x1000 and
        // is incremented first.
        uint32_t xid = ++xid_;
        Bytes framed = rpc::frameRecord(callMessage(xid, program, version, procedure, args));
        if (!sendAll(fd_.get(), framed.data(), framed.size())) return std::nullopt;
        auto record = readRecord(fd_.get(), timeoutMs);
        if (!record) return std::nullopt;
        auto reply = parseReply(*record);
        // A reply whose xid differs from the call's is rejected. This is how a late reply to an
        // earlier call on the same connection is kept from passing as the answer to this one.
        if (reply && reply->xid != xid) return std::nullopt;
        return reply;
    }

private:
    UniqueFd fd_;
    uint32_t xid_ = 0x1000;
};

// Sends one unframed call in a single datagram (UDP RPC has no record marking) and waits up to 2 s
// for one datagram back.
std::optional<Reply> udpCall(const char* ip, uint16_t port, const Bytes& message) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    if (::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    // 9000 bytes is the largest reply datagram this helper accepts; the buffer is then shrunk to
    // what recv actually returned before parsing.
    Bytes buffer(9000);
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return parseReply(buffer);
}

// Portmap v2 mapping: program, version, protocol (6 for TCP, 17 for UDP, as IP protocol numbers),
// and port, which is left 0 in a query.
Bytes getPortArgs(uint32_t program, uint32_t version, uint32_t protocol) {
    return XdrWriter().u32(program).u32(version).u32(protocol).u32(0).take();
}
// rpcbind v3/v4 argument: program, version, netid ("tcp" or "udp"), then empty address and owner
// strings.
Bytes rpcbArgs(uint32_t program, uint32_t version, const std::string& netid) {
    return XdrWriter().u32(program).u32(version).string(netid).string("").string("").take();
}
// VXI-11 create_link arguments: client id 7, no lock, lock timeout 0, then the device name,
// "inst0" by default.
Bytes createLinkArgs(const std::string& device = "inst0") {
    return XdrWriter().i32(7).boolean(false).u32(0).string(device).take();
}
// VXI-11 device_write arguments: link id, io_timeout 1000 ms, lock_timeout 0, flags, then the data
// as XDR opaque. The default flags carry END; passing 0 sends a piece that the server must join
// with the next write.
Bytes writeArgs(uint32_t lid, const std::string& data, uint32_t flags = vxi11::kFlagEnd) {
    return XdrWriter()
        .u32(lid)
        .u32(1000)
        .u32(0)
        .u32(flags)
        .opaque(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
        .take();
}
// VXI-11 device_read arguments: link id, request size, io_timeout, lock_timeout 0, flags, and the
// termination character widened to a word. term only takes effect when flags carry kFlagTermChar.
Bytes readArgs(uint32_t lid, uint32_t size = 4096, uint32_t ioTimeout = 1000, uint32_t flags = 0, char term = 0) {
    return XdrWriter().u32(lid).u32(size).u32(ioTimeout).u32(0).u32(flags).u32(static_cast<uint8_t>(term)).take();
}

// Decoded device_read reply: VXI-11 error code, reason bits (END, CHR, REQCNT) and the data bytes.
struct ReadResp {
    uint32_t error = 0, reason = 0;
    std::string data;
};
// Returns nullopt unless the call was accepted with success, so transport failures and RPC-level
// errors both show up as a missing response.
std::optional<ReadResp> readResp(const std::optional<Reply>& reply) {
    if (!reply || reply->denied || reply->stat != rpc::kSuccess) return std::nullopt;
    XdrReader r(reply->body);
    ReadResp out;
    out.error = r.u32();
    out.reason = r.u32();
    // The data string is bounded at 1 MiB; a longer or truncated string makes the reader fail and
    // the result nullopt.
    auto data = r.string(1 << 20);
    if (!r.ok() || !data) return std::nullopt;
    out.data = *data;
    return out;
}

// ---------------------------------------------------------------- the server under test


// The station's three instruments on their usual addresses.
class SimInstr : public ::testing::Test, public ServedInstruments {
protected:
    // Starts a generator, an analyzer and an E8600B, each on its own loopback address, before each
    // test, and stops them after. Every TEST_F below talks to these three fresh instances.
    void SetUp() override {
        // Serving needs port 111 on these addresses; where that cannot be bound the test is
        // skipped instead of failed.
        if (!canServeInstrumentsOn(kGeneratorIp))
            GTEST_SKIP() << "port 111 on " << kGeneratorIp << " cannot be bound (not root in a private namespace)";
        lxi_init();
        std::string error;
        ASSERT_TRUE(add(InstrumentKind::kGenerator, kGeneratorIp, &error)) << error;
        ASSERT_TRUE(add(InstrumentKind::kAnalyzer, kAnalyzerIp, &error)) << error;
        ASSERT_TRUE(add(InstrumentKind::kE8600b, kE8600bIp, &error)) << error;
        start();
    }
    // stop() after every test, so a fault or model change set by one test does not carry into the
    // next.
    void TearDown() override { stop(); }
};

// A liblxi session, opened as the engine opens it.
class LxiSession {
public:
    // Port 0 and a null name are passed to lxi_connect with the VXI11 protocol. A negative id
    // means the connect failed; open() reports that, and the destructor disconnects only ids that
    // opened.
    explicit LxiSession(const char* ip, int timeoutMs = 3000) : id_(lxi_connect(ip, 0, nullptr, timeoutMs, VXI11)) {}
    ~LxiSession() {
        if (id_ >= 0) lxi_disconnect(id_);
    }
    LxiSession(const LxiSession&) = delete;
    LxiSession& operator=(const LxiSession&) = delete;

    bool open() const { return id_ >= 0; }
    bool send(const std::string& command, int timeoutMs = 3000) {
        return lxi_send(id_, command.c_str(), static_cast<int>(command.size()), timeoutMs) >= 0;
    }
    std::optional<std::string> receive(int timeoutMs = 3000) {
        char buffer[2048];
        // At most 2047 bytes are read, one less than the buffer; the string is built from the
        // returned count, not from a terminator.
        int n = lxi_receive(id_, buffer, sizeof buffer - 1, timeoutMs);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // A send followed by a receive, both with the same timeout; if the send fails, no receive is
    // attempted.
    std::optional<std::string> query(const std::string& command, int timeoutMs = 3000) {
        if (!send(command, timeoutMs)) return std::nullopt;
        return receive(timeoutMs);
    }

private:
    int id_;
};

// The engine's reading of an LXI ACP reply: three "%lE" numbers, at the
// start and after the first and second commas.
std::optional<std::vector<double>> readAcpLikeTheEngine(const std::string& reply) {
    // Reads three values with "%lE", which skips leading blanks. For
    // "-1.25E+01,-3.8E+01,-4.125E+01\n", it reads at 0, then after the comma at 9, then after the
    // comma at 19.
    std::vector<double> values;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        double v = 0;
        if (std::sscanf(reply.c_str() + pos, "%lE", &v) != 1) return std::nullopt;
        values.push_back(v);
        pos = reply.find(',', pos);
        // The first two values must each be followed by a comma. After the third, a missing comma
        // is accepted, and the position that results is not used.
        if (i < 2 && pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    return values;
}

// Splits on commas as getline sees them: "a,b,c\n" gives "a", "b", "c\n". A trailing comma does
// not add an empty last field.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream in(text);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    return fields;
}

// ================================================================ SCPI matching

struct HeaderCase {
    // An SCPI header pattern: upper case is the short form, lower case the rest of the long form,
    // [..] is an optional node, # is a numeric suffix, and a trailing ? marks a query.
    const char* pattern;
    const char* header;
    bool matches;
    int suffix;
};

// A header must match the pattern in short or long form for every node it names. A query header
// only matches a query pattern and the reverse. An empty suffix counts as 1, as with LPLot? and
// MARKer.
TEST(SimInstrScpi, HeadersMatchInShortAndLongFormWithOptionalNodesAndSuffixes) {
    const HeaderCase cases[] = {
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", ":POWer:LEVel", true, 1},
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", "pow", true, 1},
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", "SOUR:POW:LEV:IMM:AMPL", true, 1},
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", "POWE:LEV", false, 1},  // neither form
        {"[SOURce:]POWer[:LEVel][:IMMediate][:AMPLitude]", "POW:LEV?", false, 1},  // a query
        {"[SOURce:]FREQuency[:FIXed]", ":FREQ:FIXed", true, 1},
        {"[SENSe:]FREQuency:CENTer", "FREQ:CENT", true, 1},
        {"[SENSe:]FREQuency:CENTer", ":FREQuency:CENTer", true, 1},
        {"[SENSe:]FREQuency:CENTer", "SENSe:FREQuency:CENTer", true, 1},
        {"[SENSe:]FREQuency:CENTer", "FREQ", false, 1},
        {"[SENSe:]FREQuency:CENTer", "FREQ:CENT:", false, 1},
        {"FETCh:ACPower?", "FETC:ACPower?", true, 1},
        {"FETCh:ACPower?", "FETC:ACPower", false, 1},
        {"FETCh:LPLot#?", ":FETCH:LPLot3?", true, 3},
        {"FETCh:LPLot#?", ":FETCH:LPLot?", true, 1},
        {"FETCh:LPLot#?", ":FETCH:LPLotX?", false, 1},
        {"CALCulate:MARKer#:PEAK:EXCursion?", ":CALCulate:MARKer:PEAK:EXCursion?", true, 1},
        {"[SENSe:]ACPower:CARRier#:LIST:WIDTh", "ACP:CARR1:LIST:WIDT", true, 1},
        {"[SENSe:]ACPower:CARRier#:LIST:WIDTh", "ACP:CARR12:LIST:WIDT", true, 12},
        {"[FETCh:]ACPower?", "ACP?", true, 1},
        {"CONFigure?", "CONFigure?", true, 1},
        {"CONFigure:ACPower", "CONFigure?", false, 1},
        {"INSTrument[:SELect]", "INST:SEL", true, 1},
        {"INSTrument[:SELect]", "", false, 1},
        {"INSTrument[:SELect]", "::", false, 1},
    };
    for (const HeaderCase& c : cases) {
        // Starts at -1 so a match that never writes the suffix cannot pass by chance; the value is
        // only checked when a match is expected.
        int suffix = -1;
        EXPECT_EQ(matchScpiHeader(c.pattern, c.header, &suffix), c.matches) << c.pattern << " vs " << c.header;
        if (c.matches) {
            EXPECT_EQ(suffix, c.suffix) << c.pattern << " vs " << c.header;
        }
    }
}

struct NumberCase {
    const char* text;
    // Expected frequency in MHz, or nullopt when the text must be refused as a frequency.
    std::optional<double> mhz;
    // Expected level in dB, or nullopt when the text must be refused as a level.
    std::optional<double> db;
};

TEST(SimInstrScpi, NumbersWithUnits) {
    // A bare number is read as Hz for a frequency: "-33.500000" gives -33.5 Hz, which is
    // -0.0000335 MHz, while the same text is -33.5 as a level. "300kHz" is 0.3 MHz. A unit with no
    // number, an unknown unit, NaN and a value that overflows to infinity are all refused.
    const NumberCase cases[] = {
        {"5180MHz", 5180.0, std::nullopt},     {"5160 MHz", 5160.0, std::nullopt},
        {"2.412GHz", 2412.0, std::nullopt},    {"300kHz", 0.3, std::nullopt},
        {"40MHZ", 40.0, std::nullopt},         {"-45DBM", std::nullopt, -45.0},
        {"-33.500000", 0.0000335 * -1, -33.5}, {"", std::nullopt, std::nullopt},
        {"MHz", std::nullopt, std::nullopt},   {"12furlongs", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},   {"1e999", std::nullopt, std::nullopt},
    };
    for (const NumberCase& c : cases) {
        auto mhz = parseFrequencyMhz(c.text);
        auto db = parseLevelDb(c.text);
        ASSERT_EQ(mhz.has_value(), c.mhz.has_value()) << c.text;
        if (mhz) {
            EXPECT_NEAR(*mhz, *c.mhz, 1e-9) << c.text;
        }
        ASSERT_EQ(db.has_value(), c.db.has_value()) << c.text;
        if (db) {
            EXPECT_DOUBLE_EQ(*db, *c.db) << c.text;
        }
    }
}

struct FaultCase {
    // Fault text in the form KIND[:ms][@command][#times]; the cases check which combinations parse
    // and what each part becomes.
    const char* text;
    bool valid;
    FaultKind kind;
    int delayMs;
    // The command prefix the fault is limited to, or empty when it applies to every command.
    const char* only;
};

// Each invalid text must also leave an error message. "#0", a bare "#", a non-numeric count, a
// negative delay, a delay on silent, and "@" with no command are all rejected.
TEST(SimInstrScpi, FaultTexts) {
    const FaultCase cases[] = {
        {"silent", true, FaultKind::kSilent, 0, ""},
        {"late:1500", true, FaultKind::kLate, 1500, ""},
        {"late:250@FETC", true, FaultKind::kLate, 250, "FETC"},
        {"split", true, FaultKind::kSplit, kDefaultSplitGapMs, ""},
        {"split:5", true, FaultKind::kSplit, 5, ""},
        {"garbage@ACP?", true, FaultKind::kGarbage, 0, "ACP?"},
        {"late:4000@ACP?#1", true, FaultKind::kLate, 4000, "ACP?"},
        {"close#3", true, FaultKind::kClose, 0, ""},
        {"close#0", false, FaultKind::kNone, 0, ""},
        {"close#", false, FaultKind::kNone, 0, ""},
        {"close@ACP?#x", false, FaultKind::kNone, 0, ""},
        {"close@:FREQ:FIXed 5180MHz", true, FaultKind::kClose, 0, ":FREQ:FIXed 5180MHz"},
        {"refuse", true, FaultKind::kRefuse, 0, ""},
        {"none", true, FaultKind::kNone, 0, ""},
        {"late", false, FaultKind::kNone, 0, ""},
        {"late:soon", false, FaultKind::kNone, 0, ""},
        {"late:-5", false, FaultKind::kNone, 0, ""},
        {"silent:5", false, FaultKind::kNone, 0, ""},
        {"garbage@", false, FaultKind::kNone, 0, ""},
        {"explode", false, FaultKind::kNone, 0, ""},
    };
    for (const FaultCase& c : cases) {
        std::string error;
        auto fault = parseFault(c.text, &error);
        ASSERT_EQ(fault.has_value(), c.valid) << c.text << ": " << error;
        if (!fault) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(fault->kind, c.kind) << c.text;
        EXPECT_EQ(fault->delayMs, c.delayMs) << c.text;
        EXPECT_EQ(fault->onlyCommand, c.only) << c.text;
    }
    // The test expects the @ prefix to match regardless of case: "fetc:acp" applies to
    // "FETC:ACPower?" but not to "*IDN?". describeFault then gives back the canonical text with
    // the count.
    Fault fault = *parseFault("garbage@fetc:acp", nullptr);
    EXPECT_TRUE(fault.appliesTo("FETC:ACPower?"));
    EXPECT_FALSE(fault.appliesTo("*IDN?"));
    EXPECT_EQ(parseFault("late:4000@ACP?#2", nullptr)->times, 2);
    EXPECT_EQ(describeFault(*parseFault("late:4000@ACP?#2", nullptr)), "late:4000@ACP?#2");
}

// Record marking is fed one byte at a time to check that fragments are joined across arbitrary
// chunk boundaries, and that over-limit or empty records put the reader into a failed state.
TEST(SimInstrScpi, RecordMarkingJoinsFragmentsAndRefusesOversizedRecords) {
    rpc::RecordReader reader(64);
    // First record: a 3-byte fragment without the last bit, then a 2-byte fragment with it, giving
    // "abcde". Then a header for a 1-byte final fragment whose byte arrives only later.
    Bytes stream = {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x80, 0x00, 0x00, 0x02, 'd', 'e', 0x80, 0x00, 0x00, 0x01};
    for (uint8_t b : stream) reader.feed(std::span<const uint8_t>(&b, 1));  // a byte at a time
    auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->begin(), record->end()), "abcde");
    EXPECT_FALSE(reader.next());  // the second record is not complete
    uint8_t last = 'f';
    reader.feed(std::span<const uint8_t>(&last, 1));
    record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->begin(), record->end()), "f");

    // Each bad header fails against the 64-byte limit: a final fragment of 65 bytes, a non-final
    // fragment of 0x7fffffff bytes, and an empty final fragment.
    for (Bytes bad : {Bytes{0x80, 0x00, 0x00, 0x41}, Bytes{0x7f, 0xff, 0xff, 0xff}, Bytes{0x80, 0, 0, 0}}) {
        rpc::RecordReader r(64);
        r.feed(bad);
        EXPECT_FALSE(r.next());
        EXPECT_TRUE(r.failed());
    }
    // Three 30-byte fragments, none marked last, pass the 64-byte limit on the third (90 bytes)
    // even though each is small on its own.
    rpc::RecordReader growing(64);  // fragments that add up beyond the limit
    for (int i = 0; i < 3; ++i) {
        Bytes fragment = {0x00, 0x00, 0x00, 30};
        fragment.resize(34, 'x');
        growing.feed(fragment);
        growing.next();
    }
    EXPECT_TRUE(growing.failed());
}

// callMessage with four argument bytes is 44 bytes: 40 of header plus 4 of args. The header must
// parse to kOk with the args split off.
TEST(SimInstrScpi, CallHeadersAreBoundsChecked) {
    Bytes good = callMessage(9, 1, 2, 3, {0xaa, 0xbb, 0xcc, 0xdd});
    rpc::Call call;
    ASSERT_EQ(rpc::parseCall(good, call), rpc::CallParse::kOk);
    EXPECT_EQ(call.xid, 9u);
    EXPECT_EQ(call.args.size(), 4u);
    // cut + 4 < size gives cuts 0..39, so every length short of the full 40-byte header is tried
    // and each must be kMalformed, not read past the buffer.
    for (std::size_t cut = 0; cut + 4 < good.size(); ++cut) {  // every header cut short
        Bytes shortened(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(rpc::parseCall(shortened, call), rpc::CallParse::kMalformed) << cut;
    }
    // A call whose credential claims 401 bytes. The record is padded with 404 bytes (401 rounded
    // up to 4) plus 8 for a verifier, so the refusal comes from the size limit and not from
    // running short.
    Bytes bigCredential = XdrWriter().u32(1).u32(0).u32(2).u32(1).u32(1).u32(0).u32(1).u32(401).take();
    bigCredential.resize(bigCredential.size() + 404 + 8, 0);
    EXPECT_EQ(rpc::parseCall(bigCredential, call), rpc::CallParse::kMalformed);
    // RPC version 3 in an otherwise good header gives a version mismatch instead of kMalformed.
    EXPECT_EQ(rpc::parseCall(callMessage(1, 1, 1, 1, {}, 3), call), rpc::CallParse::kRpcVersionMismatch);
}

// ================================================================ liblxi's own client

TEST_F(SimInstr, LxiIdentityFromBothVxi11Personalities) {
    struct Case {
        const char* ip;
        const char* identity;
    } cases[] = {{kGeneratorIp, kGeneratorIdn}, {kAnalyzerIp, kAnalyzerIdn}};
    for (const Case& c : cases) {
        LxiSession session(c.ip);
        ASSERT_TRUE(session.open()) << c.ip;
        EXPECT_EQ(session.query("*IDN?\n"), std::string(c.identity) + "\n") << c.ip;
        // The same reply must come back whether or not the command ended in a line feed, so the
        // server adds exactly one line feed to the answer either way.
        EXPECT_EQ(session.query("*IDN?"), std::string(c.identity) + "\n") << c.ip << " without a line feed";
    }
    // The log must show a lookup of the VXI-11 core program on TCP, which is how liblxi reached
    // the core port.
    EXPECT_NE(logText().find("program 0x0607af v1 tcp -> "), std::string::npos) << logText();
}

TEST_F(SimInstr, LxiGeneratorKeepsLevelAndFrequency) {
    // The cases run in order on one session, so each case's expected values include what earlier
    // cases set: the third sets only a level and keeps 2412 MHz; the last is refused and keeps the
    // fourth's values.
    struct Case {
        std::vector<std::string> commands;
        double level, frequency;
    } cases[] = {
        {{":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM"}, -60.0, 5180.0},
        {{":FREQ:FIXed 2412MHz", ":POWer:LEVel 5DBM"}, 5.0, 2412.0},
        {{":POWer:LEVel -127DBM"}, -127.0, 2412.0},
        {{"SOURce:FREQuency 5.5GHz", "pow:lev -30.5 dBm"}, -30.5, 5500.0},
        {{":POWer:LEVel loudDBM"}, -30.5, 5500.0},  // refused, nothing changes
    };
    // The carrier also goes to the station model the devices under test read.
    RfModel rf;
    // Connects the server's model to a local RfModel so the generator output written by the
    // instrument can be read straight from rf.
    paused([&](InstrumentServer& s) { s.model().rf = &rf; });
    EXPECT_FALSE(rf.generator().levelSet);
    LxiSession session(kGeneratorIp);
    ASSERT_TRUE(session.open());
    for (const Case& c : cases) {
        for (const std::string& command : c.commands) ASSERT_TRUE(session.send(command)) << command;
        char level[32];
        // The generator answers its level with two decimals and a line feed: -30.5 gives
        // "-30.50\n".
        std::snprintf(level, sizeof level, "%.2f\n", c.level);
        EXPECT_EQ(session.query(":POWer:LEVel?"), level);
        paused([&](InstrumentServer& s) {
            EXPECT_DOUBLE_EQ(s.model().generator.levelDbm, c.level) << c.commands[0];
            EXPECT_DOUBLE_EQ(s.model().generator.frequencyMhz, c.frequency) << c.commands[0];
            EXPECT_TRUE(s.model().generator.levelSet);
        });
        GeneratorOutput out = rf.generator();
        EXPECT_TRUE(out.levelSet);
        // Published in whole centi-dBm and kHz: -30.5 dBm is -3050, and 5500 MHz (from "5.5GHz")
        // is 5500000 kHz.
        EXPECT_EQ(out.levelCentiDbm, std::lround(c.level * 100)) << c.commands[0];
        EXPECT_EQ(out.frequencyKhz, std::lround(c.frequency * 1000)) << c.commands[0];
    }
    // Disconnects the local RfModel from the server's model before rf goes out of scope at the end
    // of the test.
    paused([](InstrumentServer& s) { s.model().rf = nullptr; });
}

TEST_F(SimInstr, LxiAnalyzerAnswersFromTheModel) {
    paused([](InstrumentServer& s) {
        AnalyzerModel& a = s.model().analyzer;
        a.acp = {-12.5, -38.0, -41.25};
        a.channelPowerDbm = -20.0;
        // Channel power is looked up by the current centre: 5200 gives -11.5 and 5160 gives -50. A
        // centre with no entry, such as 5300 later on, falls back to channelPowerDbm, -20.
        a.channelPowerByCentre = {{5160, -50.0}, {5200, -11.5}, {5240, -52.5}};
        a.logPlot = {-70.0, -80.5};
        // Trace 2 has its own log plot; LPLot1 answers from logPlot.
        a.logPlotByTrace[2] = {-91.0, -92.0, -93.5};
        a.peakExcursionDb = 7.5;
    });
    LxiSession session(kAnalyzerIp);
    ASSERT_TRUE(session.open());
    struct Step {
        const char* command;
        std::optional<std::string> reply;
    } steps[] = {
        {"INST:SEL SA", std::nullopt},
        {"FREQ:CENT 5200MHz", std::nullopt},
        {"CORR:SA:GAIN -33.500000", std::nullopt},
        {"FETC:ACPower?", "-1.250000E+01,-3.800000E+01,-4.125000E+01\n"},
        {"MEASure:CHPower:CHPower?", "-1.150000E+01\n"},
        {":CHPower:BANDwidth:RESolution 300kHz", std::nullopt},
        {":CHPower:BANDwidth:INTegration 40MHz", std::nullopt},
        {":CHPower:FREQuency:SPAN 200MHz", std::nullopt},
        {":FREQuency:CENTer 5160 MHz", std::nullopt},
        {":FETCH:CHPower?", "-5.000000E+01\n"},
        {":FREQuency:CENTer 5240 MHz", std::nullopt},
        {":FETCH:CHPower?", "-5.250000E+01\n"},
        {":FREQuency:CENTer 5300 MHz", std::nullopt},
        {":FETCH:CHPower?", "-2.000000E+01\n"},
        {"INST:SEL PNOISE", std::nullopt},
        {":INIT:CONT ON", std::nullopt},
        {":FETCH:LPLot1?", "-7.000000E+01,-8.050000E+01\n"},
        {":FETCH:LPLot2?", "-9.100000E+01,-9.200000E+01,-9.350000E+01\n"},
        {"MEASure:ACPower?", "-1.250000E+01,-3.800000E+01,-4.125000E+01\n"},
        {"ACP:CARR1:LIST:WIDT 40MHz", std::nullopt},
        {"ACP:CARR1:LIST:BAND 40MHz", std::nullopt},
        {"ACP:OFFS1:LIST:BAND 40MHz", std::nullopt},
        {"ACP:OFFS1:LIST:40,0,0,0,0,0", std::nullopt},
        {"INST:SEL SA", std::nullopt},
        {"CALC:MARK:PEAK:SEAR:MODE MAX", std::nullopt},
        {":CALCulate:MARKer:PEAK:EXCursion?", "7.500000E+00\n"},
    };
    // Steps with a reply are sent as queries and compared whole, line feed included. The others
    // are plain sends that must only be accepted.
    for (const Step& step : steps) {
        if (step.reply) {
            EXPECT_EQ(session.query(step.command), step.reply) << step.command;
        } else {
            EXPECT_TRUE(session.send(step.command)) << step.command;
        }
    }
    // Parses the ACP answer the same way the engine does, so a format change that the engine could
    // not read would fail here.
    auto acp = readAcpLikeTheEngine(*session.query("FETC:ACPower?"));
    ASSERT_TRUE(acp);
    EXPECT_EQ(*acp, (std::vector<double>{-12.5, -38.0, -41.25}));

    // The model after the steps: the last INST:SEL was SA, the last centre 5300, and setup holds
    // each setting command under its long-form header with the value text as sent.
    paused([](InstrumentServer& s) {
        const AnalyzerModel& a = s.model().analyzer;
        EXPECT_EQ(a.mode, "SA");
        EXPECT_DOUBLE_EQ(a.centreMhz, 5300.0);
        EXPECT_DOUBLE_EQ(a.externalGainDb, -33.5);
        EXPECT_TRUE(a.continuous);
        EXPECT_EQ(a.measurement, "ACP");
        const std::map<std::string, std::string> setup = {
            {"ACPower:CARRier1:LIST:WIDTh", "40MHz"},    {"ACPower:CARRier1:LIST:BANDwidth", "40MHz"},
            {"ACPower:OFFSet1:LIST:BANDwidth", "40MHz"}, {"ACPower:OFFSet1:LIST", "40,0,0,0,0,0"},
            {"CHPower:BANDwidth:RESolution", "300kHz"},  {"CHPower:BANDwidth:INTegration", "40MHz"},
            {"CHPower:FREQuency:SPAN", "200MHz"},        {"CALCulate:MARKer1:PEAK:SEARch:MODE", "MAX"},
        };
        EXPECT_EQ(a.setup, setup);
    });
}

// Scripted replies override the model. A reply set without a line feed still comes back with one,
// and the stored key "SYST:ERR?" answers the lower-case "syst:err?".
TEST_F(SimInstr, LxiScriptedRepliesAndUnknownCommands) {
    paused([](InstrumentServer& s) {
        s.setReply(InstrumentKind::kAnalyzer, "FETC:ACPower?", "-1.0E+01,-4.0E+01");
        s.setReply(InstrumentKind::kAnalyzer, "SYST:ERR?", "+0,\"No error\"\n");
    });
    LxiSession session(kAnalyzerIp);
    ASSERT_TRUE(session.open());
    EXPECT_EQ(session.query("FETC:ACPower?"), "-1.0E+01,-4.0E+01\n");
    EXPECT_EQ(session.query("syst:err?"), "+0,\"No error\"\n");
    // A command nobody knows gets no answer: the read waits out its time-out.
    EXPECT_TRUE(session.send("BOGUS:THING 5"));
    // An unknown command produces no reply, so the read must run out its full 1000 ms and return
    // nothing.
    EXPECT_EQ(session.receive(1000), std::nullopt);
    EXPECT_NE(logText().find("\"BOGUS:THING 5\": unknown command"), std::string::npos) << logText();
    // An unread answer is dropped by the next command.
    EXPECT_TRUE(session.send("*IDN?"));
    EXPECT_TRUE(session.send("INST:SEL SA"));
    EXPECT_EQ(session.query("*OPC?"), "1\n");
}

// ================================================================ ONC RPC by hand

TEST_F(SimInstr, RpcPortmapperOverTcpAndUdp) {
    // The generator's core port is chosen by the server; 0 would mean no core channel is
    // registered.
    const uint16_t core = server_.corePort(InstrumentKind::kGenerator);
    ASSERT_NE(core, 0);
    // rpcbind's universal address: the IP, then the port's high and low bytes. Port 1234 gives
    // "127.0.0.20.4.210", since 4 * 256 + 210 = 1234.
    const std::string universal =
        std::string(kGeneratorIp) + "." + std::to_string(core >> 8) + "." + std::to_string(core & 255);
    struct Case {
        const char* what;
        uint32_t program, version, procedure;
        Bytes args;
        bool denied;
        uint32_t stat;
        Bytes body;
    } cases[] = {
        {"null", kPortmapProgram, 2, 0, {}, false, rpc::kSuccess, {}},
        {"GETPORT core tcp", kPortmapProgram, 2, 3, getPortArgs(vxi11::kCoreProgram, 1, 6), false, rpc::kSuccess,
         XdrWriter().u32(core).take()},
        {"GETPORT core udp", kPortmapProgram, 2, 3, getPortArgs(vxi11::kCoreProgram, 1, 17), false, rpc::kSuccess,
         XdrWriter().u32(0).take()},
        {"GETPORT core v2", kPortmapProgram, 2, 3, getPortArgs(vxi11::kCoreProgram, 2, 6), false, rpc::kSuccess,
         XdrWriter().u32(0).take()},
        {"GETPORT portmapper", kPortmapProgram, 2, 3, getPortArgs(kPortmapProgram, 2, 17), false, rpc::kSuccess,
         XdrWriter().u32(111).take()},
        {"GETPORT cut short",
         kPortmapProgram,
         2,
         3,
         XdrWriter().u32(vxi11::kCoreProgram).take(),
         false,
         rpc::kGarbageArgs,
         {}},
        {"v3 GETADDR", kPortmapProgram, 3, 3, rpcbArgs(vxi11::kCoreProgram, 1, "tcp"), false, rpc::kSuccess,
         XdrWriter().string(universal).take()},
        {"v4 GETADDR", kPortmapProgram, 4, 3, rpcbArgs(vxi11::kCoreProgram, 1, "tcp"), false, rpc::kSuccess,
         XdrWriter().string(universal).take()},
        {"v4 GETVERSADDR", kPortmapProgram, 4, 9, rpcbArgs(vxi11::kCoreProgram, 1, "tcp"), false, rpc::kSuccess,
         XdrWriter().string(universal).take()},
        {"v4 GETVERSADDR v9", kPortmapProgram, 4, 9, rpcbArgs(vxi11::kCoreProgram, 9, "tcp"), false, rpc::kSuccess,
         XdrWriter().string("").take()},
        {"v4 GETADDR udp", kPortmapProgram, 4, 3, rpcbArgs(vxi11::kCoreProgram, 1, "udp"), false, rpc::kSuccess,
         XdrWriter().string("").take()},
        {"v4 GETADDR netid too long",
         kPortmapProgram,
         4,
         3,
         rpcbArgs(vxi11::kCoreProgram, 1, std::string(300, 't')),
         false,
         rpc::kGarbageArgs,
         {}},
        {"v2 SET", kPortmapProgram, 2, 1, getPortArgs(1, 1, 6), false, rpc::kProcUnavail, {}},
        {"v5", kPortmapProgram, 5, 0, {}, false, rpc::kProgMismatch, XdrWriter().u32(2).u32(4).take()},
        {"v1", kPortmapProgram, 1, 0, {}, false, rpc::kProgMismatch, XdrWriter().u32(2).u32(4).take()},
        {"another program", 100003, 3, 0, {}, false, rpc::kProgUnavail, {}},
    };
    // Every case is sent both ways: on one TCP connection reused across cases, then as separate
    // UDP datagrams with xid 77. Both must give the same stat and body.
    for (bool udp : {false, true}) {
        RpcClient tcp(kGeneratorIp, 111);
        ASSERT_TRUE(tcp.connected());
        for (const Case& c : cases) {
            std::optional<Reply> reply =
                udp ? udpCall(kGeneratorIp, 111, callMessage(77, c.program, c.version, c.procedure, c.args))
                    : tcp.call(c.program, c.version, c.procedure, c.args);
            ASSERT_TRUE(reply) << c.what << (udp ? " udp" : " tcp");
            EXPECT_EQ(reply->denied, c.denied) << c.what;
            EXPECT_EQ(reply->stat, c.stat) << c.what << (udp ? " udp" : " tcp");
            EXPECT_EQ(reply->body, c.body) << c.what << (udp ? " udp" : " tcp");
        }
    }
    // DUMP lists the core channel.
    RpcClient tcp(kGeneratorIp, 111);
    auto dump = tcp.call(kPortmapProgram, 2, 4, {});
    ASSERT_TRUE(dump);
    XdrReader r(dump->body);
    bool foundCore = false;
    // DUMP returns an XDR list: each entry is preceded by a boolean true, and a false ends the
    // list. The loop stops at that false or when the reader fails.
    while (r.ok() && r.boolean()) {
        uint32_t program = r.u32(), version = r.u32(), protocol = r.u32(), port = r.u32();
        if (program == vxi11::kCoreProgram && version == 1 && protocol == 6 && port == core) foundCore = true;
    }
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(foundCore);
    // RPC version 3 is denied with the supported range.
    auto denied = udpCall(kGeneratorIp, 111, callMessage(5, kPortmapProgram, 2, 0, {}, 3));
    ASSERT_TRUE(denied);
    EXPECT_TRUE(denied->denied);
    EXPECT_EQ(denied->stat, 0u);  // RPC_MISMATCH
    // A denied RPC_MISMATCH carries the lowest and highest RPC versions supported, both 2.
    EXPECT_EQ(denied->body, XdrWriter().u32(2).u32(2).take());
}

// Works the core channel by hand: create_link, split writes, chunked and term-char reads,
// io_timeout, a series of bad calls, then abort and destroy_link.
TEST_F(SimInstr, RpcCoreChannel) {
    RpcClient core(kAnalyzerIp, server_.corePort(InstrumentKind::kAnalyzer));
    ASSERT_TRUE(core.connected());
    auto created = core.call(vxi11::kCoreProgram, 1, vxi11::kCreateLink, createLinkArgs());
    ASSERT_TRUE(created);
    ASSERT_EQ(created->stat, rpc::kSuccess);
    // create_link reply: error, link id, abort port, then maximum receive size. remaining() == 0
    // checks there is nothing after it.
    XdrReader link(created->body);
    EXPECT_EQ(link.u32(), 0u);
    const uint32_t lid = link.u32();
    const uint32_t abortPort = link.u32();
    EXPECT_GE(link.u32(), 1024u);  // max receive size
    EXPECT_TRUE(link.ok());
    EXPECT_EQ(link.remaining(), 0u);

    // A command in two writes, the first without END.
    auto w1 = core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(lid, "*ID", 0));
    ASSERT_TRUE(w1);
    // Each write reply is error 0 and the byte count taken: 3 for "*ID" and again 3 for "N?\n".
    EXPECT_EQ(w1->body, XdrWriter().u32(0).u32(3).take());
    auto w2 = core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(lid, "N?\n"));
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2->body, XdrWriter().u32(0).u32(3).take());
    // Read back in pieces of 5 bytes: REQCNT until the last, which has END.
    std::string joined;
    // The 28-byte identity with its line feed comes back as five 5-byte pieces with REQCNT, then 3
    // bytes with END. The cap of 20 reads stops the loop if END never arrives.
    for (int i = 0; i < 20; ++i) {
        auto r = readResp(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(lid, 5)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 0u);
        joined += r->data;
        if (r->reason & vxi11::kReasonEnd) {
            EXPECT_LE(r->data.size(), 5u);
            break;
        }
        EXPECT_EQ(r->reason, vxi11::kReasonRequestCount);
        EXPECT_EQ(r->data.size(), 5u);
    }
    EXPECT_EQ(joined, std::string(kAnalyzerIdn) + "\n");

    // A termination character ends a read early.
    ASSERT_TRUE(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(lid, "FETC:ACP?")));
    // With kFlagTermChar and ',' the read stops right after the first comma with reason CHR; the
    // next plain read gets the rest of the answer up to END.
    auto upToComma = readResp(
        core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(lid, 4096, 1000, vxi11::kFlagTermChar, ',')));
    ASSERT_TRUE(upToComma);
    EXPECT_EQ(upToComma->data, "-1.000000E+01,");
    EXPECT_EQ(upToComma->reason, vxi11::kReasonChar);
    auto rest = readResp(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(lid)));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data, "-4.500000E+01,-4.700000E+01\n");
    EXPECT_EQ(rest->reason, vxi11::kReasonEnd);

    // Nothing asked: the read times out after its io_timeout.
    auto start = Clock::now();
    // With no pending answer the read returns kErrIoTimeout after its 200 ms io_timeout. The 180
    // ms bound allows for clock granularity.
    auto idle = readResp(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(lid, 4096, 200)));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->error, vxi11::kErrIoTimeout);
    EXPECT_GE(elapsedMs(start), 180);

    // Errors that belong to VXI-11 come back as a successful RPC with an error code in the body.
    // Malformed arguments get kGarbageArgs, unsupported procedures kProcUnavail, and version 2
    // gets kProgMismatch with range 1..1.
    struct Case {
        const char* what;
        uint32_t version, procedure;
        Bytes args;
        uint32_t stat;
        Bytes body;
    } cases[] = {
        {"write, unknown link", 1, vxi11::kDeviceWrite, writeArgs(lid + 100, "*IDN?"), rpc::kSuccess,
         XdrWriter().u32(vxi11::kErrInvalidLink).u32(0).take()},
        {"read, unknown link", 1, vxi11::kDeviceRead, readArgs(lid + 100), rpc::kSuccess,
         XdrWriter().u32(vxi11::kErrInvalidLink).u32(0).u32(0).take()},
        {"destroy, unknown link", 1, vxi11::kDestroyLink, XdrWriter().u32(lid + 100).take(), rpc::kSuccess,
         XdrWriter().u32(vxi11::kErrInvalidLink).take()},
        {"write, data longer than sent",
         1,
         vxi11::kDeviceWrite,
         XdrWriter().u32(lid).u32(0).u32(0).u32(8).u32(1000).u32(0).take(),
         rpc::kGarbageArgs,
         {}},
        {"write, data over the maximum",
         1,
         vxi11::kDeviceWrite,
         writeArgs(lid, std::string(vxi11::kMaxRecvSize + 1, 'x')),
         rpc::kGarbageArgs,
         {}},
        {"read, cut short", 1, vxi11::kDeviceRead, XdrWriter().u32(lid).take(), rpc::kGarbageArgs, {}},
        {"create_link, name too long",
         1,
         vxi11::kCreateLink,
         createLinkArgs(std::string(300, 'i')),
         rpc::kGarbageArgs,
         {}},
        {"device_readstb", 1, 13, XdrWriter().u32(lid).u32(0).u32(0).u32(0).take(), rpc::kProcUnavail, {}},
        {"device_clear", 1, 15, XdrWriter().u32(lid).u32(0).u32(0).u32(0).take(), rpc::kProcUnavail, {}},
        {"version 2", 2, vxi11::kCreateLink, createLinkArgs(), rpc::kProgMismatch, XdrWriter().u32(1).u32(1).take()},
        {"null", 1, 0, {}, rpc::kSuccess, {}},
    };
    for (const Case& c : cases) {
        auto reply = core.call(vxi11::kCoreProgram, c.version, c.procedure, c.args);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_FALSE(reply->denied) << c.what;
        EXPECT_EQ(reply->stat, c.stat) << c.what;
        EXPECT_EQ(reply->body, c.body) << c.what;
    }
    // The link still works after all that.
    ASSERT_TRUE(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(lid, "*IDN?")));
    auto idn = readResp(core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(lid)));
    ASSERT_TRUE(idn);
    EXPECT_EQ(idn->data, std::string(kAnalyzerIdn) + "\n");

    // The abort channel answers device_abort.
    RpcClient abortChannel(kAnalyzerIp, static_cast<uint16_t>(abortPort));
    ASSERT_TRUE(abortChannel.connected());
    auto aborted = abortChannel.call(vxi11::kAbortProgram, 1, vxi11::kDeviceAbort, XdrWriter().u32(lid).take());
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->body, XdrWriter().u32(0).take());

    auto destroyed = core.call(vxi11::kCoreProgram, 1, vxi11::kDestroyLink, XdrWriter().u32(lid).take());
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->body, XdrWriter().u32(0).take());
    // After destroy_link the same link id is unknown, and a write on it gets kErrInvalidLink.
    auto gone = core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(lid, "*IDN?"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->body, XdrWriter().u32(vxi11::kErrInvalidLink).u32(0).take());
}

// Bad framing or headers make the server close that one connection without a reply, while new
// connections are still served.
TEST_F(SimInstr, RpcFramingFaultsCloseOnlyTheirConnection) {
    const uint16_t port = server_.corePort(InstrumentKind::kGenerator);
    // A call split into two fragments, each sent on its own, is joined.
    {
        RpcClient core(kGeneratorIp, port);
        Bytes message = callMessage(42, vxi11::kCoreProgram, 1, 0, {});
        // The call is split after its first 10 bytes: a non-final fragment of 10, then a final
        // fragment with the rest. The 20 ms pause makes it likely they arrive in separate reads.
        Bytes first = XdrWriter().u32(10).raw(std::span<const uint8_t>(message.data(), 10)).take();
        Bytes second = XdrWriter()
                           .u32(0x80000000u | static_cast<uint32_t>(message.size() - 10))
                           .raw(std::span<const uint8_t>(message.data() + 10, message.size() - 10))
                           .take();
        ASSERT_TRUE(sendAll(core.fd(), first.data(), first.size()));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(sendAll(core.fd(), second.data(), second.size()));
        auto record = readRecord(core.fd(), 2000);
        ASSERT_TRUE(record);
        auto reply = parseReply(*record);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->xid, 42u);
        EXPECT_EQ(reply->stat, rpc::kSuccess);
    }
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"fragment of 2 GB", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"empty record", {0x80, 0, 0, 0}},
        {"header cut short", rpc::frameRecord(Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2})},
        {"credential over 400 bytes", rpc::frameRecord(XdrWriter()
                                                           .u32(1)
                                                           .u32(0)
                                                           .u32(2)
                                                           .u32(vxi11::kCoreProgram)
                                                           .u32(1)
                                                           .u32(0)
                                                           .u32(1)
                                                           .u32(1000)
                                                           .raw(Bytes(1000, 0))
                                                           .u32(0)
                                                           .u32(0)
                                                           .take())},
    };
    for (const Case& c : cases) {
        RpcClient bad(kGeneratorIp, port);
        ASSERT_TRUE(sendAll(bad.fd(), c.bytes.data(), c.bytes.size())) << c.what;
        std::string got;
        RecvResult result = RecvResult::kData;
        while (result == RecvResult::kData) result = recvSome(bad.fd(), got, 2000);
        // Each bad input must end with the server closing the socket and nothing received before
        // that.
        EXPECT_EQ(result, RecvResult::kClosed) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        // Others are served as before.
        LxiSession session(kGeneratorIp);
        ASSERT_TRUE(session.open()) << c.what;
        EXPECT_EQ(session.query("*IDN?\n"), std::string(kGeneratorIdn) + "\n") << c.what;
    }
    // A message that is not a call is ignored; the connection goes on.
    RpcClient core(kGeneratorIp, port);
    // Message type 1 (a reply) sent to the server is dropped without closing. The following call's
    // reply still matches its xid, which shows nothing was sent back for the dropped message.
    Bytes notCall = rpc::frameRecord(XdrWriter().u32(3).u32(1).u32(0).take());
    ASSERT_TRUE(sendAll(core.fd(), notCall.data(), notCall.size()));
    auto reply = core.call(vxi11::kCoreProgram, 1, 0, {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->stat, rpc::kSuccess);
}

// ================================================================ the E8600B's lines

TEST_F(SimInstr, E8600bLineProtocolAsTheEngineSpeaksIt) {
    // The E8600B line protocol: commands end in CR LF. Answers end in LF, except CONFigure?, which
    // ends in CR LF. CONFigure:ACPower gets no answer, and each setting gets "OK\n".
    paused([](InstrumentServer& s) { s.model().e8600b.acp = {-8.25, -36.5, -39.75}; });
    LineClient fd(kE8600bIp);
    ASSERT_TRUE(fd.valid());
    struct Step {
        const char* command;
        std::optional<std::string> reply;
    } steps[] = {
        {"*IDN?", std::string(kE8600bIdn) + "\n"},
        {"CONFigure?", "ACP\r\n"},
        {"CONFigure:ACPower", std::nullopt},
        {"SENSe:FREQuency:CENTer 5200MHz", "OK\n"},
        {"ACPower:CARRier:BANDwidth 40MHZ", "OK\n"},
        {"ACPower:CARRier:COUNt 1", "OK\n"},
        {"ACPower:CARRier:RCARrier:AUTO ON", "OK\n"},
        {"ACPower:OFFSet:BANDwidth 40MHz", "OK\n"},
        {"ACPower:OFFSet:COUNt 2", "OK\n"},
        {"ACPower:OFFSet:LIST 40MHz,80MHz", "OK\n"},
        {"SENSe:BANDwidth:RESolution 300KHz", "OK\n"},
    };
    for (const Step& step : steps) {
        // Commands with no expected reply are not read after; the next readLine must still return
        // only the next command's answer.
        ASSERT_TRUE(fd.send(std::string(step.command) + "\r\n"));
        if (!step.reply) continue;
        LineRead r = fd.readLine(2000);
        EXPECT_EQ(r.end, RecvResult::kData) << step.command;
        EXPECT_EQ(r.line, *step.reply) << step.command;  // nothing stray from the command before
    }
    ASSERT_TRUE(fd.send("ACP?\r\n"));
    LineRead acp = fd.readLine(2000);
    ASSERT_EQ(acp.end, RecvResult::kData);
    // The ACP answer is a comma list of at least 7 fields, whose 2nd, 5th and 7th hold the three
    // model values.
    std::vector<std::string> fields = splitFields(acp.line);
    ASSERT_GE(fields.size(), 7u) << acp.line;
    // Takes a 1-based field index; a field that does not parse stays NaN and also fails the
    // EXPECT.
    auto field = [&](int n) {
        double v = NAN;
        EXPECT_EQ(std::sscanf(fields[static_cast<std::size_t>(n - 1)].c_str(), "%lE", &v), 1) << acp.line;
        return v;
    };
    EXPECT_DOUBLE_EQ(field(2), -8.25);
    EXPECT_DOUBLE_EQ(field(5), -36.5);
    EXPECT_DOUBLE_EQ(field(7), -39.75);

    // The setup map drops the optional SENSe: prefix ("BANDwidth:RESolution") and keeps the value
    // text exactly as sent, case included ("40MHZ").
    paused([](InstrumentServer& s) {
        const E8600bModel& e = s.model().e8600b;
        EXPECT_DOUBLE_EQ(e.centreMhz, 5200.0);
        const std::map<std::string, std::string> setup = {
            {"ACPower:CARRier:BANDwidth", "40MHZ"},  {"ACPower:CARRier:COUNt", "1"},
            {"ACPower:CARRier:RCARrier:AUTO", "ON"}, {"ACPower:OFFSet:BANDwidth", "40MHz"},
            {"ACPower:OFFSet:COUNt", "2"},           {"ACPower:OFFSet:LIST", "40MHz,80MHz"},
            {"BANDwidth:RESolution", "300KHz"},
        };
        EXPECT_EQ(e.setup, setup);
    });
}

TEST_F(SimInstr, E8600bScriptedIdentityAndConfiguration) {
    struct Case {
        std::string identity, configuration;
    } cases[] = {
        {"Keysight Technologies,N9020A,MY1234,A.10", "SAN"},
        {"Deviser,E8600B,SN999,2.0", "ACPower"},
        {"Deviser,E8600B,SN123,1.0", "ACP;SAN"},
    };
    for (const Case& c : cases) {
        paused([&](InstrumentServer& s) {
            s.model().e8600b.identity = c.identity;
            s.model().e8600b.configuration = c.configuration;
        });
        LineClient fd(kE8600bIp);
        ASSERT_TRUE(fd.valid());
        // Both commands go out in one write; readLine hands back the two answers one at a time
        // from its buffer.
        ASSERT_TRUE(fd.send("*IDN?\r\nCONFigure?\r\n"));
        EXPECT_EQ(fd.readLine(2000).line, c.identity + "\n");
        EXPECT_EQ(fd.readLine(2000).line, c.configuration + "\r\n");
    }
}

TEST_F(SimInstr, E8600bOverlongLineClosesTheConnection) {
    LineClient fd(kE8600bIp);
    ASSERT_TRUE(fd.valid());
    // 5000 bytes with no line feed; the server must close this connection, then accept a new one
    // and answer it normally.
    ASSERT_TRUE(fd.send(std::string(5000, 'A')));
    std::string got;
    RecvResult result = RecvResult::kData;
    while (result == RecvResult::kData) result = recvSome(fd.get(), got, 2000);
    EXPECT_EQ(result, RecvResult::kClosed);
    LineClient again(kE8600bIp);
    ASSERT_TRUE(again.send("*IDN?\n"));
    EXPECT_EQ(again.readLine(2000).line, std::string(kE8600bIdn) + "\n");
}

// ================================================================ faults

TEST_F(SimInstr, FaultE8600b) {
    const std::string full = std::string(kE8600bIdn) + "\n";
    struct Case {
        const char* fault;
        // Each check gets the socket, the line read and the milliseconds from send to the end of
        // the read.
        std::function<void(int fd, const LineRead& r, long ms)> check;
    } cases[] = {
        {"none",
         [&](int, const LineRead& r, long) {
             EXPECT_EQ(r.end, RecvResult::kData);
             EXPECT_EQ(r.line, full);
         }},
        {"close",
         [&](int, const LineRead& r, long) {
             // Under close, the server sends a strict prefix of the identity and then closes, so
             // the read ends as kClosed with a partial line.
             EXPECT_EQ(r.end, RecvResult::kClosed);
             EXPECT_LT(r.line.size(), full.size());
             EXPECT_EQ(full.compare(0, r.line.size(), r.line), 0) << r.line;
         }},
        {"garbage",
         [&](int, const LineRead& r, long) {
             EXPECT_EQ(r.line, std::string(kGarbageReply) + "\n");
             EXPECT_EQ(r.line.find("Deviser,"), std::string::npos);
         }},
        {"late:300",
         [&](int, const LineRead& r, long ms) {
             EXPECT_EQ(r.line, full);
             EXPECT_GE(ms, 290);
         }},
        {"silent",
         [&](int fd, const LineRead& r, long) {
             EXPECT_EQ(r.end, RecvResult::kTimeout);
             EXPECT_TRUE(r.line.empty());
             // Still open: it takes more and still says nothing.
             EXPECT_TRUE(sendText(fd, "CONFigure?\r\n"));
             std::string more;
             EXPECT_EQ(recvSome(fd, more, 300), RecvResult::kTimeout);
         }},
        {"split:40",
         [&](int, const LineRead& r, long ms) {
             EXPECT_EQ(r.line, full);
             EXPECT_GE(r.pieces.size(), 2u);
             EXPECT_GE(ms, 70);
         }},
        {"garbage@ACP?",  // only the ACP query is spoiled
         [&](int, const LineRead& r, long) { EXPECT_EQ(r.line, full); }},
    };
    // Each case sets the E8600B fault, opens a fresh connection and sends *IDN?. Silent gets a 500
    // ms read so it ends quickly; the others get 2000 ms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setFault(InstrumentKind::kE8600b, c.fault);
        LineClient fd(kE8600bIp);
        ASSERT_TRUE(fd.valid());
        auto start = Clock::now();
        ASSERT_TRUE(fd.send("*IDN?\r\n"));
        LineRead r = fd.readLine(std::string(c.fault) == "silent" ? 500 : 2000);
        c.check(fd.get(), r, elapsedMs(start));
    }
    // garbage@ACP? spoils ACP? and nothing else.
    LineClient fd(kE8600bIp);
    // Left over from the loop, garbage@ACP? still applies: ACP? gets the garbage line and
    // CONFigure? its normal "ACP\r\n".
    ASSERT_TRUE(fd.send("ACP?\r\nCONFigure?\r\n"));
    EXPECT_EQ(fd.readLine(2000).line, std::string(kGarbageReply) + "\n");
    EXPECT_EQ(fd.readLine(2000).line, "ACP\r\n");
    // A command without an answer closes the connection under "close".
    setFault(InstrumentKind::kE8600b, "close@CONFigure:ACP");
    LineClient closing(kE8600bIp);
    ASSERT_TRUE(closing.send("CONFigure:ACPower\r\n"));
    std::string got;
    EXPECT_EQ(recvSome(closing.get(), got, 2000), RecvResult::kClosed);
    // #TIMES: the first matching message only, then answered well.
    setFault(InstrumentKind::kE8600b, "garbage@ACP?#1");
    LineClient counted(kE8600bIp);
    // With #1 only the first matching ACP? is spoiled; CONFigure? does not count toward the limit,
    // and the second ACP? is answered normally.
    ASSERT_TRUE(counted.send("CONFigure?\r\nACP?\r\nACP?\r\n"));
    EXPECT_EQ(counted.readLine(2000).line, "ACP\r\n");
    EXPECT_EQ(counted.readLine(2000).line, std::string(kGarbageReply) + "\n");
    EXPECT_NE(counted.readLine(2000).line, std::string(kGarbageReply) + "\n");
    // Refused, then served again.
    setFault(InstrumentKind::kE8600b, "refuse");
    LineClient refused(kE8600bIp);
    // Under refuse the port does not accept connections; connectTcp leaves errno at ECONNREFUSED.
    // Setting "none" restores service.
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(errno, ECONNREFUSED);
    setFault(InstrumentKind::kE8600b, "none");
    LineClient again(kE8600bIp);
    ASSERT_TRUE(again.send("*IDN?\r\n"));
    EXPECT_EQ(again.readLine(2000).line, full);
}

// The same faults on the analyzer seen through liblxi with 1000 ms timeouts: the answer liblxi
// returns and the time the query took must fit each case's bounds.
TEST_F(SimInstr, FaultVxi11ThroughLiblxi) {
    const std::string full = std::string(kAnalyzerIdn) + "\n";
    struct Case {
        const char* fault;
        std::optional<std::string> idn;  // what *IDN? gives through liblxi
        long minMs, maxMs;               // how long the query took
    } cases[] = {
        {"none", full, 0, 1000},
        {"close", std::nullopt, 0, 1500},
        {"garbage", std::string(kGarbageReply) + "\n", 0, 1000},
        {"late:400", full, 380, 1500},
        {"split:20", full, 30, 1500},
        {"silent@FETC", full, 0, 1000},
        {"close@FETC", full, 0, 1000},
    };
    // "silent@FETC" and "close@FETC" do not touch *IDN?, which must come back whole and quickly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setFault(InstrumentKind::kAnalyzer, c.fault);
        LxiSession session(kAnalyzerIp, 1000);
        ASSERT_TRUE(session.open());
        auto start = Clock::now();
        EXPECT_EQ(session.query("*IDN?\n", 1000), c.idn);
        EXPECT_GE(elapsedMs(start), c.minMs);
        EXPECT_LE(elapsedMs(start), c.maxMs);
    }
    // A command without an answer: the write itself fails under close, and
    // is acknowledged late under late.
    struct WriteCase {
        const char* fault;
        bool sent;
        long minMs;
    } writes[] = {{"close@INST", false, 0}, {"late:300@INST", true, 280}, {"garbage@INST", true, 0}};
    // For a command with no answer, close makes the write itself fail, late delays its
    // acknowledgement by about 300 ms, and garbage has no answer to spoil.
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(w.fault);
        setFault(InstrumentKind::kAnalyzer, w.fault);
        LxiSession session(kAnalyzerIp, 1000);
        ASSERT_TRUE(session.open());
        auto start = Clock::now();
        EXPECT_EQ(session.send("INST:SEL SA", 1000), w.sent);
        EXPECT_GE(elapsedMs(start), w.minMs);
    }
    // The generator was never touched.
    LxiSession generator(kGeneratorIp, 1000);
    ASSERT_TRUE(generator.open());
    EXPECT_EQ(generator.query("*IDN?\n", 1000), std::string(kGeneratorIdn) + "\n");
}

// Faults that keep a client waiting, seen by an RPC client with short waits
// (liblxi would wait 25 s for each, see below).
TEST_F(SimInstr, FaultVxi11SilentAndLateReplies) {
    // Silent and late faults that would hold liblxi for its full RPC timeout are checked with
    // RpcClient, whose per-call wait is short.
    struct Case {
        const char* fault;
        const char* command;
        // For a read case the fault hits the device_read reply; for a write case, the device_write
        // reply.
        uint32_t procedure;           // whose reply is spoiled
        std::optional<long> arrives;  // after at least this many ms, or never
    } cases[] = {
        {"silent", "*IDN?", vxi11::kDeviceRead, std::nullopt},
        {"silent@INST", "INST:SEL SA", vxi11::kDeviceWrite, std::nullopt},
        {"late:1200", "*IDN?", vxi11::kDeviceRead, 1150},
        {"late:700@INST", "INST:SEL SA", vxi11::kDeviceWrite, 650},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        setFault(InstrumentKind::kAnalyzer, c.fault);
        RpcClient core(kAnalyzerIp, server_.corePort(InstrumentKind::kAnalyzer));
        auto created = core.call(vxi11::kCoreProgram, 1, vxi11::kCreateLink, createLinkArgs());
        ASSERT_TRUE(created);
        XdrReader linkReply(created->body);
        linkReply.u32();
        const uint32_t link = linkReply.u32();
        // 1500 ms is enough to see that a silent reply never comes; 3000 ms leaves room for the
        // late delays of up to 1200 ms.
        const int wait = c.arrives ? 3000 : 1500;
        auto start = Clock::now();
        std::optional<Reply> reply =
            core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, writeArgs(link, c.command), wait);
        if (c.procedure == vxi11::kDeviceRead) {
            ASSERT_TRUE(reply);
            // The clock restarts before the read, so the late bound measures only the spoiled
            // reply and not the write before it.
            start = Clock::now();
            reply = core.call(vxi11::kCoreProgram, 1, vxi11::kDeviceRead, readArgs(link, 4096, 5000), wait);
        }
        // A silent reply leaves the connection usable, and a null call must still be answered on
        // it.
        if (!c.arrives) {
            EXPECT_FALSE(reply);
            // The connection stays open and serves other calls.
            auto null = core.call(vxi11::kCoreProgram, 1, 0, {});
            EXPECT_TRUE(null);
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_GE(elapsedMs(start), *c.arrives);
        if (c.procedure == vxi11::kDeviceRead) {
            auto r = readResp(reply);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->data, std::string(kAnalyzerIdn) + "\n");
        }
    }
}

// liblxi's time-out is the device's io_timeout; its RPC calls wait for
// libtirpc's default of 25 s, so a silent instrument holds the caller that
// long (and the disconnect after it as long again).
TEST_F(SimInstr, FaultVxi11SilentHoldsLiblxiFor25Seconds) {
    // Checked through liblxi itself: the query fails only after 20 to 30 s, the 25 s RPC wait plus
    // slack, not after the 3 s given to lxi_connect and the query.
    setFault(InstrumentKind::kAnalyzer, "silent@FETC");
    LxiSession session(kAnalyzerIp, 3000);
    ASSERT_TRUE(session.open());
    auto start = Clock::now();
    EXPECT_EQ(session.query("FETC:ACPower?", 3000), std::nullopt);
    EXPECT_GE(elapsedMs(start), 20000);
    EXPECT_LE(elapsedMs(start), 30000);
}

// liblxi (through libtirpc 1.3.3) aborts with a double free when an address
// it has reached before refuses its portmapper connection; so liblxi meets
// the refusal here on an address no other test uses, before any success.
TEST(SimInstrRefused, Vxi11RefusesThenListensAgainOnTheSamePorts) {
    if (!canServeInstrumentsOn(kGeneratorIp)) GTEST_SKIP() << "port 111 cannot be bound (not root in a private namespace)";
    // An address of its own, so liblxi meets the refusal before it has ever reached this address.
    constexpr char kIp[] = "127.0.0.29";
    lxi_init();
    ServedInstruments served;
    std::string error;
    // The analyzer starts in refuse: lxi_connect fails within 1500 ms, and port 111 itself refuses
    // connections.
    ASSERT_TRUE(served.add(InstrumentKind::kAnalyzer, kIp, &error, 4, *parseFault("refuse", nullptr))) << error;
    served.start();
    auto start = Clock::now();
    {
        LxiSession refused(kIp, 1000);
        EXPECT_FALSE(refused.open());
    }
    EXPECT_LE(elapsedMs(start), 1500);
    EXPECT_FALSE(connectTcp(kIp, 111).valid());
    EXPECT_EQ(errno, ECONNREFUSED);

    // After refuse is lifted, the core port is recorded so that a second refusal and recovery can
    // be shown to reuse the same port.
    uint16_t port = 0;
    served.setFault(InstrumentKind::kAnalyzer, "none");
    served.paused([&](InstrumentServer& s) { port = s.corePort(InstrumentKind::kAnalyzer); });
    ASSERT_NE(port, 0);
    {
        LxiSession session(kIp, 1000);
        ASSERT_TRUE(session.open());
        EXPECT_EQ(session.query("*IDN?\n", 1000), std::string(kAnalyzerIdn) + "\n");
    }
    // Refused again (seen by plain sockets only), then back on the same port.
    served.setFault(InstrumentKind::kAnalyzer, "refuse");
    EXPECT_FALSE(connectTcp(kIp, 111).valid());
    EXPECT_FALSE(connectTcp(kIp, port).valid());
    served.setFault(InstrumentKind::kAnalyzer, "none");
    // After the second refuse/none cycle the core port must be the same as before, and liblxi must
    // connect and query again.
    served.paused([&](InstrumentServer& s) { EXPECT_EQ(s.corePort(InstrumentKind::kAnalyzer), port); });
    LxiSession again(kIp, 1000);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.query("*IDN?\n", 1000), std::string(kAnalyzerIdn) + "\n");
}

// How liblxi finds the core channel: rpcbind v4 GETADDR on TCP where the
// portmapper has it, else portmap v2 GETPORT, which it sends on UDP.
TEST(SimInstrRefused, LiblxiFindsTheCoreChannelThroughEitherPortmapper) {
    if (!canServeInstrumentsOn(kGeneratorIp)) GTEST_SKIP() << "port 111 cannot be bound (not root in a private namespace)";
    lxi_init();
    // Each case serves the generator on a new address with portmapper versions up to versions. The
    // log must show liblxi asking by v4 GETADDR over TCP when 4 is offered, and by v2 GETPORT over
    // UDP when only 2 is offered.
    struct Case {
        const char* ip;
        uint32_t versions;
        const char* asked;
    } cases[] = {
        {"127.0.0.27", 4, "portmapper tcp v4 GETADDR program 0x0607af v1 tcp -> \"127.0.0.27."},
        {"127.0.0.28", 2, "portmapper udp v2 GETPORT program 0x0607af v1 tcp -> port "},
    };
    for (const Case& c : cases) {
        ServedInstruments served;
        std::string error;
        ASSERT_TRUE(served.add(InstrumentKind::kGenerator, c.ip, &error, c.versions)) << error;
        served.start();
        {
            LxiSession session(c.ip);
            ASSERT_TRUE(session.open()) << c.ip;
            EXPECT_EQ(session.query("*IDN?\n"), std::string(kGeneratorIdn) + "\n");
        }
        // Stopped before the log is read.
        served.stop();
        EXPECT_NE(served.logText().find(c.asked), std::string::npos) << served.logText();
    }
}

// ================================================================ the program, and clients from elsewhere

struct ToolRun {
    // Exit status of the run; empty when wait gives no status within the limit.
    std::optional<int> status;
    std::string out, err;
};

// Runs argv to completion or until limit, collecting status, standard output and standard error.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
    Process p(argv);
    ToolRun run;
    run.status = p.wait(limit);
    run.out = p.output();
    run.err = p.errors();
    return run;
}

// Runs the radado-sim-instruments binary, or outside tools against it, as separate processes on
// the same three addresses, with the same skip rule as SimInstr.
class SimInstrProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canServeInstrumentsOn(kGeneratorIp))
            GTEST_SKIP() << "port 111 on " << kGeneratorIp << " cannot be bound (not root in a private namespace)";
    }

    // Starts the program and waits for its "ready".
    std::unique_ptr<Process> start(std::vector<std::string> extra) {
        std::vector<std::string> argv = {
            RADADO_SIM_INSTRUMENTS_BIN, "--generator", kGeneratorIp, "--analyzer", kAnalyzerIp, "--e8600b", kE8600bIp};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Process>(argv);
        auto deadline = Clock::now() + 5s;
        // Polls every 5 ms for "ready\n" on standard output, giving up after 5 s or if the process
        // exits. The EXPECT records a failure but still returns the process.
        while (p->running() && p->output().find("ready\n") == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_NE(p->output().find("ready\n"), std::string::npos) << p->output() << p->errors();
        return p;
    }
};

// Uses the lxi command-line tool: VXI-11 for generator and analyzer, --raw for the E8600B's line
// socket. The ACP values come from the --set given at start.
TEST_F(SimInstrProgram, SimInstrInteropLxiTools) {
    if (::access(kLxiTool, X_OK) != 0) GTEST_SKIP() << kLxiTool << " missing: apt-get install lxi-tools";
    auto sim = start({"--set", "analyzer.acp=-11.5,-40.25,-42"});
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"scpi", "--address", kGeneratorIp, "*IDN?"}, kGeneratorIdn},
        {{"scpi", "--address", kAnalyzerIp, "*IDN?"}, kAnalyzerIdn},
        {{"scpi", "--address", kAnalyzerIp, "FETC:ACPower?"}, "-1.150000E+01,-4.025000E+01,-4.200000E+01"},
        {{"scpi", "--raw", "--address", kE8600bIp, "*IDN?"}, kE8600bIdn},
        {{"scpi", "--raw", "--address", kE8600bIp, "CONFigure?"}, "ACP"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kLxiTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun run = runTool(argv);
        EXPECT_EQ(run.status, 0) << c.args.back() << ": " << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.args.back() << ": " << run.out << run.err;
    }
    // The generator's settings made by lxi reach the model, and read back.
    EXPECT_EQ(runTool({kLxiTool, "scpi", "--address", kGeneratorIp, ":POWer:LEVel -42DBM"}).status, 0);
    ToolRun level = runTool({kLxiTool, "scpi", "--address", kGeneratorIp, ":POWer:LEVel?"});
    EXPECT_NE(level.out.find("-42.00"), std::string::npos) << level.out << level.err;
}

// pyvisa-py reaches the generator and analyzer as TCPIP INSTR resources and the E8600B as a raw
// socket on 5025, with LF read and CR LF write terminations.
TEST_F(SimInstrProgram, SimInstrInteropPyvisaPy) {
    if (runTool({kPython3, "-c", "import pyvisa, pyvisa_py"}).status != 0)
        GTEST_SKIP() << "pyvisa-py missing: apt-get install python3-pyvisa python3-pyvisa-py";
    auto sim = start({"--set", "e8600b.acp=-9.5,-37,-44.5"});
    const char* script =
        "import sys, pyvisa\n"
        "rm = pyvisa.ResourceManager('@py')\n"
        "for ip in sys.argv[1:3]:\n"
        "    i = rm.open_resource('TCPIP::%s::INSTR' % ip, timeout=3000)\n"
        "    print('IDN ' + i.query('*IDN?').strip())\n"
        "    i.close()\n"
        "g = rm.open_resource('TCPIP::%s::INSTR' % sys.argv[1], timeout=3000)\n"
        "g.write(':FREQ:FIXed 5180MHz')\n"
        "g.write(':POWer:LEVel -61DBM')\n"
        "print('LEVEL ' + g.query(':POWer:LEVel?').strip())\n"
        "print('FREQ ' + g.query(':FREQ:FIXed?').strip())\n"
        "g.close()\n"
        "e = rm.open_resource('TCPIP::%s::5025::SOCKET' % sys.argv[3], timeout=3000,\n"
        "                     read_termination='\\n', write_termination='\\r\\n')\n"
        "print('IDN ' + e.query('*IDN?').strip())\n"
        "print('ACP ' + e.query('ACP?').strip())\n"
        "e.close()\n";
    ToolRun run = runTool({kPython3, "-c", script, kGeneratorIp, kAnalyzerIp, kE8600bIp}, 60s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The generator answers FREQ:FIXed? in Hz with "%E"-style formatting: 5180 MHz is
    // "5.180000E+09".
    for (std::string expected :
         {std::string("IDN ") + kGeneratorIdn, std::string("IDN ") + kAnalyzerIdn, std::string("IDN ") + kE8600bIdn,
          std::string("LEVEL -61.00"), std::string("FREQ 5.180000E+09")})
        EXPECT_NE(run.out.find(expected + "\n"), std::string::npos) << expected << " in\n" << run.out << run.err;
    std::size_t acp = run.out.find("ACP ");
    ASSERT_NE(acp, std::string::npos) << run.out;
    // The ACP line without its "ACP " prefix; the zero-based indices 1, 4 and 6 are the 2nd, 5th
    // and 7th fields that carry the values set with --set.
    std::vector<std::string> fields = splitFields(run.out.substr(acp + 4, run.out.find('\n', acp) - acp - 4));
    ASSERT_GE(fields.size(), 7u);
    EXPECT_EQ(std::stod(fields[1]), -9.5);
    EXPECT_EQ(std::stod(fields[4]), -37.0);
    EXPECT_EQ(std::stod(fields[6]), -44.5);
}

TEST_F(SimInstrProgram, SimInstrCommandLineFaultsSettingsAndLog) {
    // A log path unique per process id; it is removed before the run so only this run's lines are
    // searched, and removed again at the end.
    std::filesystem::path logPath =
        std::filesystem::temp_directory_path() / ("sim-instruments-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(logPath);
    // Command-line faults and settings: garbage on every analyzer reply, garbage on E8600B ACP?
    // only, a scripted E8600B identity, and a scripted generator reply for *IDN?.
    auto sim = start({"--fault", "analyzer=garbage", "--fault", "e8600b=garbage@ACP?", "--set",
                      "e8600b.identity=Keysight,N9020A,1,1", "--set", "generator.reply.*IDN?=Scripted,Gen", "--log",
                      logPath.string()});
    lxi_init();
    LxiSession analyzer(kAnalyzerIp, 1000);
    ASSERT_TRUE(analyzer.open());
    EXPECT_EQ(analyzer.query("*IDN?\n", 1000), std::string(kGarbageReply) + "\n");
    LxiSession generator(kGeneratorIp, 1000);
    ASSERT_TRUE(generator.open());
    EXPECT_EQ(generator.query("*IDN?\n", 1000), "Scripted,Gen\n");
    LineClient fd(kE8600bIp);
    ASSERT_TRUE(fd.send("*IDN?\r\nACP?\r\n"));
    EXPECT_EQ(fd.readLine(2000).line, "Keysight,N9020A,1,1\n");
    EXPECT_EQ(fd.readLine(2000).line, std::string(kGarbageReply) + "\n");
    // SIGTERM must end the program with status 0 within 5 s; the log is read only after that.
    sim->signal(SIGTERM);
    EXPECT_EQ(sim->wait(5s), 0);
    std::ifstream in(logPath);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("127.0.0.21 analyzer: <- \"*IDN?\""), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.21 analyzer: VXI-11, portmapper on port 111"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.22 e8600b: <- \"ACP?\""), std::string::npos) << log;
    std::filesystem::remove(logPath);
}

// The --model file is the shared RfModel the devices under test read; the test maps the same file
// and watches the generator's output appear in it.
TEST_F(SimInstrProgram, SimInstrModelFilePublishesTheGenerator) {
    std::filesystem::path modelPath =
        std::filesystem::temp_directory_path() / ("sim-instruments-model-" + std::to_string(::getpid()));
    std::filesystem::remove(modelPath);
    std::string error;
    std::unique_ptr<RfModel> device = RfModel::mapFile(modelPath.string(), &error);
    ASSERT_TRUE(device) << error;
    // A level published before the program starts must be cleared by it, which the levelSet check
    // below shows.
    device->publishGeneratorLevel(-20);  // left by an earlier run
    auto sim = start({"--model", modelPath.string()});
    EXPECT_FALSE(device->generator().levelSet);
    lxi_init();
    LxiSession generator(kGeneratorIp);
    ASSERT_TRUE(generator.open());
    ASSERT_TRUE(generator.send(":FREQ:FIXed 5180MHz"));
    ASSERT_TRUE(generator.send(":POWer:LEVel -61.5DBM"));
    EXPECT_EQ(generator.query(":POWer:LEVel?"), "-61.50\n");
    GeneratorOutput out = device->generator();
    EXPECT_TRUE(out.levelSet);
    // -61.5 dBm is -6150 centi-dBm, and 5180 MHz is 5180000 kHz.
    EXPECT_EQ(out.levelCentiDbm, -6150);
    EXPECT_EQ(out.frequencyKhz, 5180000);
    sim->signal(SIGTERM);
    EXPECT_EQ(sim->wait(5s), 0);
    std::filesystem::remove(modelPath);
}

// Each bad command line must end with status 2 and an error prefixed "radado-sim-instruments: ".
// The cases include no instruments, a repeated address, an invalid fault, a fault or setting for
// an instrument not started, an unknown option, and an unusable or missing model path.
TEST(SimInstrCommandLine, UsageErrorsEndWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--generator"},
        {"--generator", "127.0.0.20", "--generator", "127.0.0.30"},
        {"--generator", "not-an-address"},
        {"--generator", "127.0.0.20", "--fault", "generator=explode"},
        {"--generator", "127.0.0.20", "--fault", "generator=late"},
        {"--generator", "127.0.0.20", "--fault", "analyzer=silent"},
        {"--generator", "127.0.0.20", "--set", "generator.acp=1,2,3"},
        {"--analyzer", "127.0.0.21", "--set", "analyzer.acp=1,2"},
        {"--analyzer", "127.0.0.21", "--set", "analyzer.lplot.x=1"},
        {"--analyzer", "127.0.0.21", "--set", "analyzer.chpower=loud"},
        {"--e8600b", "127.0.0.22", "--set", "e8600b.identity"},
        {"--e8600b", "127.0.0.22", "--frobnicate", "1"},
        {"--generator", "127.0.0.20", "--model", "/nonexistent-radado/model"},
        {"--generator", "127.0.0.20", "--model"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {RADADO_SIM_INSTRUMENTS_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun run = runTool(argv, 5s);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // shown joins the arguments so a failure message names the case that failed.
        EXPECT_EQ(run.status, 2) << shown << run.out;
        EXPECT_NE(run.err.find("radado-sim-instruments: "), std::string::npos) << shown << run.err;
    }
    // --help is not an error: status 0, and the usage text lists the --fault option.
    ToolRun help = runTool({RADADO_SIM_INSTRUMENTS_BIN, "--help"}, 5s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--fault NAME=FAULT"), std::string::npos);
}

}  // namespace
