/*
 * Serves simulated instruments on their own loopback addresses. The generator and analyzer speak
 * VXI-11: a portmapper on TCP and UDP plus core and abort RPC channels. The E8600B reads
 * newline-terminated commands on a line socket. serveOnce makes one single-threaded pselect pass.
 * It reads connections, accepts, reassembles records or lines, and dispatches to portmapCall,
 * coreCall, abortCall or onLine, which run commands through execute against the shared model.
 * Answers are never written at once: send queues timed Outgoing pieces and flush writes them when
 * due, which is how delays, splits and cut-off answers happen without blocking. Connections marked
 * dead are erased only at the end of a pass.
 */
#include "InstrumentServer.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/TimeUtil.h"

namespace {

// This limit counts connections across all instruments. Descriptors must also stay below
// FD_SETSIZE, because the wait uses fd_set.
constexpr std::size_t kMaxConnections = 64;
// This is the limit on an unterminated line on the line socket. A longer partial line closes the
// connection.
constexpr std::size_t kMaxLine = 4096;
// Up to four maximal device_write payloads may build up on a link before the END flag. More than
// that is refused with kErrParameter and the buffer is dropped.
constexpr std::size_t kMaxLinkInput = 4 * vxi11::kMaxRecvSize;
constexpr std::size_t kMaxDeviceName = 256;
constexpr std::size_t kMaxRpcbString = 256;
// This caps how long a device_read with nothing pending is held before its time-out error is sent.
constexpr int64_t kMaxReadWaitMs = 10'000;
// The IP protocol numbers for TCP and UDP, as used in portmapper mappings.
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
// Late within the engine's 3 s for an answer, and well beyond it (and beyond
// the 6 s it gives the analyzer's trace reads).
constexpr int kLateMs[] = {200, 1500};
// Delays for the random "overdue" fault; the first value is the least, the second the most.
constexpr int kOverdueMs[] = {6500, 9000};

int64_t nowMs() { return monotonicMicros() / 1000; }

// Quotes text for the log and escapes newlines, CR, quotes, backslashes and non-printing bytes.
// Only the first 240 bytes are shown, with "..." when more followed. For example, "*IDN?\n" is
// logged as "*IDN?\n" with the backslash written out.
std::string printable(std::string_view text) {
    std::string out;
    for (char ch : text.substr(0, 240)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + ch;
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += ch;
    }
    if (text.size() > 240) out += "...";
    return "\"" + out + "\"";
}

// Strips spaces, tabs and CR from both ends, but not '\n'; callers split on newlines first.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string addressText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Makes a non-blocking, close-on-exec socket and binds it, and listens too for TCP. A descriptor
// at or above FD_SETSIZE is refused because serveOnce could not watch it. SO_REUSEADDR lets a
// restarted simulator bind again at once. The actual bound port goes to *bound, which gives the
// kernel's choice when port is 0. Failure returns an invalid UniqueFd with the reason in *error.
UniqueFd openSocket(in_addr address, uint16_t port, int type, uint16_t* bound, std::string* error) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, ip, sizeof ip);
    std::string where = std::string(ip) + ":" + std::to_string(port) + (type == SOCK_STREAM ? "/tcp" : "/udp");
    UniqueFd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || fd.get() >= FD_SETSIZE) {
        if (error) *error = "cannot make a socket for " + where + ": " + std::strerror(errno);
        return {};
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
        if (error) *error = "cannot bind " + where + ": " + std::strerror(errno);
        return {};
    }
    socklen_t length = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    if (bound) *bound = ntohs(local.sin_port);
    return fd;
}

// Version 2 uses the portmap procedure names and later versions the rpcbind ones. A number past
// the table shows as "?".
const char* portmapProcName(uint32_t version, uint32_t proc) {
    if (proc == 0) return "NULL";
    if (version == 2) {
        static const char* names[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
        return proc < 6 ? names[proc] : "?";
    }
    static const char* names[] = {"NULL",     "SET",         "UNSET",       "GETADDR",     "DUMP",
                                  "CALLIT",   "GETTIME",     "UADDR2TADDR", "TADDR2UADDR", "GETVERSADDR",
                                  "INDIRECT", "GETADDRLIST", "GETSTAT"};
    return proc < 13 ? names[proc] : "?";
}

}  // namespace

// add keeps at most one instrument of each kind, so the first match is the only one.
InstrumentServer::Instrument* InstrumentServer::find(InstrumentKind kind) {
    for (Instrument& i : instruments_)
        if (i.config.kind == kind) return &i;
    return nullptr;
}

const InstrumentServer::Instrument* InstrumentServer::find(InstrumentKind kind) const {
    for (const Instrument& i : instruments_)
        if (i.config.kind == kind) return &i;
    return nullptr;
}

// Prefixes each line with the instrument's address and kind. Nothing is logged without a callback.
void InstrumentServer::log(const Instrument& instrument, std::string_view text) {
    if (!log_) return;
    std::string line = instrument.config.ip + " " + kindName(instrument.config.kind) + ": ";
    line += text;
    log_(line);
}

