// The simulated device's functional tests (fab operations, the mesh build,
// the button), its file store, its firmware upgrade and its factory reset,
// each asked by the engine's own request and session code.

#include <arpa/inet.h>
#include <cJSON.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "config/CJsonTool.h"
#include "device/crc.h"
#include "device/UmpClient.h"
#include "device/UmpManager.h"
#include "device/UmpRequests.h"
#include "device/tsp_ump.h"
#include "dut/SimDut.h"
#include "dut/SimDutServer.h"
#include "e2e/Netns.h"
#include "e2e/Process.h"
#include "util/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Virtual start time; the tests add milliseconds to it, as mesh_ms and reboot_ms are counted
// against it.
constexpr int64_t kT0 = 1'000'000;
constexpr char kDevice[] = "127.0.0.2";

// inet_pton writes the address in network byte order, as a sockaddr_in wants it; a text it cannot
// parse leaves 0.
uint32_t ipOf(const char* dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted, &addr);
    return addr.s_addr;
}

Bytes bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Joins the device's recorded violations one per line, for use as a failure message.
std::string violationsOf(const SimDut& dut) {
    std::string all;
    for (const std::string& v : dut.violations()) all += v + "\n";
    return all;
}

// What reached the engine, through the hooks it gives its runners.
struct Heard {
    std::vector<std::string> fab;                 // fab answers, in order
    std::vector<std::pair<int, Bytes>> files;     // file answers: frame type, payload
    std::vector<Bytes> packets;                   // UMP packets of a ready session

    // The engine passes back the owner pointer it was given, here &heard, so each hook can append
    // to the right Heard; every hook returns 0.
    static int onFab(void* owner, uint32_t, const char* text) {
        static_cast<Heard*>(owner)->fab.emplace_back(text);
        return 0;
    }
    static int onFile(void* owner, int type, const uint8_t* payload, int length) {
        // A negative length is taken as empty instead of building an inverted range.
        static_cast<Heard*>(owner)->files.emplace_back(type, Bytes(payload, payload + std::max(length, 0)));
        return 0;
    }
    static int onPacket(void* owner, const uint8_t* data, int length) {
        static_cast<Heard*>(owner)->packets.emplace_back(data, data + std::max(length, 0));
        return 0;
    }
};

// The engine's session table with one device. Alone it talks over UDP to a
// device served elsewhere (engine()); a Bench serves the device in-process.
class EngineSessions {
public:
    // Registers the three hooks with &heard as owner, adds one client for ip in UCS_INIT, and
    // keeps the manager's pointer to that client.
    explicit EngineSessions(const char* ip) : manager_(std::make_unique<UmpManager>()) {
        initUmpManager(manager_.get(), "user", &heard, Heard::onFab, Heard::onFile, nullptr, nullptr,
                       Heard::onPacket);
        addUmpClient(manager_.get(), ipOf(ip), UCS_INIT);
        client = lookupUmpClient(manager_.get(), ipOf(ip));
    }
    ~EngineSessions() {
        // The session keys of every client are freed before the manager itself is destroyed.
        for (UmpClient& c : manager_->clients) freeSessionKeys(&c.keys);
    }

    // Reads what the device sent for up to waitMs; true if anything came.
    bool receive(int waitMs) {
        pollfd readable{manager_->sock.get(), POLLIN, 0};
        bool any = false;
        // Only the first poll waits up to waitMs. Once a packet has been processed, later polls
        // use 0, so only datagrams already queued are drained.
        while (::poll(&readable, 1, any ? 0 : waitMs) == 1) {
            processUmpPacket(manager_.get());
            any = true;
        }
        return any;
    }

    // Sends what the sessions' states ask for (handshake, login, identification).
    void poll() { pollUmpClients(manager_.get()); }

    // Runs the engine's side until `done` holds (each round waits at most 10 ms).
    bool until(const std::function<bool()>& done) {
        // At most 500 rounds of up to 10 ms each, about 5 s of waiting. done() is asked once more
        // at the end, so a condition met in the last round still counts.
        for (int round = 0; round < 500 && !done(); ++round) {
            poll();
            receive(10);
        }
        return done();
    }

    UmpClient* client = nullptr;
    Heard heard;

private:
    std::unique_ptr<UmpManager> manager_;
};

// The device in-process on a virtual clock, the engine's session code as
// its peer: what the engine sends is read from a socket bound to the
// device's address, what the device sends goes to the engine's reader.
class Bench {
public:
    // The engine is built first, on the device address. Options are appended directly after the
    // address, so they must start with a colon, e.g. ":mesh=v3".
    explicit Bench(const std::string& options = "") : engine(kDevice) {
        SimDutConfig config;
        std::string error;
        EXPECT_TRUE(parseDutArgument(std::string(kDevice) + options, config, &error)) << error;
        dut = std::make_unique<SimDut>(config, [this](std::string_view line) { log.emplace_back(line); });
        // The socket is non-blocking, so pump's recv loop stops as soon as nothing is queued.
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ipOf(kDevice);
        local.sin_port = htons(5656);
        // A failed bind is only recorded here; the BENCH macro turns it into a skipped test.
        bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }

    // False when the device's address cannot be bound (port 5656 in use).
    bool bound() const { return bound_; }

    // Handshake, login and identification, as the engine does them.
    bool connect(int64_t now = kT0) {
        // At most ten rounds. Each lets the engine send what its session state asks for, then
        // feeds that to the device and its answers back, all at the same virtual time now.
        for (int round = 0; round < 10 && !isClientReady(engine.client); ++round) {
            engine.poll();
            pump(now);
        }
        return isClientReady(engine.client);
    }

