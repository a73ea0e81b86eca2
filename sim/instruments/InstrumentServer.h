#pragma once
// Serves the simulated instruments, each on its own address, from one
// select loop:
// - the generator and the analyzer over VXI-11: a portmapper on port 111
//   (TCP and UDP; portmap v2 GETPORT and DUMP, rpcbind v3/v4 GETADDR), the
//   core channel (create_link, device_write, device_read, destroy_link) and
//   the abort channel on TCP ports of their own;
// - the E8600B as SCPI text lines on TCP port 5025.
// Every answer can be spoiled by the instrument's fault. The class is not
// thread-safe: a test that runs the loop on a thread stops it before
// touching the model.

#include <netinet/in.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "InstrumentConfig.h"
#include "OncRpc.h"
#include "StationModel.h"
#include "capture/MessageCapture.h"
#include "util/UniqueFd.h"

namespace vxi11 {
constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint32_t kAbortProgram = 0x0607B0;
constexpr uint32_t kCoreVersion = 1;
constexpr uint32_t kCreateLink = 10;
constexpr uint32_t kDeviceWrite = 11;
constexpr uint32_t kDeviceRead = 12;
constexpr uint32_t kDestroyLink = 23;
constexpr uint32_t kDeviceAbort = 1;
// device_write flags and device_read reasons
constexpr uint32_t kFlagEnd = 8;
constexpr uint32_t kFlagTermChar = 128;
constexpr uint32_t kReasonRequestCount = 1;
constexpr uint32_t kReasonChar = 2;
constexpr uint32_t kReasonEnd = 4;
// Device_ErrorCode values
constexpr uint32_t kErrNone = 0;
constexpr uint32_t kErrInvalidLink = 4;
constexpr uint32_t kErrParameter = 5;
constexpr uint32_t kErrIoTimeout = 15;
constexpr uint32_t kMaxRecvSize = 65536;
}  // namespace vxi11

class InstrumentServer {
public:
    using LogSink = std::function<void(std::string_view)>;

    explicit InstrumentServer(LogSink log = {}) : log_(std::move(log)) {}
    InstrumentServer(const InstrumentServer&) = delete;
    InstrumentServer& operator=(const InstrumentServer&) = delete;

    // Starts serving one instrument (one of each kind at most); unless its
    // fault is refuse, its ports are listening on return. False with a
    // reason when an address or port cannot be had.
    bool add(const InstrumentConfig& config, std::string* error);

    // Changes an instrument's fault; refuse closes its listening sockets
    // (open connections stay), any other fault opens them again.
    bool setFault(InstrumentKind kind, const Fault& fault, std::string* error);
    bool setReply(InstrumentKind kind, std::string_view header, std::string_view text);
    // Hits that share (percent) of the messages of instruments without a
    // fault of their own with one chosen at random: the connection dropped,
    // the answer late within or beyond the engine's 3 s, or none at all.
    // Each is logged as "FAULT <kind>".
    void setRandomFaults(double percent, uint32_t seed);

    StationModel& model() { return model_; }
    // The port of the core channel as the portmapper announces it; 0 when
    // the instrument is not served or refuses.
    uint16_t corePort(InstrumentKind kind) const;
    std::size_t connectionCount() const { return connections_.size(); }
    // Keeps a copy of each command's reply text (before any fault spoils it)
    // as a file in the directory, named by instrument and command header.
    void captureTo(std::string directory) { capture_ = MessageCapture(std::move(directory)); }

    // Waits at most timeoutMs (less when an answer falls due) and serves
    // whatever is ready. With a mask, the wait runs under it (pselect). False
    // when the wait failed for another reason than a signal.
    bool serveOnce(int timeoutMs, const sigset_t* waitMask = nullptr);

private:
    enum class Role { kPortmap, kCore, kAbort, kLine };

    struct Instrument {
        InstrumentConfig config;
        in_addr address{};
        UniqueFd portmapTcp, portmapUdp, core, abort, line;
        uint16_t corePort = 0, abortPort = 0;
    };

    struct Outgoing {
        int64_t dueMs = 0;
        std::vector<uint8_t> bytes;
        bool closeAfter = false;
    };

    // An answer held for the next device_read, with the fault it carries.
    struct PendingReply {
        std::string text;
        std::size_t taken = 0;
        FaultKind fault = FaultKind::kNone;
        int64_t readyMs = 0;
        int gapMs = 0;
    };

    struct Link {
        uint32_t id = 0;
        std::string input;
        std::optional<PendingReply> reply;
    };

    struct Connection {
        UniqueFd fd;
        Role role = Role::kLine;
        std::size_t instrument = 0;
        std::string peer;
        rpc::RecordReader records{vxi11::kMaxRecvSize + 4096};
        std::string line;
        std::deque<Outgoing> out;
        std::size_t frontSent = 0;
        bool stopReading = false;
        bool dead = false;
        std::map<uint32_t, Link> links;
    };

    bool openListeners(Instrument& instrument, std::string* error);
    void closeListeners(Instrument& instrument);
    void accept(int listener, Role role, std::size_t instrument);
    void receive(Connection& c);
    void flush(Connection& c, int64_t now);
    void servePortmapDatagram(Instrument& instrument);

    void onRecord(Connection& c, std::span<const uint8_t> record);
    std::optional<std::vector<uint8_t>> portmapCall(const Instrument& instrument, const rpc::Call& call,
                                                    std::string_view transport);
    void coreCall(Connection& c, const rpc::Call& call);
    void abortCall(Connection& c, const rpc::Call& call);
    void deviceWrite(Connection& c, const rpc::Call& call);
    void deviceRead(Connection& c, const rpc::Call& call);

    void onLine(Connection& c, std::string_view line);

    // The random fault for one message, when the dice hit it.
    const Fault* rollFault(const Instrument& instrument);

    // Runs the commands of one message; the text of their replies, if any.
    std::optional<std::string> execute(Instrument& instrument, std::string_view message, const Fault*& fault);

    // Queues an answer on the connection, due at dueMs, as `fault` shapes
    // it; sendRpc adds the record marking first.
    void send(Connection& c, std::vector<uint8_t> bytes, FaultKind fault, int64_t dueMs, int gapMs);
    void sendRpc(Connection& c, const std::vector<uint8_t>& message, FaultKind fault = FaultKind::kNone,
                 int64_t dueMs = 0, int gapMs = 0);

    Instrument* find(InstrumentKind kind);
    const Instrument* find(InstrumentKind kind) const;
    void log(const Instrument& instrument, std::string_view text);

    LogSink log_;
    StationModel model_;
    std::vector<Instrument> instruments_;
    std::vector<std::unique_ptr<Connection>> connections_;
    uint32_t nextLink_ = 1;
    MessageCapture capture_;
    double faultPercent_ = 0;
    std::mt19937 faultDice_;
    Fault randomFault_;
};