// Refuses a second instrument of the same kind, an address that is not IPv4, and a generator and
// analyzer on the same address, since both would bind the portmapper port there. The E8600B may
// share an address. With the refuse fault no socket is opened, so connections to its ports fail.
bool InstrumentServer::add(const InstrumentConfig& config, std::string* error) {
    if (find(config.kind)) {
        if (error) *error = std::string("a ") + kindName(config.kind) + " is served already";
        return false;
    }
    Instrument instrument;
    instrument.config = config;
    if (inet_pton(AF_INET, config.ip.c_str(), &instrument.address) != 1) {
        if (error) *error = "not an IPv4 address: " + config.ip;
        return false;
    }
    if (config.kind != InstrumentKind::kE8600b)
        for (const Instrument& other : instruments_)
            if (other.config.kind != InstrumentKind::kE8600b && other.address.s_addr == instrument.address.s_addr) {
                if (error) *error = "the generator and the analyzer need addresses of their own";
                return false;
            }
    if (config.fault.kind != FaultKind::kRefuse && !openListeners(instrument, error)) return false;
    instruments_.push_back(std::move(instrument));
    // Logging uses the stored element, whose corePort and abortPort were filled in by
    // openListeners before the move.
    Instrument& added = instruments_.back();
    if (config.kind == InstrumentKind::kE8600b)
        log(added, "line socket on port " + std::to_string(config.linePort) + ", fault " + describeFault(config.fault));
    else
        log(added, "VXI-11, portmapper" + std::string(config.portmapperVersions == 2 ? " (v2 only)" : "") +
                       " on port " + std::to_string(config.portmapPort) + ", core channel on port " +
                       std::to_string(added.corePort) + ", abort channel on port " + std::to_string(added.abortPort) +
                       ", fault " + describeFault(config.fault));
    return true;
}

// Opens only sockets that are not yet valid, so it serves both the first start and reopening after
// a refuse fault. The E8600B needs only its line socket. For VXI-11 instruments each socket is
// tried only if the earlier ones succeeded. Any failure closes them all, so an instrument either
// listens on every port or on none.
bool InstrumentServer::openListeners(Instrument& instrument, std::string* error) {
    const InstrumentConfig& config = instrument.config;
    if (config.kind == InstrumentKind::kE8600b) {
        if (!instrument.line.valid())
            instrument.line = openSocket(instrument.address, config.linePort, SOCK_STREAM, nullptr, error);
        return instrument.line.valid();
    }
    if (!instrument.portmapTcp.valid())
        instrument.portmapTcp = openSocket(instrument.address, config.portmapPort, SOCK_STREAM, nullptr, error);
    if (instrument.portmapTcp.valid() && !instrument.portmapUdp.valid())
        instrument.portmapUdp = openSocket(instrument.address, config.portmapPort, SOCK_DGRAM, nullptr, error);
    // Reopened channels keep their ports when they can.
    for (auto [fd, port] :
         {std::pair{&instrument.core, &instrument.corePort}, std::pair{&instrument.abort, &instrument.abortPort}}) {
        // The first attempt reuses the previous port, so an engine that kept it still reaches the
        // channel. Its error is dropped; only the fallback to a kernel-chosen port (0) reports
        // one, and it updates the stored port.
        if (!instrument.portmapUdp.valid() || fd->valid()) continue;
        *fd = openSocket(instrument.address, *port, SOCK_STREAM, port, nullptr);
        if (!fd->valid()) *fd = openSocket(instrument.address, 0, SOCK_STREAM, port, error);
    }
    bool ok = instrument.portmapTcp.valid() && instrument.portmapUdp.valid() && instrument.core.valid() &&
              instrument.abort.valid();
    if (!ok) closeListeners(instrument);
    return ok;
}

// Closes only the listeners. Connections already accepted stay open and are still served.
void InstrumentServer::closeListeners(Instrument& instrument) {
    for (UniqueFd* fd :
         {&instrument.portmapTcp, &instrument.portmapUdp, &instrument.core, &instrument.abort, &instrument.line})
        fd->reset();
}

// Switching to refuse closes the listeners; any other fault reopens them if needed. The new fault
// replaces the old one whole, including its used counter, but only if reopening succeeded.
bool InstrumentServer::setFault(InstrumentKind kind, const Fault& fault, std::string* error) {
    Instrument* instrument = find(kind);
    if (!instrument) {
        if (error) *error = std::string("no ") + kindName(kind) + " is served";
        return false;
    }
    if (fault.kind == FaultKind::kRefuse)
        closeListeners(*instrument);
    else if (!openListeners(*instrument, error))
        return false;
    instrument->config.fault = fault;
    log(*instrument, "fault " + describeFault(fault));
    return true;
}

// The header is upper-cased to match execute's lookup. The call returns false only when no
// instrument of that kind is served.
bool InstrumentServer::setReply(InstrumentKind kind, std::string_view header, std::string_view text) {
    Instrument* instrument = find(kind);
    if (!instrument) return false;
    instrument->config.replies[upperCase(header)] = std::string(text);
    return true;
}

// percent is the chance per executed message of a random fault. The seed makes a run's faults
// repeat.
void InstrumentServer::setRandomFaults(double percent, uint32_t seed) {
    faultPercent_ = percent;
    faultDice_.seed(seed);
}