    // Hands what the engine has sent to the device and its answers back,
    // until the engine has nothing more to send.
    void pump(int64_t now) {
        Bytes datagram(65536);
        ssize_t n;
        // recv returns -1 once the queue is empty, ending the loop. Replies go straight to the
        // engine, and anything it sends in reaction is handled by the same loop if it is queued
        // before the next recv.
        while ((n = ::recv(socket_.get(), datagram.data(), datagram.size(), 0)) >= 0) {
            for (const Frame& reply : dut->handle(std::span(datagram.data(), static_cast<std::size_t>(n)), now))
                deliver(reply);
        }
    }

    // What the device sends by itself up to `now`.
    void advance(int64_t now) {
        // dueReplies gives the frames the device schedules by itself (reports, progress) that are
        // due by now; pump then handles whatever the engine sent in answer.
        for (const Frame& frame : dut->dueReplies(now)) deliver(frame);
        pump(now);
    }

    // A frame the engine's builders would not make, straight to the device.
    void request(uint16_t type, const Bytes& payload, int64_t now = kT0) {
        Bytes frame(kTspHeadSize + payload.size());
        // Built like testStop in the faults tests: the buffer is sized for head plus payload and
        // cut to the length build_tsp_body returns.
        frame.resize(build_tsp_body(frame.data(), frame.size(), payload.data(), payload.size(), type, nullptr));
        for (const Frame& reply : dut->handle(frame, now)) deliver(reply);
    }

    void deliver(const Frame& frame) {
        Bytes copy(frame.size() + 1);  // the engine may end a text in place
        std::copy(frame.begin(), frame.end(), copy.begin());
        // The spare byte is zero from the vector's construction, and only frame.size() is passed
        // as the length.
        processClientPacket(engine.client, copy.data(), frame.size());
    }

    UmpClient* client() { return engine.client; }
    Heard& heard() { return engine.heard; }

    EngineSessions engine;
    std::unique_ptr<SimDut> dut;
    std::vector<std::string> log;

private:
    UniqueFd socket_;
    bool bound_ = false;
};

// Builds the bench, skips the test when the address cannot be bound, and asserts the login.
// GTEST_SKIP and ASSERT return from the enclosing test body, so inside a case loop they end all
// remaining cases.
#define BENCH(name, options)                                                                       \
    Bench name(options);                                                                           \
    if (!name.bound()) GTEST_SKIP() << "127.0.0.2:5656 in use (outside a private network namespace?)"; \
    ASSERT_TRUE(name.connect())

// The members of a JSON object answer, which must have a "type".
std::optional<CJsonTree> jsonOf(const std::string& text) {
    // Returns nullopt for text that does not parse, is not an object, or has no string "type".
    CJsonTree tree(cJSON_Parse(text.c_str()));
    if (!tree || !cJSON_IsObject(tree.get()) || !cJSON_IsString(cJSON_GetObjectItem(tree.get(), "type")))
        return std::nullopt;
    return tree;
}

int member(const CJsonTree& json, const char* name) {
    // -99999 is the fallback passed to cJson2Int for a member that is absent or not an integer.
    return cJson2Int(cJSON_GetObjectItem(json.get(), name), -99999);
}

// --- fab operations ------------------------------------------------------

TEST(SimFabOperations, EachOperationGetsItsAnswer) {
    struct Case {
        std::string options;
        std::string request;
        std::optional<std::string> answer;  // none: not answered
        std::function<void(const SimDut&)> check = {};
    } cases[] = {
        {":mcurate_rx=120:mcurate_tx=80:mcurate_status=1,2", "mcurate",
         R"({"type":"mcurate","rx":120,"tx":80,"rxstatus":1,"txstatus":2})"},
        {"", "build 1001 0 1 1,2", R"({"type":"build","result":0})"},
        {"", "build 1001 0 1", R"({"type":"build","result":1})"},
        {"", "build 1001 0 1 1,2,3,4,5,6,7,8,9", R"({"type":"build","result":1})"},
        {"", "build 1001 0 1 1,0", R"({"type":"build","result":1})"},
        {"", "clear", R"({"type":"clear","result":0})"},
        {":registered=VR-DEV-0001", "clear_devicesn", R"({"type":"clear_devicesn","result":0})",
         [](const SimDut& d) { EXPECT_EQ(d.property(1, 1), Bytes()); }},
        {":registered=VR-DEV-0001", "clear", R"({"type":"clear","result":0})",
         [](const SimDut& d) { EXPECT_EQ(d.property(1, 1), bytesOf("VR-DEV-0001")); }},
        {"", "led 3", R"({"type":"led","led":3})"},
        {"", "led", R"({"type":"led","result":1})"},
        {"", "led on", R"({"type":"led","result":1})"},
        {"", "flash", R"({"type":"unknown","result":1})"},
        {":fab_reply.mcurate=VALUE\\:9", "mcurate", "VALUE:9"},
        {":fab_reply=OK", "led 3", "OK"},
        {":fab_reply=OK:fab_reply.led=NO", "led 3", "NO"},
        {":fab_reply.led=NO:fab_silent=led,clear", "led 3", std::nullopt},
    };
    // Each case logs in on a fresh bench. A backslash keeps a colon from splitting options, so
    // VALUE\:9 is answered as VALUE:9. A per-operation fab_reply wins over the general one, and
    // fab_silent lists the operations left unanswered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.request);
        BENCH(bench, c.options);
        // The request is made by the engine's own builder, and pump at kT0 carries it to the
        // device and brings the answer back.
        ASSERT_TRUE(requestClientFabOper(bench.client(), c.request.c_str()));
        bench.pump(kT0);
        if (!c.answer) {
            EXPECT_TRUE(bench.heard().fab.empty());
            continue;
        }
        ASSERT_EQ(bench.heard().fab.size(), 1u);
        EXPECT_EQ(bench.heard().fab[0], *c.answer);
        // Answers that look like JSON must also parse as an object with a type; custom replies
        // such as "OK" are plain text.
        if (c.answer->starts_with("{")) {
            EXPECT_TRUE(jsonOf(*c.answer).has_value());
        }
        if (c.check) c.check(*bench.dut);
        EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
    }
}

