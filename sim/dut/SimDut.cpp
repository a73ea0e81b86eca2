/*
 * Runs the session side of one simulated device. handle() drops datagrams while rebooting or
 * quiet, rolls an injected fault, checks the TSP frame and sends it through serve() to a handler
 * per type, then removes empty frames and spoils CRCs and answers as configured. onHandshake sets
 * the key, onLogin issues token_, and onUmpData needs both before it decodes UMP commands. Frames
 * sent later wait in pending_, sorted by due time; dueReplies drains the due ones and may restart
 * the device. Each protocol fault goes through violation(), which counts it, keeps recent texts
 * and logs it.
 */
#include "SimDut.h"

#include <algorithm>
#include <cstring>

#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

namespace {

// Only this many violation texts are kept, while violationCount_ keeps counting all of them.
constexpr std::size_t kViolationMemory = 64;
// Bounds the memory of a very long session; later repeats go unnoticed.
constexpr std::size_t kNonceMemory = 1u << 16;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Two lowercase digits per byte: {0x05, 0xA0} gives "05a0".
std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) text += textf("%02x", b);
    return text;
}

}  // namespace

// The later initialisers read config_ after it has been moved into, which works because config_ is
// declared first. noise_ is seeded by the address and txNoise_ by its complement, so both repeat
// from run to run but differ from each other. faultDice_ takes faultSeed when one is set, so fault
// runs can be replayed.
SimDut::SimDut(SimDutConfig config, LogSink log)
    : config_(std::move(config)),
      factoryIdentity_(config_.identity),
      log_(std::move(log)),
      name_(dottedIp(config_.ip)),
      keys_(std::make_unique<UmpSessionKeys>()),
      random_(std::random_device{}()),
      noise_(config_.ip),
      txNoise_(~config_.ip),
      faultDice_(config_.behaviour.faultSeed.value_or(std::random_device{}())) {
    initProperties();
    factory_.mcConfig = config_.identity.mcConfig;
    files_ = config_.files;
}

// Clears first, so calling it again leaves only the identity's six (page, tag) properties. cpuId
// is copied element by element rather than through bytesOf.
void SimDut::initProperties() {
    const SimDutIdentity& id = config_.identity;
    properties_.clear();
    properties_[{1, 1}] = bytesOf(id.deviceSn);
    properties_[{1, 5}] = bytesOf(id.boardSn);
    properties_[{3, 24}] = bytesOf(id.boardVersion);
    properties_[{3, 25}] = bytesOf(id.moduleSnVersion);
    properties_[{3, 26}] = bytesOf(id.moduleModelVersion);
    properties_[{3, 28}] = {id.cpuId.begin(), id.cpuId.end()};
}

// Ends any transmission still open in the RF model, then releases the key material.
SimDut::~SimDut() {
    // A device switched off transmits nothing.
    if (txTest_ && config_.rf) config_.rf->endTransmission(config_.ip);
    freeSessionKeys(keys_.get());
}

// sessionKeyLen is zeroed by forgetSession and by a refused key derivation, so a zero length means
// no session.
bool SimDut::hasSessionKey() const {
    return keys_->sessionKeyLen > 0;
}