// The first draw is uniform on [0, 100), so percent 5 faults about one message in twenty. Then one
// of four outcomes is chosen with equal odds. The returned pointer is the member randomFault_,
// overwritten by the next roll, and its times is 0, so it is never counted.
const Fault* InstrumentServer::rollFault(const Instrument& instrument) {
    if (faultPercent_ <= 0 || std::uniform_real_distribution<double>(0, 100)(faultDice_) >= faultPercent_)
        return nullptr;
    auto between = [this](const int (&range)[2]) { return std::uniform_int_distribution<int>(range[0], range[1])(faultDice_); };
    switch (std::uniform_int_distribution<int>(0, 3)(faultDice_)) {
        case 0:
            randomFault_ = Fault{FaultKind::kClose, 0, {}};
            log(instrument, "FAULT drop: the connection closes in the middle of the answer");
            break;
        case 1:
            randomFault_ = Fault{FaultKind::kLate, between(kLateMs), {}};
            log(instrument, "FAULT late: answered " + std::to_string(randomFault_.delayMs) + " ms late");
            break;
        case 2:
            randomFault_ = Fault{FaultKind::kLate, between(kOverdueMs), {}};
            log(instrument, "FAULT overdue: answered " + std::to_string(randomFault_.delayMs) + " ms late");
            break;
        default:
            randomFault_ = Fault{FaultKind::kSilent, 0, {}};
            log(instrument, "FAULT silent: never answered");
            break;
    }
    return &randomFault_;
}

// Returns 0 when the kind is not served or its core channel is closed, as under the refuse fault.
uint16_t InstrumentServer::corePort(InstrumentKind kind) const {
    const Instrument* instrument = find(kind);
    return instrument && instrument->core.valid() ? instrument->corePort : 0;
}

// Makes one pass. Every listener is watched for reading. A connection is watched for reading
// unless reading was stopped, and for writing only once its first queued piece is due. A piece not
// yet due shortens the wait instead. After the wait: existing connections are read, then datagrams
// and new connections are handled, then due output is flushed and dead connections are erased. The
// pass returns false only when the wait fails with an error other than EINTR.
bool InstrumentServer::serveOnce(int timeoutMs, const sigset_t* waitMask) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int top = -1;
    auto watch = [&top](int fd, fd_set& set) {
        if (fd < 0) return;
        FD_SET(fd, &set);
        top = std::max(top, fd);
    };
    int64_t now = nowMs();
    // A negative time-out is treated as 0. For example, at now 1000 with time-out 1000, wake is
    // 2000; a piece due at 1200 lowers the wait to 200 ms.
    int64_t wake = now + std::max(timeoutMs, 0);
    for (const Instrument& i : instruments_)
        for (const UniqueFd* fd : {&i.portmapTcp, &i.portmapUdp, &i.core, &i.abort, &i.line})
            watch(fd->get(), readable);
    for (const auto& c : connections_) {
        if (!c->stopReading) watch(c->fd.get(), readable);
        if (c->out.empty()) continue;
        if (c->out.front().dueMs <= now)
            watch(c->fd.get(), writable);
        else
            wake = std::min(wake, c->out.front().dueMs);
    }
    int64_t waitMs = std::max<int64_t>(wake - now, 0);
    timespec wait{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000L};
    int ready = ::pselect(top + 1, &readable, &writable, nullptr, &wait, waitMask);
    // EINTR counts as success, so a signal arriving in the wait lets the caller act on it at once.
    if (ready < 0) return errno == EINTR;

    // The count is taken before any accept, so new connections are read only after a wait has
    // reported them.
    const std::size_t existing = connections_.size();
    for (std::size_t k = 0; k < existing; ++k) {
        Connection& c = *connections_[k];
        if (ready > 0 && !c.dead && !c.stopReading && FD_ISSET(c.fd.get(), &readable)) receive(c);
    }
    for (std::size_t k = 0; k < instruments_.size(); ++k) {
        Instrument& i = instruments_[k];
        if (ready <= 0) break;
        if (i.portmapUdp.valid() && FD_ISSET(i.portmapUdp.get(), &readable)) servePortmapDatagram(i);
        for (auto [fd, role] : {std::pair{&i.portmapTcp, Role::kPortmap}, std::pair{&i.core, Role::kCore},
                                std::pair{&i.abort, Role::kAbort}, std::pair{&i.line, Role::kLine}})
            if (fd->valid() && FD_ISSET(fd->get(), &readable)) accept(fd->get(), role, k);
    }
    // Every live connection is flushed, not only those reported writable. An answer queued during
    // this pass with no delay goes out now, and send is non-blocking anyway.
    now = nowMs();
    for (auto& c : connections_)
        if (!c->dead) flush(*c, now);
    // Dead connections are erased only here, so the Connection references taken earlier in the
    // pass stay valid.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->dead; });
    return true;
}