// Two benches built alike must report the same counts, so the counts are fixed for a device and do
// not change between runs.
TEST(SimFabOperations, McuRateCountsAreTheDevicesOwnNearOneHundred) {
    std::vector<std::pair<int, int>> counts;
    for (int round = 0; round < 2; ++round) {
        BENCH(bench, "");
        ASSERT_TRUE(requestClientFabOper(bench.client(), "mcurate"));
        bench.pump(kT0);
        ASSERT_EQ(bench.heard().fab.size(), 1u);
        std::optional<CJsonTree> json = jsonOf(bench.heard().fab[0]);
        ASSERT_TRUE(json.has_value()) << bench.heard().fab[0];
        EXPECT_EQ(member(*json, "rxstatus"), 0);
        EXPECT_EQ(member(*json, "txstatus"), 0);
        counts.emplace_back(member(*json, "rx"), member(*json, "tx"));
        for (int n : {counts.back().first, counts.back().second}) {
            EXPECT_GE(n, 90);
            EXPECT_LE(n, 110);
        }
    }
    EXPECT_EQ(counts[0], counts[1]);
}

// --- the mesh build --------------------------------------------------------

struct MeshHead {
    // Fields as meshHeadOf decodes them from a report's payload.
    std::string client;
    int32_t task = 0;
    uint8_t version = 0, status = 0, nodes = 0;
};

// Command and payload of a UMP packet the engine received.
std::pair<uint16_t, Bytes> commandOf(const Bytes& packet) {
    st_ump_head head{};
    // When the UMP head cannot be read, the result is command 0 with an empty payload, which no
    // test expects.
    if (!readUmpHead(packet, &head)) return {0, {}};
    return {head.command, Bytes(packet.begin() + kUmpHeadSize, packet.end())};
}

std::optional<MeshHead> meshHeadOf(const Bytes& p) {
    // Layout: bytes 0–15 hold the NUL-padded client name, 16–19 the task (little-endian), and 20,
    // 21 and 22 the version, status and node count. Fewer than 23 bytes gives nullopt.
    if (p.size() < 23) return std::nullopt;
    // The name ends at the first NUL, or after 16 bytes if there is none.
    auto client = std::find(p.begin(), p.begin() + 16, 0);
    return MeshHead{std::string(p.begin(), client), static_cast<int32_t>(readLe32(p.data() + 16)), p[20], p[21], p[22]};
}

struct Link {
    uint16_t node = 0, peer = 0;  // the peer only in version 3
    uint8_t status = 0;
    bool operator==(const Link&) const = default;
};

// The links of a topology report, version 1 or 3.
std::vector<Link> linksOf(const Bytes& p) {
    std::optional<MeshHead> head = meshHeadOf(p);
    std::vector<Link> links;
    if (!head) return links;
    // Version 1 holds up to eight node ids at 23+2k, then 2-bit statuses packed four to a byte
    // from 39. Example: node k=5 has its status in byte 40, bits 2–3.
    if (head->version == 1 && p.size() >= 41 && head->nodes <= 8) {
        for (std::size_t k = 0; k < head->nodes; ++k) {
            uint8_t status = (p[39 + k / 4] >> (2 * (k % 4))) & 3;
            links.push_back({readLe16(p.data() + 23 + 2 * k), 0, status});
        }
    } else if (head->version == 3 && p.size() >= 45 && p.size() == 45 + 5u * p[44]) {
        for (std::size_t k = 0; k < p[44]; ++k) {
            const uint8_t* e = p.data() + 45 + 5 * k;
            links.push_back({readLe16(e), readLe16(e + 2), e[4]});
        }
    }
    // Any other version, or a size that does not fit, gives an empty list.
    return links;
}

TEST(SimMeshBuild, MeasuringThenTopologyReportsDecodeAsBuilt) {
    struct Case {
        std::string options;
        std::string request;
        uint8_t version;
        std::optional<std::vector<Link>> links;  // none: no topology report
    } cases[] = {
        {"", "build 1001 7 1 1,2", 1, std::vector<Link>{{1, 0, 2}, {2, 0, 2}}},
        {":mesh=fail", "build 1001 7 1 1,2", 1, std::vector<Link>{{1, 0, 2}, {2, 0, 1}}},
        {":mesh=v3", "build 1001 7 1 1,2", 3, std::vector<Link>{{1, 2, 2}, {2, 1, 2}}},
        {":mesh=v3:mesh=fail", "build 1001 7 1 1,2", 3, std::vector<Link>{{1, 2, 2}, {2, 1, 1}}},
        {":mesh=v1", "build 1001 7 1 4,5,6,7,8", 1,
         std::vector<Link>{{4, 0, 2}, {5, 0, 2}, {6, 0, 2}, {7, 0, 2}, {8, 0, 2}}},
        {":mesh=none", "build 1001 7 1 1,2", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.request);
        // mesh_ms=1500 is the measuring time the report carries at bytes 25–26, and also when the
        // topology report falls due.
        BENCH(bench, c.options + ":mesh_ms=1500");
        ASSERT_TRUE(requestClientFabOper(bench.client(), c.request.c_str()));
        bench.pump(kT0);
        ASSERT_EQ(bench.heard().fab, std::vector<std::string>{R"({"type":"build","result":0})"});
        ASSERT_EQ(bench.heard().packets.size(), 1u);
        auto [command, measuring] = commandOf(bench.heard().packets[0]);
        EXPECT_EQ(command, 0x111A);
        std::optional<MeshHead> head = meshHeadOf(measuring);
        ASSERT_TRUE(head.has_value());
        // The node count is one more than the commas in the request: "1,2" gives 2, "4,5,6,7,8"
        // gives 5.
        std::size_t nodes = std::count(c.request.begin(), c.request.end(), ',') + 1;
        EXPECT_EQ(head->client, "RadAdodev");
        EXPECT_EQ(head->task, 7);
        EXPECT_EQ(head->version, c.version);
        EXPECT_EQ(head->nodes, nodes);
        ASSERT_EQ(measuring.size(), 27u);
        EXPECT_EQ(readLe16(measuring.data() + 23), nodes - 1);  // links to measure
        EXPECT_EQ(readLe16(measuring.data() + 25), 1500);       // how long, ms

        // One millisecond before 1500 nothing new arrives; at exactly 1500 the topology report is
        // due.
        bench.advance(kT0 + 1499);
        EXPECT_EQ(bench.heard().packets.size(), 1u);
        bench.advance(kT0 + 1500);
        EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
        // With mesh=none there is no topology report, and the device has nothing left scheduled.
        if (!c.links) {
            EXPECT_EQ(bench.heard().packets.size(), 1u);
            EXPECT_EQ(bench.dut->nextReplyMs(), std::nullopt);
            continue;
        }
        ASSERT_EQ(bench.heard().packets.size(), 2u);
        auto [topologyCommand, topology] = commandOf(bench.heard().packets[1]);
        EXPECT_EQ(topologyCommand, 0x1111);
        head = meshHeadOf(topology);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->task, 7);
        EXPECT_EQ(head->version, c.version);
        EXPECT_EQ(head->status, 0);
        EXPECT_EQ(head->nodes, nodes);
        EXPECT_EQ(linksOf(topology), *c.links);
        // Version 1 always has room for eight nodes; the unused ones are 0.
        ASSERT_GE(topology.size(), 41u);
        for (std::size_t k = nodes; k < 8; ++k) {
            EXPECT_EQ(readLe16(topology.data() + 23 + 2 * k), 0);
            EXPECT_EQ((topology[39 + k / 4] >> (2 * (k % 4))) & 3, 0);
        }
        // A version 1 report is a fixed 41 bytes, while version 3 grows by 5 per node, e.g. 55
        // bytes for two nodes.
        EXPECT_EQ(topology.size(), c.version == 1 ? 41u : 45u + 5 * nodes);
    }
}