std::optional<std::vector<uint8_t>> SimDut::property(uint8_t page, uint8_t tag) const {
    auto it = properties_.find({page, tag});
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

std::string SimDut::propertyText(uint8_t page, uint8_t tag) const {
    auto it = properties_.find({page, tag});
    return it == properties_.end() ? std::string() : fieldText(it->second);
}

// The reboot and quiet checks come before the fault roll, so no dice are used while the device is
// silent. A swallowing fault returns before the frame is checked. Empty frames are erased before
// CRC and fault spoiling so that only real answers are spoiled.
std::vector<Frame> SimDut::handle(std::span<const uint8_t> datagram, int64_t nowMs) {
    std::vector<Frame> out;
    if (rebooting(nowMs)) {
        log(textf("rebooting: %zu bytes dropped", datagram.size()));
        return out;
    }
    if (nowMs < quietUntilMs_) {
        log(textf("silent: %zu bytes dropped", datagram.size()));
        return out;
    }
    std::optional<Fault> fault = rollFault();
    if (fault && swallowRequest(*fault, nowMs)) return out;
    Problems problems;
    std::optional<TspView> frame = checkTspFrame(datagram, problems);
    report(problems);
    if (frame) serve(*frame, nowMs, out);
    std::erase_if(out, [](const Frame& f) { return f.empty(); });
    if (frame) spoilCrcs(frame->type, out);
    if (fault) spoilAnswer(*fault, out);
    return out;
}

// Types that only devices send are counted as violations and get no answer. The three file types
// share one handler, which receives the type.
void SimDut::serve(const TspView& frame, int64_t nowMs, std::vector<Frame>& out) {
    std::span<const uint8_t> p = frame.payload;
    switch (frame.type) {
    case TSP_HANDSHAKE: onHandshake(p, out); break;
    case TSP_LOGIN: onLogin(p, out); break;
    case TSP_UMP_DATA: onUmpData(p, nowMs, out); break;
    case TSP_FACREG: onRegister(p, out); break;
    case TSP_TEST_OPER: onTestOper(p, out); break;
    case TSP_FAB_OPER: onFabOper(p, nowMs, out); break;
    case TSP_FAC_SIP_TEST: onFacSipTest(p, nowMs, out); break;
    case TSP_LOAD_FILE:
    case TSP_READ_FILE3:
    case TSP_WRITE_FILE3: onFileRequest(frame.type, p, out); break;
    case TSP_LOGIN_REPLY:
    case TSP_AUTH_FAIL:
    case TSP_AP_INFO:
    case TSP_FACREG_REPLY:
    case TSP_FAB_OPER_REPLY:
    case TSP_FAC_SIP_TEST_REPLY:
    case TSP_TEST_OPER_REPLY:
    case TSP_SAVE_FILE: violation(textf("TSP type %u is sent by devices, not by an engine", frame.type)); break;
    default: violation(textf("unknown TSP type %u", frame.type)); break;
    }
}

// Payload: five zero bytes, crypt type 1 at byte 5, a little-endian key length at byte 6, then the
// DER key. With 99 bytes, length 91 fits exactly, length 100 runs past and is refused, and length
// 80 leaves 11 trailing bytes that are reported while the handshake goes on.
void SimDut::onHandshake(std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() < 8) {
        violation(textf("handshake payload of %zu bytes, expected 8 and a key", p.size()));
        return;
    }
    if (!allZero(p.first(5))) violation("handshake bytes 0 to 4 are not all 0");
    if (p[5] != 1) {
        violation(textf("handshake crypt type %u, expected 1", p[5]));
        return;
    }
    std::size_t derLength = readLe16(p.data() + 6);
    if (8 + derLength > p.size()) {
        violation(textf("handshake key length %zu runs past the %zu key bytes", derLength, p.size() - 8));
        return;
    }
    if (8 + derLength < p.size()) violation(textf("%zu bytes trail the handshake key", p.size() - 8 - derLength));

    // The old session is dropped before a key pair is made, so a failure after this point leaves
    // the device with no session at all.
    forgetSession();
    int ownLength = initX509(keys_.get());
    if (ownLength <= 0 || static_cast<std::size_t>(ownLength) > sizeof keys_->publicKeyDer) {
        log(textf("cannot make a key pair (%d)", ownLength));
        return;
    }
    int rc = deriveSessionKey(keys_.get(), p.data() + 8, derLength);
    // Any key length other than kSessionKeySize counts as a failure. The length is zeroed so that
    // hasSessionKey() turns false.
    if (rc != 0 || keys_->sessionKeyLen != static_cast<int32_t>(kSessionKeySize)) {
        keys_->sessionKeyLen = 0;
        violation(textf("engine public key of %zu bytes refused (%d)", derLength, rc));
        return;
    }
    // The reply has the same layout as the request, with the crypt type taken from behaviour and
    // the device's own DER key.
    Frame reply(8 + static_cast<std::size_t>(ownLength), 0);
    reply[5] = config_.behaviour.handshakeCryptType;
    writeLe16(reply.data() + 6, static_cast<uint16_t>(ownLength));
    std::memcpy(reply.data() + 8, keys_->publicKeyDer, static_cast<std::size_t>(ownLength));
    // The count never resets. With loseHandshake 2, the second handshake agrees a key but its
    // reply is dropped. A value of 0 never matches, because the count is at least 1 here.
    if (++handshakesServed_ == config_.behaviour.loseHandshake) {
        log(textf("handshake %lld: session key agreed, reply lost", static_cast<long long>(handshakesServed_)));
        return;
    }
    out.push_back(clearFrame(TSP_HANDSHAKE, reply));
    log(textf("handshake: session key agreed, reply with crypt type %u", reply[5]));
}