// index identifies the instrument in instruments_. A connection refused for the limits is closed
// when fd goes out of scope. TCP_NODELAY makes each queued piece go out as soon as it is written,
// so split answers arrive as separate segments.
void InstrumentServer::accept(int listener, Role role, std::size_t index) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    Instrument& instrument = instruments_[index];
    if (fd.get() >= FD_SETSIZE || connections_.size() >= kMaxConnections) {
        log(instrument, "connection from " + addressText(peer) + " refused: too many");
        return;
    }
    int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->role = role;
    c->instrument = index;
    c->peer = addressText(peer);
    // Indexed by Role, in the order the roles are listed: portmapper, core, abort, line.
    static const char* roleNames[] = {"portmapper", "core channel", "abort channel", "line socket"};
    log(instrument, std::string(roleNames[static_cast<int>(role)]) + ": connection from " + c->peer);
    connections_.push_back(std::move(c));
}

// Does one recv of up to 16 KiB per readable pass. Zero bytes or a lasting error means the peer is
// gone, and the connection is marked dead. The line socket cuts the buffer at each '\n' and hands
// the line without it to onLine. The other roles feed the record-marking reassembler and handle
// each complete record. Processing stops as soon as a close fault stops reading, and the rest
// stays unread.
void InstrumentServer::receive(Connection& c) {
    uint8_t buffer[16384];
    ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Instrument& instrument = instruments_[c.instrument];
    if (n <= 0) {
        log(instrument, c.peer + " closed" + (c.links.empty() ? "" : " with open links"));
        c.dead = true;
        return;
    }
    std::span<const uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    if (c.role == Role::kLine) {
        c.line.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::size_t end;
        while (!c.stopReading && (end = c.line.find('\n')) != std::string::npos) {
            std::string line = c.line.substr(0, end);
            c.line.erase(0, end + 1);
            onLine(c, line);
        }
        // Only what is left after all complete lines are removed is checked, so a 5000-byte line
        // that ends in '\n' is still handled.
        if (c.line.size() > kMaxLine) {
            log(instrument, c.peer + ": line longer than " + std::to_string(kMaxLine) + " bytes, connection closed");
            c.dead = true;
        }
        return;
    }
    c.records.feed(bytes);
    while (!c.stopReading && !c.dead) {
        std::optional<std::vector<uint8_t>> record = c.records.next();
        if (!record) break;
        onRecord(c, *record);
    }
    if (c.records.failed()) {
        log(instrument, c.peer + ": bad record marking (empty or oversized record), connection closed");
        c.dead = true;
    }
}

// Writes due pieces in queue order. frontSent remembers how much of the first piece went out, so a
// partial send resumes on a later pass. Transient errors wait, and any other error kills the
// connection. A piece marked closeAfter kills the connection once its bytes are sent, which is how
// the close fault cuts an answer off.
void InstrumentServer::flush(Connection& c, int64_t now) {
    while (!c.out.empty() && c.out.front().dueMs <= now) {
        Outgoing& o = c.out.front();
        while (c.frontSent < o.bytes.size()) {
            ssize_t n = ::send(c.fd.get(), o.bytes.data() + c.frontSent, o.bytes.size() - c.frontSent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (n <= 0) {
                c.dead = true;
                return;
            }
            c.frontSent += static_cast<std::size_t>(n);
        }
        if (o.closeAfter) {
            log(instruments_[c.instrument], c.peer + ": connection closed in the middle of the answer (fault)");
            c.dead = true;
            return;
        }
        c.out.pop_front();
        c.frontSent = 0;
    }
}

// dueMs is raised to the last queued piece's time, so an answer never overtakes an earlier one.
// silent queues nothing. close keeps the first half (9 bytes give 4), closes after it and stops
// reading. split queues three pieces gapMs apart, the last taking the remainder: 10 bytes with gap
// 30 give 3, 3 and 4 bytes at due, due+30 and due+60. A message under 3 bytes gives fewer pieces.
// Every other kind is queued whole at dueMs.
void InstrumentServer::send(Connection& c, std::vector<uint8_t> bytes, FaultKind fault, int64_t dueMs, int gapMs) {
    if (!c.out.empty()) dueMs = std::max(dueMs, c.out.back().dueMs);
    switch (fault) {
        case FaultKind::kSilent:
            return;
        case FaultKind::kClose:
            bytes.resize(bytes.size() / 2);
            c.out.push_back(Outgoing{dueMs, std::move(bytes), true});
            c.stopReading = true;
            return;
        case FaultKind::kSplit: {
            std::size_t third = std::max<std::size_t>(bytes.size() / 3, 1);
            std::size_t pos = 0;
            for (int piece = 0; piece < 3 && pos < bytes.size(); ++piece) {
                std::size_t n = piece == 2 ? bytes.size() - pos : std::min(third, bytes.size() - pos);
                c.out.push_back(Outgoing{dueMs + int64_t{piece} * gapMs,
                                         std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + n)),
                                         false});
                pos += n;
            }
            return;
        }
        default:
            c.out.push_back(Outgoing{dueMs, std::move(bytes), false});
    }
}

// The record marking is added before queuing, so split and close faults cut the framed bytes
// themselves.
void InstrumentServer::sendRpc(Connection& c, const std::vector<uint8_t>& message, FaultKind fault, int64_t dueMs,
                               int gapMs) {
    send(c, rpc::frameRecord(message), fault, dueMs, gapMs);
}