TEST(SimMeshBuild, OneBuildAtATimeAndARebootLosesItsReport) {
    BENCH(bench, ":mesh_ms=1000:reboot_ms=100");
    ASSERT_TRUE(requestClientFabOper(bench.client(), "build 1001 1 1 1,2"));
    bench.pump(kT0);
    ASSERT_TRUE(requestClientFabOper(bench.client(), "build 1001 2 1 1,2"));
    // A second build while the first is still measuring is refused with result 1.
    bench.pump(kT0 + 10);
    EXPECT_EQ(bench.heard().fab,
              (std::vector<std::string>{R"({"type":"build","result":0})", R"({"type":"build","result":1})"}));
    ASSERT_TRUE(requestClientReboot(bench.client()));
    // The reboot at kT0+20 comes before the topology report is due at kT0+1000, so the report is
    // never sent, even after advancing to kT0+5000.
    bench.pump(kT0 + 20);
    bench.advance(kT0 + 5000);
    EXPECT_EQ(bench.heard().packets.size(), 1u);  // the measuring report only
    EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
}

TEST(SimButton, APressIsAFabAnswerOfItsOwn) {
    BENCH(bench, "");
    // The button frame goes straight to the engine with no request before it.
    bench.deliver(bench.dut->buttonFrame());
    ASSERT_EQ(bench.heard().fab.size(), 1u);
    EXPECT_EQ(bench.heard().fab[0], R"({"type":"button","key":1})");
}

// --- the file store --------------------------------------------------------

// A chunk answer as the engine hands it to its runners.
struct Chunk {
    int frameType = 0;
    uint8_t fileType = 0, flags = 0;
    uint16_t offset = 0, length = 0, crc = 0, total = 0;
    Bytes data;
};

// Payload layout: file type at 0, flags at 1, then offset, length, CRC and total as little-endian
// 16-bit values at 2, 4, 6 and 8, with data from 10. Fewer than 10 bytes gives nullopt.
std::optional<Chunk> chunkOf(const std::pair<int, Bytes>& answer) {
    const Bytes& p = answer.second;
    if (p.size() < 10) return std::nullopt;
    return Chunk{answer.first,         p[0], p[1], readLe16(p.data() + 2), readLe16(p.data() + 4),
                 readLe16(p.data() + 6), readLe16(p.data() + 8), Bytes(p.begin() + 10, p.end())};
}

// Values of the chunk answer's flags byte as the tests expect them: kAtEnd on the answer that
// reaches the total, kFailed on a refused request.
constexpr uint8_t kAtEnd = 1, kFailed = 2;

// A calibration file as the station keeps them: its name at byte 8.
Bytes calibrationFile(const std::string& name, std::size_t size) {
    // Fill bytes are i*7+3 truncated to 8 bits. Bytes 8–31 are then zeroed and the name copied to
    // byte 8, so size must be at least 32 and the name should fit in 24 bytes.
    Bytes file(size);
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<uint8_t>(i * 7 + 3);
    std::fill(file.begin() + 8, file.begin() + 32, 0);
    std::copy(name.begin(), name.end(), file.begin() + 8);
    return file;
}

uint16_t chunkCrc(const Bytes& data, std::size_t offset, std::size_t length) {
    // CRC over length bytes from offset, starting from 0xFFFF, the same call the device's chunk
    // answers are compared with.
    return calc_crc16_loop(0xFFFF, data.data() + offset, length, true);
}