// A wrong payload is only reported. The login still goes ahead when a key exists, and the hex
// shows at most 16 bytes.
void SimDut::onLogin(std::span<const uint8_t> p, std::vector<Frame>& out) {
    static constexpr uint8_t kLogin[8] = {5, 0, 0, 0, 0, 0, 0, 0};
    if (p.size() != sizeof kLogin || std::memcmp(p.data(), kLogin, sizeof kLogin) != 0)
        violation(textf("login payload %s, expected 0500000000000000",
                        hex(p.first(std::min<std::size_t>(p.size(), 16))).c_str()));
    if (!hasSessionKey()) {
        violation("login before a handshake");
        return;
    }
    const SimDutBehaviour& b = config_.behaviour;
    // Because of short-circuiting, loginsServed_ counts only while refuseLogin is off. With
    // refuseLogins 2, logins 1 and 2 are refused and login 3 succeeds. A refusal sends the code,
    // the text and a NUL, then drops the session, so the engine must handshake again.
    if (b.refuseLogin || ++loginsServed_ <= b.refuseLogins) {
        Frame reply{b.authFailCode};
        reply.insert(reply.end(), b.authFailText.begin(), b.authFailText.end());
        reply.push_back(0);
        out.push_back(clearFrame(TSP_AUTH_FAIL, reply));
        forgetSession();
        log(textf("login refused: code %u", b.authFailCode));
        return;
    }
    // A zero draw is redrawn, so an issued token is never 0.
    uint32_t token = 0;
    while (token == 0) token = static_cast<uint32_t>(random_());
    token_ = token;
    Frame plain{b.loginStatus};
    appendLe32(plain, token);
    out.push_back(encryptedFrame(TSP_LOGIN_REPLY, *keys_, plain));
    log("login: session token issued");
    if (b.apInfoAfterLogin) out.push_back(apInfoFrame());
}

void SimDut::onUmpData(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out) {
    if (!hasSessionKey()) {
        violation("TSP_UMP_DATA without a session key (no handshake since start, refusal or reboot)");
        return;
    }
    if (p.size() <= kGcmOverhead) {
        violation(textf("encrypted payload of %zu bytes holds no plaintext", p.size()));
        return;
    }
    // The payload opens with the nonce. A repeat is reported, but decryption is still tried.
    std::array<uint8_t, kGcmNonceSize> nonce;
    std::copy_n(p.begin(), nonce.size(), nonce.begin());
    if (nonces_.contains(nonce))
        violation("GCM nonce " + hex(nonce) + " repeated within the session");
    else if (nonces_.size() < kNonceMemory)
        nonces_.insert(nonce);

    // The buffer has one spare byte, and the resize clamps the reported length to 0..size-1. If
    // p.size()-kGcmOverhead is 12, the buffer has 13 bytes and any length ends up between 0 and
    // 12.
    Frame plain(p.size() - kGcmOverhead + 1);
    int plainLength = 0;
    int rc = aesGcmDecrypt(p.data(), p.size(), keys_->sessionKey, kSessionKeySize, plain.data(), &plainLength);
    if (rc != 0) {
        violation(textf("TSP_UMP_DATA does not decrypt (%d)", rc));
        return;
    }
    plain.resize(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(plainLength, 0)), 0, plain.size() - 1));
    if (plain.size() < kTspUmpPrefixSize) {
        violation(textf("plaintext of %zu bytes is shorter than the data prefix", plain.size()));
        return;
    }
    // Prefix: a little-endian 32-bit token, then a 16-bit length at byte 4. Trailing bytes are
    // reported, and the packet is checked only up to that length.
    uint32_t token = readLe32(plain.data());
    std::size_t length = readLe16(plain.data() + 4);
    if (!token_) {
        violation(textf("data frame with token %u before any login", token));
        return;
    }
    if (token != *token_) {
        violation(textf("data frame token %u, issued %u", token, *token_));
        return;
    }
    std::size_t available = plain.size() - kTspUmpPrefixSize;
    if (length > available) {
        violation(textf("data prefix len %zu runs past the %zu bytes that follow", length, available));
        return;
    }
    if (length < available) violation(textf("%zu bytes trail the UMP packet", available - length));
    Problems problems;
    std::optional<UmpView> ump =
        checkUmpPacket(std::span<const uint8_t>(plain).subspan(kTspUmpPrefixSize, length), problems);
    report(problems);
    if (!ump) return;
    switch (ump->command) {
    case UMP_GET_PROP: onGetProp(*ump, out); break;
    case UMP_SET_PROP: onSetProp(*ump, out); break;
    case UMP_REBOOT: onReboot(*ump, nowMs); break;
    case UMP_UPGRADE: onUpgrade(*ump, nowMs); break;
    case UMP_PROP_REPLY:
    case UMP_UPGRADE_STATUS:
    case kUmpMeshTopology:
    case kUmpMeshMeasuring:
        violation(textf("UMP command 0x%04x is sent by devices, not by an engine", ump->command));
        break;
    default: violation(textf("unknown UMP command 0x%04x", ump->command)); break;
    }
}