// A call with the wrong RPC version gets a mismatch reply, a malformed header closes the
// connection, and a non-call is ignored. A parsed call goes to the handler for the connection's
// role. The line role never gets records, since it is read as text.
void InstrumentServer::onRecord(Connection& c, std::span<const uint8_t> record) {
    Instrument& instrument = instruments_[c.instrument];
    rpc::Call call;
    switch (rpc::parseCall(record, call)) {
        case rpc::CallParse::kOk:
            break;
        case rpc::CallParse::kNotACall:
            log(instrument, c.peer + ": a message that is not a call, ignored");
            return;
        case rpc::CallParse::kRpcVersionMismatch:
            log(instrument, c.peer + ": RPC version other than 2, denied");
            sendRpc(c, rpc::rpcMismatchReply(call.xid));
            return;
        case rpc::CallParse::kMalformed:
            log(instrument, c.peer + ": malformed call header, connection closed");
            c.dead = true;
            return;
    }
    switch (c.role) {
        case Role::kPortmap:
            if (auto reply = portmapCall(instrument, call, "tcp")) sendRpc(c, *reply);
            break;
        case Role::kCore:
            coreCall(c, call);
            break;
        case Role::kAbort:
            abortCall(c, call);
            break;
        case Role::kLine:
            break;
    }
}

// Reads one datagram per readable pass and answers it directly with sendto, bypassing the timed
// queue, so faults never touch UDP portmapper traffic.
void InstrumentServer::servePortmapDatagram(Instrument& instrument) {
    uint8_t buffer[9000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(instrument.portmapUdp.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0 || length != sizeof from) return;
    rpc::Call call;
    std::optional<std::vector<uint8_t>> reply;
    switch (rpc::parseCall(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), call)) {
        case rpc::CallParse::kOk:
            reply = portmapCall(instrument, call, "udp");
            break;
        case rpc::CallParse::kRpcVersionMismatch:
            reply = rpc::rpcMismatchReply(call.xid);
            break;
        default:
            log(instrument, addressText(from) + ": malformed datagram, dropped");
            return;
    }
    if (reply)
        ::sendto(instrument.portmapUdp.get(), reply->data(), reply->size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), sizeof from);
}

// The mapping table offers the core program over TCP at corePort (only while the core channel is
// open), and the portmapper itself at portmapPort for each version from 2 to the configured
// newest, over both TCP and UDP. An unknown program gets PROG_UNAVAIL, and a version outside 2 to
// newest gets PROG_MISMATCH with that range.
std::optional<std::vector<uint8_t>> InstrumentServer::portmapCall(const Instrument& instrument, const rpc::Call& call,
                                                                  std::string_view transport) {
    using namespace vxi11;
    struct Mapping {
        uint32_t program, version, protocol, port;
    };
    std::vector<Mapping> mappings;
    if (instrument.core.valid()) mappings.push_back({kCoreProgram, kCoreVersion, kTcp, instrument.corePort});
    const uint32_t newest = instrument.config.portmapperVersions;
    for (uint32_t v = 2; v <= newest; ++v)
        for (uint32_t protocol : {kTcp, kUdp})
            mappings.push_back({kPortmapProgram, v, protocol, instrument.config.portmapPort});

    std::string what = std::string("portmapper ") + std::string(transport) + " v" + std::to_string(call.version) + " " +
                       portmapProcName(call.version, call.procedure);
    if (call.program != kPortmapProgram) {
        log(instrument, what + ": program " + std::to_string(call.program) + " unavailable");
        return rpc::acceptedReply(call.xid, rpc::kProgUnavail);
    }
    if (call.version < 2 || call.version > newest) {
        log(instrument, what + ": version mismatch");
        return rpc::progMismatchReply(call.xid, 2, newest);
    }
    XdrReader args(call.args);
    XdrWriter result;
    char detail[160];
    if (call.procedure == 0) {
        log(instrument, what);
        return rpc::acceptedReply(call.xid, rpc::kSuccess);
    }
    if (call.version == 2 && call.procedure == 3) {  // GETPORT
        // The arguments are program, version, protocol and a port, which is read but ignored. The
        // port is 0 when no mapping matches, such as a request for the core program over UDP.
        uint32_t program = args.u32(), version = args.u32(), protocol = args.u32();
        args.u32();
        if (!args.ok()) return rpc::acceptedReply(call.xid, rpc::kGarbageArgs);
        uint32_t port = 0;
        for (const Mapping& m : mappings)
            if (m.program == program && m.version == version && m.protocol == protocol) port = m.port;
        std::snprintf(detail, sizeof detail, " program 0x%06x v%u %s -> port %u", program, version,
                      protocol == kTcp   ? "tcp"
                      : protocol == kUdp ? "udp"
                                         : "?",
                      port);
        log(instrument, what + detail);
        return rpc::acceptedReply(call.xid, rpc::kSuccess, result.u32(port).bytes());
    }
    // The list is encoded in XDR form: each entry is preceded by true, and false ends it.
    if (call.version == 2 && call.procedure == 4) {  // DUMP
        for (const Mapping& m : mappings)
            result.boolean(true).u32(m.program).u32(m.version).u32(m.protocol).u32(m.port);
        result.boolean(false);
        log(instrument, what);
        return rpc::acceptedReply(call.xid, rpc::kSuccess, result.bytes());
    }
    // The arguments are program, version, netid, address and owner; only the first three are used.
    // A netid other than "tcp" or "udp" maps to protocol 0, which matches nothing. GETADDR falls
    // back to any version of the program; GETVERSADDR needs the exact version.
    if (call.version >= 3 &&
        (call.procedure == 3 || (call.version == 4 && call.procedure == 9))) {  // GETADDR, GETVERSADDR
        uint32_t program = args.u32(), version = args.u32();
        auto netid = args.string(kMaxRpcbString);
        args.string(kMaxRpcbString);
        args.string(kMaxRpcbString);
        if (!args.ok() || !netid) return rpc::acceptedReply(call.xid, rpc::kGarbageArgs);
        uint32_t protocol = *netid == "tcp" ? kTcp : *netid == "udp" ? kUdp : 0;
        const Mapping* found = nullptr;
        for (const Mapping& m : mappings)
            if (m.program == program && m.protocol == protocol && m.version == version) found = &m;
        if (!found && call.procedure == 3)  // GETADDR settles for another version of the program
            for (const Mapping& m : mappings)
                if (m.program == program && m.protocol == protocol) found = &m;
        std::string address;
        if (found) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &instrument.address, ip, sizeof ip);
            address =
                std::string(ip) + "." + std::to_string(found->port >> 8) + "." + std::to_string(found->port & 255);
        }
        // The netid is capped at 16 characters so the line fits in detail.
        std::snprintf(detail, sizeof detail, " program 0x%06x v%u %.16s -> \"%s\"", program, version, netid->c_str(),
                      address.c_str());
        log(instrument, what + detail);
        return rpc::acceptedReply(call.xid, rpc::kSuccess, result.string(address).bytes());
    }
    log(instrument, what + ": procedure unavailable");
    return rpc::acceptedReply(call.xid, rpc::kProcUnavail);
}