TEST(SimFiles, WrittenInChunksReadBackAndLoadedByName) {
    const Bytes file = calibrationFile("rssi_cal_5g", 2500);
    // Three chunks cover the 2500 bytes, the last only 500 long.
    const std::pair<int, int> chunks[] = {{0, 1000}, {1000, 1000}, {2000, 500}};
    struct Case {
        std::string options;
        bool answered;
        std::size_t changedBytes;  // in what is read back
        uint16_t crcSpoiler = 0;   // how the read answers' CRC differs from their data's
    } cases[] = {{"", true, 0},
                 {":file_corrupt=1", true, 1},
                 {":file_silent=1", false, 0},
                 {":file_bad_crc=1", true, 0, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        BENCH(bench, c.options);
        std::vector<std::pair<int, Bytes>>& heard = bench.heard().files;
        for (auto [offset, length] : chunks) {
            // Every chunk carries its own offset and the file's total of 2500.
            ASSERT_TRUE(requestClientWriteFile3(bench.client(), 0, file.data() + offset, length, offset, 2500));
            bench.pump(kT0);
        }
        // With file_silent, writes, reads and loads all go unanswered, and nothing is stored.
        if (!c.answered) {
            ASSERT_TRUE(requestClientReadFile3(bench.client(), 0, 0, 1000));
            ASSERT_TRUE(requestClientLoadFile(bench.client(), "rssi_cal_5g"));
            bench.pump(kT0);
            EXPECT_TRUE(heard.empty());
            EXPECT_TRUE(bench.dut->files().empty());
            continue;
        }
        ASSERT_EQ(heard.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            std::optional<Chunk> a = chunkOf(heard[i]);
            ASSERT_TRUE(a.has_value());
            auto [offset, length] = chunks[i];
            EXPECT_EQ(a->frameType, TSP_WRITE_FILE3);
            EXPECT_EQ(a->fileType, 0);
            // Only the last chunk, which reaches the total, is answered with kAtEnd.
            EXPECT_EQ(a->flags, i == 2 ? kAtEnd : 0) << i;
            EXPECT_EQ(a->offset, offset);
            EXPECT_EQ(a->length, length);
            // A write answer echoes the CRC of the data it received and carries no data.
            EXPECT_EQ(a->crc, chunkCrc(file, offset, length));
            EXPECT_EQ(a->total, 2500);
            EXPECT_TRUE(a->data.empty());
        }
        heard.clear();

        Bytes readBack;
        for (auto [offset, length] : chunks) {
            ASSERT_TRUE(requestClientReadFile3(bench.client(), 0, offset, length));
            bench.pump(kT0);
            ASSERT_EQ(heard.size(), 1u);
            std::optional<Chunk> a = chunkOf(heard[0]);
            heard.clear();
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a->frameType, TSP_READ_FILE3);
            // A read is flagged kAtEnd only when offset plus length reaches 2500.
            EXPECT_EQ(a->flags, offset + length == 2500 ? kAtEnd : 0);
            EXPECT_EQ(a->offset, offset);
            ASSERT_EQ(a->length, length);
            ASSERT_EQ(a->data.size(), static_cast<std::size_t>(length));
            // With file_bad_crc, every bit of the CRC is flipped (XOR 0xFFFF) relative to the data
            // that came back.
            EXPECT_EQ(a->crc, chunkCrc(a->data, 0, length) ^ c.crcSpoiler);
            EXPECT_EQ(a->total, 2500);
            readBack.insert(readBack.end(), a->data.begin(), a->data.end());
        }
        ASSERT_EQ(readBack.size(), file.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i < file.size(); ++i) changed += readBack[i] != file[i];
        // file_corrupt changes exactly one byte across the three reads.
        EXPECT_EQ(changed, c.changedBytes);

        // By the name in its header, or as the receive calibration (type 0) by any "rssi" name.
        for (auto [name, found] : {std::pair{"rssi_cal_5g", true}, std::pair{"rssi", true}, std::pair{"tssi", false}}) {
            ASSERT_TRUE(requestClientLoadFile(bench.client(), name));
            bench.pump(kT0);
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].first, TSP_LOAD_FILE);
            // A found name returns the whole stored file, as read back; a name not found gets an
            // empty payload, still as TSP_LOAD_FILE.
            EXPECT_EQ(heard[0].second, found ? readBack : Bytes()) << name;
            heard.clear();
        }
        EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
    }
}

