/*
 * Parses ONC RPC calls and builds their replies in XDR, and adds or strips the TCP record marking.
 * parseCall reads a call header and leaves `call.args` pointing at the argument bytes inside the
 * caller's buffer, so that buffer must outlive `call`. RecordReader keeps the bytes given to feed,
 * and each next() call joins fragments into at most one whole record. Any failure sticks: the
 * reader then drops its input for good.
 */
#include "OncRpc.h"

#include <algorithm>

namespace rpc {

namespace {

constexpr uint32_t kMsgAccepted = 0;
constexpr uint32_t kMsgDenied = 1;
constexpr uint32_t kRpcMismatch = 0;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kLastFragment = 0x80000000u;

// Writes an accepted reply up to its accept_stat; callers append the results or the version
// bounds.
XdrWriter replyHead(uint32_t xid, AcceptStat stat) {
    XdrWriter w;
    w.u32(xid).u32(kReply).u32(kMsgAccepted);
    w.u32(kAuthNone).u32(0);  // verifier
    w.u32(stat);
    return w;
}

}  // namespace

CallParse parseCall(std::span<const uint8_t> message, Call& call) {
    XdrReader r(message);
    call.xid = r.u32();
    uint32_t type = r.u32();
    if (!r.ok()) return CallParse::kMalformed;
    if (type != kCall) return CallParse::kNotACall;
    uint32_t rpcvers = r.u32();
    if (!r.ok()) return CallParse::kMalformed;
    if (rpcvers != kRpcVersion) return CallParse::kRpcVersionMismatch;
    call.program = r.u32();
    call.version = r.u32();
    call.procedure = r.u32();
    // Both are skipped unchecked; only their length, bounded by kMaxAuthBytes, can make the call
    // malformed.
    for (int i = 0; i < 2; ++i) {  // credential, verifier: flavour and body
        r.u32();
        r.opaque(kMaxAuthBytes);
    }
    if (!r.ok()) return CallParse::kMalformed;
    // remaining() counts the unread bytes, so the arguments are the tail of `message` after the
    // header.
    call.args = message.subspan(message.size() - r.remaining());
    return CallParse::kOk;
}

std::vector<uint8_t> acceptedReply(uint32_t xid, AcceptStat stat, std::span<const uint8_t> body) {
    return replyHead(xid, stat).raw(body).take();
}

std::vector<uint8_t> progMismatchReply(uint32_t xid, uint32_t low, uint32_t high) {
    return replyHead(xid, kProgMismatch).u32(low).u32(high).take();
}

std::vector<uint8_t> rpcMismatchReply(uint32_t xid) {
    XdrWriter w;
    w.u32(xid).u32(kReply).u32(kMsgDenied).u32(kRpcMismatch).u32(kRpcVersion).u32(kRpcVersion);
    return w.take();
}

std::vector<uint8_t> frameRecord(std::span<const uint8_t> message) {
    XdrWriter w;
    // The high bit marks the last fragment and the low bits hold the length, e.g. a 100-byte
    // message gets the mark 0x80000064.
    w.u32(kLastFragment | static_cast<uint32_t>(message.size())).raw(message);
    return w.take();
}

void RecordReader::feed(std::span<const uint8_t> bytes) {
    if (failed_) return;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> RecordReader::next() {
    std::size_t pos = 0;
    std::optional<std::vector<uint8_t>> done;
    // Stops after one complete record, so later records stay in pending_ for the next call.
    while (!failed_ && !done && pending_.size() - pos >= 4) {
        const uint8_t* p = pending_.data() + pos;
        uint32_t mark = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        std::size_t length = mark & ~kLastFragment;
        bool last = (mark & kLastFragment) != 0;
        // Compares the fragment with the room left rather than the sum, so a huge length cannot
        // wrap around.
        if (length > maxRecord_ - record_.size()) {
            failed_ = true;
            break;
        }
        // A partial fragment waits in pending_ until feed supplies the rest.
        if (pending_.size() - pos - 4 < length) break;
        record_.insert(record_.end(), p + 4, p + 4 + length);
        pos += 4 + length;
        if (last) {
            if (record_.empty()) {
                failed_ = true;
                break;
            }
            done = std::move(record_);
            record_.clear();
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    // failed_ is never reset: from now on feed ignores input and next returns nullopt.
    if (failed_) {
        pending_.clear();
        record_.clear();
        return std::nullopt;
    }
    return done;
}

}  // namespace rpc