// Answers only NULL and device_abort. The link id is logged but not checked, and the answer is
// always no error.
void InstrumentServer::abortCall(Connection& c, const rpc::Call& call) {
    Instrument& instrument = instruments_[c.instrument];
    if (call.program != vxi11::kAbortProgram) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kProgUnavail));
    if (call.version != vxi11::kCoreVersion) return sendRpc(c, rpc::progMismatchReply(call.xid, 1, 1));
    if (call.procedure == 0) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess));
    if (call.procedure != vxi11::kDeviceAbort) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kProcUnavail));
    XdrReader args(call.args);
    uint32_t lid = args.u32();
    if (!args.ok()) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kGarbageArgs));
    log(instrument, "device_abort link " + std::to_string(lid));
    // Nothing here runs long enough to be aborted.
    sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess, XdrWriter().u32(vxi11::kErrNone).bytes()));
}

// Handles the core channel's calls. create_link takes its id from the server-wide counter
// nextLink_, so ids are unique across connections. The link lives only in this connection's links,
// however, so calls on another connection naming it get kErrInvalidLink. The create_link reply
// carries the error, the link id, the abort port and the largest write accepted. The device name
// is only logged.
void InstrumentServer::coreCall(Connection& c, const rpc::Call& call) {
    using namespace vxi11;
    Instrument& instrument = instruments_[c.instrument];
    if (call.program != kCoreProgram) {
        log(instrument, "core channel: program " + std::to_string(call.program) + " unavailable");
        return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kProgUnavail));
    }
    if (call.version != kCoreVersion) {
        log(instrument, "core channel: version " + std::to_string(call.version) + " mismatch");
        return sendRpc(c, rpc::progMismatchReply(call.xid, kCoreVersion, kCoreVersion));
    }
    XdrReader args(call.args);
    switch (call.procedure) {
        case 0:
            return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess));
        case kCreateLink: {
            args.i32();      // client id
            args.boolean();  // lock device
            args.u32();      // lock timeout
            auto device = args.string(kMaxDeviceName);
            if (!args.ok()) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kGarbageArgs));
            uint32_t lid = nextLink_++;
            c.links[lid].id = lid;
            log(instrument,
                "create_link " + printable(*device) + " from " + c.peer + " -> link " + std::to_string(lid));
            XdrWriter w;
            w.u32(kErrNone).u32(lid).u32(instrument.abortPort).u32(kMaxRecvSize);
            return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess, w.bytes()));
        }
        case kDeviceWrite:
            return deviceWrite(c, call);
        case kDeviceRead:
            return deviceRead(c, call);
        case kDestroyLink: {
            uint32_t lid = args.u32();
            if (!args.ok()) return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kGarbageArgs));
            bool known = c.links.erase(lid) > 0;
            log(instrument, "destroy_link " + std::to_string(lid) + (known ? "" : ": no such link"));
            return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess,
                                                 XdrWriter().u32(known ? kErrNone : kErrInvalidLink).bytes()));
        }
        default:
            log(instrument, "core channel: procedure " + std::to_string(call.procedure) + " unavailable");
            return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kProcUnavail));
    }
}