TEST(SimFiles, RefusedChunksAndWhatOutlivesWhat) {
    // The pid makes the path unique. The file is preloaded as file type 3 through the file.3
    // option.
    const std::string path = ::testing::TempDir() + "sim-files-" + std::to_string(::getpid());
    const Bytes held = calibrationFile("rssi_held", 300);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(held.data()), static_cast<std::streamsize>(held.size()));
    }
    // Raw write payloads in chunkOf's layout. badCrc is type 5 at offset 0, length 3, total 3,
    // with CRC bytes 0x12 0x34, which read as 0x3412 and do not match "abc". pastTotal is offset 2
    // plus length 3 against a total of 4; its CRC is made right, so only the range is at fault.
    Bytes badCrc{5, 0, 0, 0, 3, 0, 0x12, 0x34, 3, 0, 'a', 'b', 'c'};
    Bytes pastTotal{5, 0, 2, 0, 3, 0, 0, 0, 4, 0, 'a', 'b', 'c'};
    writeLe16(pastTotal.data() + 6, calc_crc16_loop(0xFFFF, pastTotal.data() + 10, 3, true));
    struct Case {
        const char* name;
        std::function<void(Bench&)> act;
        Chunk answer;  // frame type, file type, flags, offset, length, crc, total; data size below
        std::size_t dataSize;
        bool violation;
    } cases[] = {
        {"bad chunk CRC", [&](Bench& b) { b.request(TSP_WRITE_FILE3, badCrc); },
         {TSP_WRITE_FILE3, 5, kFailed, 0, 3, 0x3412, 3, {}}, 0, true},
        {"chunk past its total", [&](Bench& b) { b.request(TSP_WRITE_FILE3, pastTotal); },
         {TSP_WRITE_FILE3, 5, kFailed, 2, 3, readLe16(pastTotal.data() + 6), 4, {}}, 0, true},
        {"read of a type never written", [](Bench& b) { requestClientReadFile3(b.client(), 5, 0, 100); },
         {TSP_READ_FILE3, 5, kFailed, 0, 0, 0, 0, {}}, 0, false},
        {"read past the end", [](Bench& b) { requestClientReadFile3(b.client(), 3, 301, 100); },
         {TSP_READ_FILE3, 3, kFailed, 301, 0, 0, 300, {}}, 0, false},
        {"read across the end", [](Bench& b) { requestClientReadFile3(b.client(), 3, 250, 100); },
         {TSP_READ_FILE3, 3, kAtEnd, 250, 50, chunkCrc(held, 250, 50), 300, {}}, 50, false},
        {"a file held from the start, kept over a reboot",
         [](Bench& b) {
             requestClientReboot(b.client());
             b.pump(kT0);
             ASSERT_TRUE(b.connect(kT0 + 10'000));
             requestClientReadFile3(b.client(), 3, 0, 1000);
         },
         {TSP_READ_FILE3, 3, kAtEnd, 0, 300, chunkCrc(held, 0, 300), 300, {}}, 300, false},
        {"clear wipes it",
         [](Bench& b) {
             requestClientFabOper(b.client(), "clear");
             b.pump(kT0);
             requestClientReadFile3(b.client(), 3, 0, 1000);
         },
         {TSP_READ_FILE3, 3, kFailed, 0, 0, 0, 0, {}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // reboot_ms=100, so a device rebooted at kT0 is serving again well before kT0+10000.
        BENCH(bench, ":reboot_ms=100:file.3=" + path);
        c.act(bench);
        // Pumping at kT0+10000 delivers whatever each case's action left to send.
        bench.pump(kT0 + 10'000);
        ASSERT_EQ(bench.heard().files.size(), 1u);
        std::optional<Chunk> a = chunkOf(bench.heard().files[0]);
        ASSERT_TRUE(a.has_value());
        const Chunk& e = c.answer;
        EXPECT_EQ(std::tie(a->frameType, a->fileType, a->flags, a->offset, a->length, a->crc, a->total),
                  std::tie(e.frameType, e.fileType, e.flags, e.offset, e.length, e.crc, e.total));
        ASSERT_EQ(a->data.size(), c.dataSize);
        if (c.dataSize > 0) {
            // The data returned must match the preloaded file at the answer's offset.
            EXPECT_EQ(a->data, Bytes(held.begin() + a->offset, held.begin() + a->offset + c.dataSize));
        }
        // Refused writes are recorded as violations, while failed reads are not.
        EXPECT_EQ(bench.dut->violations().empty(), !c.violation) << violationsOf(*bench.dut);
        // No case leaves a type-5 file stored, not even the refused writes.
        EXPECT_FALSE(bench.dut->files().contains(5));
    }
    {
        // A file of another type is loaded by the name in its header.
        BENCH(bench, ":file.3=" + path);
        ASSERT_TRUE(requestClientLoadFile(bench.client(), "rssi_held"));
        bench.pump(kT0);
        ASSERT_EQ(bench.heard().files.size(), 1u);
        EXPECT_EQ(bench.heard().files[0], std::make_pair(int{TSP_LOAD_FILE}, held));
    }
    // The temporary file is removed only after all cases have run.
    std::filesystem::remove(path);
}

// --- the firmware upgrade --------------------------------------------------

struct Progress {
    // Stage, percent and finished as read from payload bytes 16–17, 22 and 23.
    uint16_t stage = 0;
    int8_t percent = 0;
    uint8_t finished = 0;
    bool operator==(const Progress&) const = default;
};

TEST(SimUpgrade, ProgressIsReportedThenTheDeviceRestarts) {
    const Progress download10{1, 10, 0}, download50{1, 50, 0}, downloaded{1, 100, 1}, install50{4, 50, 0},
        installed{4, 100, 1};
    struct Case {
        std::string options;
        std::vector<Progress> reports;  // one every 200 ms
        bool restarts;
    } cases[] = {
        {"", {download10, download50, downloaded, install50, installed}, true},
        {":upgrade=fail", {download10, download50, downloaded}, false},
        {":upgrade=none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // upgrade_ms=1000 with a report every 200 ms; the restart lasts reboot_ms=500.
        BENCH(bench, c.options + ":upgrade_ms=1000:reboot_ms=500");
        // The reports must carry as task the client's seq from before the upgrade request is
        // built.
        const uint32_t task = bench.client()->seq;
        ASSERT_TRUE(requestClientUpgrade(bench.client(), 3, std::string(32, 'd').c_str(), "http://127.0.0.1/app.bin"));
        bench.pump(kT0);
        std::vector<Bytes>& packets = bench.heard().packets;
        // For each k, there are k-1 reports one millisecond before k*200 and k reports at k*200,
        // capped at the count the case expects. With upgrade=fail at k=5, that is still 3.
        for (std::size_t k = 1; k <= 5; ++k) {
            const int64_t due = kT0 + 200 * static_cast<int64_t>(k);
            bench.advance(due - 1);
            EXPECT_EQ(packets.size(), std::min(k - 1, c.reports.size())) << k;
            bench.advance(due);
            EXPECT_EQ(packets.size(), std::min(k, c.reports.size())) << k;
        }
        // Advancing far beyond the last report must bring no further ones.
        bench.advance(kT0 + 100'000);
        ASSERT_EQ(packets.size(), c.reports.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            auto [command, p] = commandOf(packets[i]);
            EXPECT_EQ(command, UMP_UPGRADE_STATUS);
            ASSERT_GE(p.size(), 26u);
            // Percent at 22 is read as signed. The task is at 18–21, and the message starts at 25.
            EXPECT_EQ((Progress{readLe16(p.data() + 16), static_cast<int8_t>(p[22]), p[23]}), c.reports[i]);
            EXPECT_EQ(readLe32(p.data() + 18), task);
            EXPECT_EQ(p.back(), 0);
            EXPECT_EQ(std::find(p.begin() + 25, p.end(), 0) + 1, p.end());  // one message, NUL-terminated
        }
        // The restart starts with the last report at kT0+1000 and lasts 500, so it ends exactly at
        // kT0+1500 and drops the login.
        EXPECT_EQ(bench.dut->loggedIn(), !c.restarts);
        EXPECT_EQ(bench.dut->rebooting(kT0 + 1499), c.restarts);
        EXPECT_FALSE(bench.dut->rebooting(kT0 + 1500));
        if (c.restarts) {
            // The engine's session has to be reset before it can log in again after the restart.
            reconnectClient(bench.client());
            EXPECT_TRUE(bench.connect(kT0 + 1500));
        }
        EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
    }
}

// --- the factory reset -----------------------------------------------------

// The engine's broadcast: 62 bytes, EtherType 0x2023, magic and command
// little-endian, the check text NUL-terminated, zero padding.
Bytes resetFrame(const std::string& check, uint16_t command = 2, uint32_t magic = 0x5E782C87) {
    // Bytes 0–5 are the broadcast destination, 6–11 a fixed source, and 12–13 the EtherType. The
    // magic is at 14, the command at 18 and the check text from 20. The text is cut to the 42
    // bytes left, so a 42-character text leaves no NUL.
    Bytes f(62, 0);
    std::fill_n(f.begin(), 6, 0xFF);
    const uint8_t source[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
    std::copy(std::begin(source), std::end(source), f.begin() + 6);
    f[12] = 0x20;
    f[13] = 0x23;
    writeLe32(f.data() + 14, magic);
    writeLe16(f.data() + 18, command);
    std::copy_n(check.begin(), std::min<std::size_t>(check.size(), f.size() - 20), f.begin() + 20);
    return f;
}

// Shortens a frame, e.g. to 20 bytes, which keeps only the Ethernet head, magic and command.
Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

TEST(SimReset, TheCheckTextNamesTheDevice) {
    // CRC-16/CCITT-FALSE of "123456789" is 0x29b1: 0x000029b1 ^ 0x3c5e91b7 = 0x3c5eb806.
    struct Case {
        std::string serial;
        Bytes frame;
        bool resets;
    } cases[] = {
        {"123456789", resetFrame("567893c5eb806"), true},
        {"VR-DEV-00042", resetFrame("000423c5e834e"), true},
        {"AB", resetFrame("AB3c5edac3"), true},  // a serial of 5 or fewer is used whole
        {"", resetFrame("3c5e6e48"), true},      // a blank device
        {"VR-DEV-00042", resetFrame("567893c5eb806"), false},
        {"VR-DEV-00042", resetFrame("000423C5E834E"), false},
        {"VR-DEV-00042", resetFrame("000423c5e834e", 1), false},
        {"VR-DEV-00042", resetFrame("000423c5e834e", 2, 0x5E782C88), false},
        {"VR-DEV-00042", resetFrame(std::string(42, 'x')), false},  // no NUL
        {"VR-DEV-00042", cut(resetFrame("000423c5e834e"), 20), false},
    };
    // Accepted texts are the serial's last five characters followed by the lowercase hex worked
    // out above. Uppercase hex, another serial's text, another command or magic, a text with no
    // NUL and a frame cut to 20 bytes are all refused.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        SimDutConfig config;
        std::string error;
        // An empty registered= value gives a device with a blank serial.
        ASSERT_TRUE(parseDutArgument(std::string(kDevice) + ":reboot_ms=100:registered=" + c.serial, config, &error));
        std::vector<std::string> log;
        SimDut dut(config, [&](std::string_view line) { log.emplace_back(line); });
        EXPECT_EQ(dut.onResetFrame(c.frame, kT0), c.resets);
        EXPECT_EQ(dut.property(1, 1), c.resets ? Bytes() : bytesOf(c.serial));
        // reboot_ms=100, so a device reset at kT0 is still restarting at kT0+99.
        EXPECT_EQ(dut.rebooting(kT0 + 99), c.resets);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find(c.resets ? "factory reset" : "ignored"), std::string::npos) << log.back();
    }
}

TEST(SimReset, WhatWasWrittenIsWipedAndTheDeviceComesBackBlank) {
    BENCH(bench, ":registered=VR-DEV-00042:reboot_ms=100");
    const Bytes file = calibrationFile("rssi_cal_5g", 100);
    // Read little-endian, 0x00 0x96 0x00 0x00 is 0x9600, or 38400, the log rate asserted below;
    // node is 7 as two little-endian bytes.
    const Bytes baud{0x00, 0x96, 0x00, 0x00}, node{7, 0};
    ASSERT_TRUE(requestSetProp(bench.client(), 2, 1, 0x01020304, 4));
    ASSERT_TRUE(requestClientFacSipTest(bench.client(), 17, baud.data(), baud.size()));
    ASSERT_TRUE(requestClientFacSipTest(bench.client(), 10, node.data(), node.size()));
    ASSERT_TRUE(requestClientWriteFile3(bench.client(), 0, file.data(), 100, 0, 100));
    bench.pump(kT0);
    ASSERT_TRUE(bench.dut->property(2, 1).has_value());
    ASSERT_EQ(bench.dut->factoryData().logBaud, 38400u);
    ASSERT_EQ(bench.dut->files().size(), 1u);

    // The check text for VR-DEV-00042, as accepted in TheCheckTextNamesTheDevice.
    ASSERT_TRUE(bench.dut->onResetFrame(resetFrame("000423c5e834e"), kT0 + 10));
    EXPECT_FALSE(bench.dut->loggedIn());
    EXPECT_TRUE(bench.dut->rebooting(kT0 + 109));
    EXPECT_EQ(bench.dut->property(1, 1), Bytes());
    // The reset wipes the registered serial at property 1,1 but keeps the board serial at property
    // 1,5 from the identity.
    EXPECT_EQ(bench.dut->property(1, 5), bytesOf(SimDutIdentity().boardSn));
    EXPECT_FALSE(bench.dut->property(2, 1).has_value());
    EXPECT_EQ(bench.dut->factoryData().logBaud, 115200u);
    EXPECT_TRUE(bench.dut->files().empty());
    Bytes info = bench.dut->apInfoFrame();
    ASSERT_GE(info.size(), kTspHeadSize + 119);
    // The node id written at payload offset 117 of the identification frame returns to the
    // identity's default.
    EXPECT_EQ(readLe16(info.data() + kTspHeadSize + 117), SimDutIdentity().nodeId);

    // At its next login the engine finds a blank device.
    reconnectClient(bench.client());
    ASSERT_TRUE(bench.connect(kT0 + 110));
    // The engine classes the reset device as a new one.
    EXPECT_EQ(bench.client()->status, UCS_AS_NEW_DEV);
    EXPECT_TRUE(bench.dut->violations().empty()) << violationsOf(*bench.dut);
}

class SimResetLan : public NetnsTest {};

// The station broadcasts from its end of a veth pair; the device listens on
// the other end, in a namespace of its own.
TEST_F(SimResetLan, OnlyTheFrameNamingTheDeviceResetsIt) {
    Netns station("station"), device("dut");
    ASSERT_TRUE(station.ok()) << station.error();
    ASSERT_TRUE(device.ok()) << device.error();
    // The station end is named rst0 and the device end eth0, the interface the device is told to
    // listen on below.
    VethLink link(station, device, "rst0", "eth0", 1);
    ASSERT_TRUE(link.ok()) << link.error();

    std::vector<std::string> log;
    SimDutServer server([&](std::string_view line) { log.emplace_back(line); });
    SimDutConfig config;
    std::string error;
    ASSERT_TRUE(parseDutArgument(link.addressB() + ":registered=VR-DEV-00042:reset_if=eth0", config, &error)) << error;
    // server.add runs inside the device's namespace. The optional holds its result, and only true
    // is accepted.
    ASSERT_EQ(device.within([&] { return server.add(config, &error); }), std::optional<bool>(true)) << error;

    UniqueFd raw = station.socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_TRUE(raw.valid()) << std::strerror(errno);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(0x2023);
    // The interface index is looked up inside the station's namespace; a failed lookup gives 0,
    // which the assert below catches.
    to.sll_ifindex = static_cast<int>(station.within([&] { return if_nametoindex(link.nameA().c_str()); }).value_or(0));
    to.sll_halen = 6;
    std::fill_n(to.sll_addr, 6, 0xFF);
    ASSERT_NE(to.sll_ifindex, 0);

    struct Case {
        std::string check;
        const char* logged;
        bool resets;
    } cases[] = {
        {"000423c5e834f", "is not this device's", false},  // another serial's check
        {"000423c5e834e", "factory reset", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        Bytes frame = resetFrame(c.check);
        ASSERT_EQ(::sendto(raw.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(frame.size()))
            << std::strerror(errno);
        auto heard = [&] {
            return std::any_of(log.begin(), log.end(),
                               [&](const std::string& l) { return l.find(c.logged) != std::string::npos; });
        };
        // Up to 300 serving rounds of at most 10 ms each, stopping as soon as the expected line is
        // logged.
        for (int round = 0; round < 300 && !heard(); ++round) server.serveOnce(10);
        EXPECT_TRUE(heard());
        EXPECT_EQ(server.dut(0).property(1, 1), c.resets ? Bytes() : bytesOf("VR-DEV-00042"));
    }
}

// --- the program -----------------------------------------------------------

Process startDut(const std::string& dutArgument) {
    // Waits up to 5 s for "serving on port", stopping early if the process exits. The Process is
    // returned either way, and callers check its output.
    Process sim({RADADO_SIM_DUT_BIN, "--dut", dutArgument});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sim.running() && sim.output().find("serving on port") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return sim;
}

TEST(SimFunctionsProgram, AResetInterfaceThatCannotBeListenedOnIsRefused) {
    Process sim({RADADO_SIM_DUT_BIN, "--dut", "127.0.0.3:reset_if=radado-none0"});
    // An interface that cannot be listened on makes the program exit with status 2.
    EXPECT_EQ(sim.wait(5s), 2);
    EXPECT_NE(sim.errors().find("reset_if=radado-none0: no such interface"), std::string::npos) << sim.errors();
}

TEST(SimFunctionsProgram, ReportsComeWhileTheDeviceServesAndSigusr2PressesTheButton) {
    Process sim = startDut("127.0.0.3:mesh_ms=300");
    ASSERT_NE(sim.output().find("serving on port"), std::string::npos) << sim.output() << sim.errors();
    EngineSessions engine("127.0.0.3");
    ASSERT_TRUE(engine.until([&] { return isClientReady(engine.client); })) << sim.output();
    ASSERT_TRUE(requestClientFabOper(engine.client, "build 1001 0 1 1,2"));
    // While the topology is measured, the device goes on answering.
    ASSERT_TRUE(requestClientFabOper(engine.client, "led 1"));
    // The led request is answered while the build is still measuring; the wait lasts until both
    // the measuring and the topology report have arrived.
    ASSERT_TRUE(engine.until([&] { return engine.heard.packets.size() == 2; })) << sim.output();
    EXPECT_EQ(engine.heard.fab,
              (std::vector<std::string>{R"({"type":"build","result":0})", R"({"type":"led","led":1})"}));
    EXPECT_EQ(commandOf(engine.heard.packets[0]).first, 0x111A);
    EXPECT_EQ(commandOf(engine.heard.packets[1]).first, 0x1111);

    // SIGUSR2 makes the program send a button press, which arrives as a third fab answer.
    sim.signal(SIGUSR2);
    ASSERT_TRUE(engine.until([&] { return engine.heard.fab.size() == 3; })) << sim.output();
    EXPECT_EQ(engine.heard.fab[2], R"({"type":"button","key":1})");
    sim.signal(SIGTERM);
    // SIGTERM ends the program with exit status 0.
    EXPECT_EQ(sim.wait(5s), 0) << sim.output();
}

}  // namespace