// Each report is built and encrypted when it falls due, under whatever session exists then. Frames
// that fall due during a quiet fault are dropped, not delayed. A restart counts its silence from
// the item's due time, not from nowMs, and it clears pending_, which ends the loop.
std::vector<Frame> SimDut::dueReplies(int64_t nowMs) {
    std::vector<Frame> due;
    while (!pending_.empty() && pending_.front().dueMs <= nowMs) {
        Pending next = std::move(pending_.front());
        pending_.erase(pending_.begin());
        const char* what = next.kind == PendingKind::kMesh ? "mesh topology report" : "upgrade progress report";
        Frame frame = next.frame.empty() ? umpReport(next.command, next.payload, what) : std::move(next.frame);
        if (!frame.empty() && nowMs >= quietUntilMs_) due.push_back(std::move(frame));
        if (next.restartAfter) {
            log(textf("restart: silent for %lld ms, then a new session",
                      static_cast<long long>(config_.behaviour.rebootSilenceMs)));
            restart(next.dueMs);
        }
    }
    return due;
}

// The queue is sorted, so its front holds the earliest due time.
std::optional<int64_t> SimDut::nextReplyMs() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().dueMs;
}

// upper_bound inserts after equal due times, so ties keep their order. With dues [10,20,20,30], a
// new entry due at 20 goes in at index 3.
void SimDut::schedule(Pending pending) {
    auto after = std::upper_bound(pending_.begin(), pending_.end(), pending.dueMs,
                                  [](int64_t due, const Pending& p) { return due < p.dueMs; });
    pending_.insert(after, std::move(pending));
}

bool SimDut::isPending(PendingKind kind) const {
    return std::any_of(pending_.begin(), pending_.end(), [kind](const Pending& p) { return p.kind == kind; });
}

// reportSequence_ starts at 0 and is never reset by forgetSession, so the first report carries 1
// and later reports keep rising across sessions.
Frame SimDut::umpReport(uint16_t command, std::span<const uint8_t> payload, const char* what) {
    if (!hasSessionKey() || !token_) {
        log(textf("%s 0x%04x not sent: no session", what, command));
        return {};
    }
    log(textf("%s 0x%04x: %zu bytes", what, command, payload.size()));
    return umpDataFrame(*keys_, *token_, command, ++reportSequence_, payload);
}

// Setting silentUntilMs_ makes rebooting() true, so handle() drops everything until the reboot
// silence has passed.
void SimDut::restart(int64_t nowMs) {
    forgetSession();
    restartRadio();
    pending_.clear();
    silentUntilMs_ = nowMs + config_.behaviour.rebootSilenceMs;
}

// The new value is kept even after a violation. After 7, a second 7 is reported once and a
// following 8 is accepted. forgetSession clears the last value, so the first sequence of a new
// session always passes.
void SimDut::noteSequence(uint32_t sequence, const char* what) {
    if (lastSequence_ && sequence <= *lastSequence_)
        violation(textf("%s sequence %u is not above the previous %u", what, sequence, *lastSequence_));
    lastSequence_ = sequence;
}

// Key, token, last sequence and nonce memory are cleared together, so nothing from the old session
// is checked against the new one.
void SimDut::forgetSession() {
    freeSessionKeys(keys_.get());
    keys_->sessionKeyLen = 0;
    token_.reset();
    lastSequence_.reset();
    nonces_.clear();
}

// Every line is prefixed with the device's dotted address.
void SimDut::log(const std::string& text) const {
    if (log_) log_(name_ + ": " + text);
}

// The count is unbounded. The deque is trimmed from the front, so the newest 64 texts stay, oldest
// first.
void SimDut::violation(const std::string& text) {
    ++violationCount_;
    violations_.push_back(text);
    if (violations_.size() > kViolationMemory) violations_.pop_front();
    if (log_) log_("VIOLATION: " + name_ + ": " + text);
}

// Each problem found while checking a frame or a UMP packet becomes its own violation.
void SimDut::report(const Problems& problems) {
    for (const std::string& problem : problems) violation(problem);
}