// Appends each write's data to the link's input. Without the END flag the write is acknowledged
// and more is awaited. With END the whole buffered message is executed at once.
void InstrumentServer::deviceWrite(Connection& c, const rpc::Call& call) {
    using namespace vxi11;
    Instrument& instrument = instruments_[c.instrument];
    XdrReader args(call.args);
    uint32_t lid = args.u32();
    args.u32();  // io timeout
    args.u32();  // lock timeout
    uint32_t flags = args.u32();
    auto data = args.opaque(kMaxRecvSize);
    if (!args.ok()) {
        log(instrument, "device_write with bad arguments");
        return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kGarbageArgs));
    }
    auto link = c.links.find(lid);
    uint32_t error = kErrNone;
    if (link == c.links.end())
        error = kErrInvalidLink;
    else if (link->second.input.size() + data->size() > kMaxLinkInput)
        error = kErrParameter;
    // An error clears any partial input on the link and reports 0 bytes written.
    if (error != kErrNone) {
        log(instrument, "device_write on link " + std::to_string(lid) + ": error " + std::to_string(error));
        if (link != c.links.end()) link->second.input.clear();
        return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess, XdrWriter().u32(error).u32(0).bytes()));
    }
    Link& l = link->second;
    l.input.append(reinterpret_cast<const char*>(data->data()), data->size());
    std::vector<uint8_t> reply = rpc::acceptedReply(
        call.xid, rpc::kSuccess, XdrWriter().u32(kErrNone).u32(static_cast<uint32_t>(data->size())).bytes());
    if (!(flags & kFlagEnd)) return sendRpc(c, reply);

    std::string message = std::move(l.input);
    l.input.clear();
    l.reply.reset();  // an answer not read yet is lost, as a new command interrupts a query
    const Fault* fault = nullptr;
    std::optional<std::string> text = execute(instrument, message, fault);
    const int64_t now = nowMs();
    // If the message produced text, the fault is saved with the answer and acts on the later
    // device_read. Otherwise the fault acts on this write's acknowledgement: silent drops it,
    // close cuts it, late delays it, split splits it, and garbage does nothing since there is no
    // text to replace. Only late sets a delay; the gap is delayMs for any fault.
    FaultKind kind = fault ? fault->kind : FaultKind::kNone;
    int delay = fault && kind == FaultKind::kLate ? fault->delayMs : 0;
    int gap = fault ? fault->delayMs : 0;
    if (text) {
        // The answer becomes readable at now plus any late delay; the write's own acknowledgement
        // goes out at once.
        l.reply = PendingReply{std::move(*text), 0, kind, now + delay, gap};
        return sendRpc(c, reply);
    }
    if (kind == FaultKind::kSilent) log(instrument, "device_write not answered (fault)");
    if (kind == FaultKind::kGarbage) kind = FaultKind::kNone;
    sendRpc(c, reply, kind, now + delay, gap);
}

// An unknown link gets kErrInvalidLink. A read with nothing pending gets kErrIoTimeout, but only
// after the smaller of its own I/O time-out and 10 s.
void InstrumentServer::deviceRead(Connection& c, const rpc::Call& call) {
    using namespace vxi11;
    Instrument& instrument = instruments_[c.instrument];
    XdrReader args(call.args);
    uint32_t lid = args.u32();
    uint32_t requestSize = args.u32();
    uint32_t ioTimeout = args.u32();
    args.u32();  // lock timeout
    uint32_t flags = args.u32();
    char termChar = static_cast<char>(args.u32());
    if (!args.ok()) {
        log(instrument, "device_read with bad arguments");
        return sendRpc(c, rpc::acceptedReply(call.xid, rpc::kGarbageArgs));
    }
    auto link = c.links.find(lid);
    if (link == c.links.end()) {
        log(instrument, "device_read on link " + std::to_string(lid) + ": no such link");
        return sendRpc(
            c, rpc::acceptedReply(call.xid, rpc::kSuccess, XdrWriter().u32(kErrInvalidLink).u32(0).u32(0).bytes()));
    }
    Link& l = link->second;
    if (!l.reply) {
        // Nothing was asked: the read waits out its time-out, as on an instrument.
        int64_t wait = std::min<int64_t>(ioTimeout, kMaxReadWaitMs);
        log(instrument, "device_read with no answer pending: I/O time-out after " + std::to_string(wait) + " ms");
        return sendRpc(
            c, rpc::acceptedReply(call.xid, rpc::kSuccess, XdrWriter().u32(kErrIoTimeout).u32(0).u32(0).bytes()),
            FaultKind::kNone, nowMs() + wait);
    }
    PendingReply& p = *l.reply;
    // The pending answer stays, so every later read on this link goes unanswered until a new write
    // with END replaces it.
    if (p.fault == FaultKind::kSilent) {
        log(instrument, "device_read not answered (fault)");
        return;
    }
    // A chunk is at most requestSize bytes. With the term-char flag set, it stops just after the
    // first term char inside that span. For example, "1,2\n" with request 100 and '\n' as term
    // char gives n = 4 and reasons CHAR and END. END is set when the whole answer has been taken.
    // REQCNT is set when the request filled up with more still left.
    std::size_t n = std::min<std::size_t>(requestSize, p.text.size() - p.taken);
    uint32_t reason = 0;
    if (flags & kFlagTermChar) {
        std::size_t at = p.text.find(termChar, p.taken);
        if (at != std::string::npos && at < p.taken + n) {
            n = at + 1 - p.taken;
            reason |= kReasonChar;
        }
    }
    std::string chunk = p.text.substr(p.taken, n);
    p.taken += n;
    if (p.taken == p.text.size())
        reason |= kReasonEnd;
    else if (n == requestSize)
        reason |= kReasonRequestCount;
    FaultKind fault = p.fault;
    int64_t due = p.readyMs;
    int gap = p.gapMs;
    // close and late act only on the first chunk read from an answer; split stays on every chunk.
    if (fault == FaultKind::kClose || fault == FaultKind::kLate) p.fault = FaultKind::kNone;
    // Once fully read the answer is gone, so the next read without a new write waits out its
    // time-out.
    if (reason & kReasonEnd) l.reply.reset();
    XdrWriter w;
    w.u32(kErrNone).u32(reason).string(chunk);
    log(instrument, "-> " + printable(chunk) +
                        (fault == FaultKind::kNone || fault == FaultKind::kGarbage
                             ? std::string()
                             : " (fault " + describeFault(Fault{fault, gap, {}}) + ")"));
    sendRpc(c, rpc::acceptedReply(call.xid, rpc::kSuccess, w.bytes()), fault, due, gap);
}

// Blank lines are ignored. Each line is executed as one message. Without a reply, only the close
// fault acts: an empty closeAfter piece is queued after anything pending, so the connection closes
// once earlier answers are out. A reply goes through send with the fault's kind, its delay for
// late, and delayMs as the split gap.
void InstrumentServer::onLine(Connection& c, std::string_view line) {
    Instrument& instrument = instruments_[c.instrument];
    if (trimmed(line).empty()) return;
    const Fault* fault = nullptr;
    std::optional<std::string> text = execute(instrument, line, fault);
    FaultKind kind = fault ? fault->kind : FaultKind::kNone;
    const int64_t now = nowMs();
    if (!text) {
        if (kind == FaultKind::kClose) {
            log(instrument, c.peer + ": connection closed in the middle of the command (fault)");
            c.stopReading = true;
            c.out.push_back(Outgoing{c.out.empty() ? now : c.out.back().dueMs, {}, true});
        }
        return;
    }
    if (kind == FaultKind::kSilent) {
        log(instrument, "not answered (fault)");
        return;
    }
    log(instrument,
        "-> " + printable(*text) +
            (kind == FaultKind::kNone || kind == FaultKind::kGarbage ? std::string()
                                                                     : " (fault " + describeFault(*fault) + ")"));
    int delay = kind == FaultKind::kLate ? fault->delayMs : 0;
    send(c, std::vector<uint8_t>(text->begin(), text->end()), kind, now + delay, fault ? fault->delayMs : 0);
}

// Splits the message into newline-separated commands and runs each in order against model_, so a
// setting early in a message affects later queries. A scripted reply for a command's header
// replaces the model's. All replies are joined into one answer, and nullopt means no command
// produced one. The configured fault fires if any command matches it, except refuse. Garbage
// replaces the whole joined answer. A random fault is rolled only when none fired and the
// configured kind is none.
std::optional<std::string> InstrumentServer::execute(Instrument& instrument, std::string_view message,
                                                     const Fault*& fault) {
    std::optional<std::string> replies;
    fault = nullptr;
    const Fault& configured = instrument.config.fault;
    while (!message.empty()) {
        std::size_t end = message.find('\n');
        std::string_view command = trimmed(message.substr(0, end));
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
        if (command.empty()) continue;

        ScpiOutcome outcome = executeScpi(instrument.config.kind, model_, command);
        // The header is the text before the first space or tab, upper-cased: "freq 2412 MHz" gives
        // "FREQ".
        std::string header = upperCase(command.substr(0, command.find_first_of(" \t")));
        auto scripted = instrument.config.replies.find(header);
        if (scripted != instrument.config.replies.end()) {
            outcome.reply = scripted->second;
            if (outcome.reply->empty() || outcome.reply->back() != '\n') *outcome.reply += '\n';
            outcome.note = "scripted reply";
        }
        std::string line = "<- " + printable(command);
        if (!outcome.understood && !outcome.reply)
            line += ": " + outcome.note;
        else if (!outcome.note.empty())
            line += " (" + outcome.note + ")";
        log(instrument, line);
        if (configured.kind != FaultKind::kRefuse && configured.appliesTo(command)) fault = &configured;
        if (outcome.reply) {
            // Each reply is passed to capture_ under "scpi-", the kind name and the header.
            capture_.write(std::string("scpi-") + kindName(instrument.config.kind) + "-" + header, *outcome.reply);
            replies = replies.value_or("") + *outcome.reply;
        }
    }
    // used counts messages, not commands. With times 2 the first two matching messages are
    // faulted; the third finds used equal to times and is answered normally.
    if (fault == &configured && configured.times > 0) ++instrument.config.fault.used;
    if (replies && fault && fault->kind == FaultKind::kGarbage) replies = std::string(kGarbageReply) + "\n";
    if (!fault && configured.kind == FaultKind::kNone) fault = rollFault(instrument);
    return replies;
}
