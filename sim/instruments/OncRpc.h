#pragma once
// ONC RPC version 2 (RFC 5531), server side: the call header, the accepted
// and denied replies, and the record marking that frames messages on TCP.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Xdr.h"

namespace rpc {

constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr std::size_t kMaxAuthBytes = 400;

enum AcceptStat : uint32_t {
    kSuccess = 0,
    kProgUnavail = 1,
    kProgMismatch = 2,
    kProcUnavail = 3,
    kGarbageArgs = 4,
    kSystemErr = 5,
};

struct Call {
    uint32_t xid = 0;
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t procedure = 0;
    std::span<const uint8_t> args;  // the bytes after the verifier
};

enum class CallParse {
    kOk,
    kNotACall,            // a reply or unknown message type: dropped
    kRpcVersionMismatch,  // answered with a denied reply
    kMalformed,           // header cut short or an oversized credential
};

// Reads a call message; `call.xid` is set whenever the message was long
// enough to hold it.
CallParse parseCall(std::span<const uint8_t> message, Call& call);

// An accepted reply with the null verifier, followed by `body` (the result
// for kSuccess; empty otherwise).
std::vector<uint8_t> acceptedReply(uint32_t xid, AcceptStat stat, std::span<const uint8_t> body = {});
std::vector<uint8_t> progMismatchReply(uint32_t xid, uint32_t low, uint32_t high);
std::vector<uint8_t> rpcMismatchReply(uint32_t xid);

// One record as a single last fragment.
std::vector<uint8_t> frameRecord(std::span<const uint8_t> message);

// Joins the fragments arriving on a TCP stream into records. A fragment or a
// record longer than the limit, or an empty record, spoils the stream: the
// connection cannot be resynchronised and has to be closed.
class RecordReader {
public:
    explicit RecordReader(std::size_t maxRecord) : maxRecord_(maxRecord) {}

    void feed(std::span<const uint8_t> bytes);
    // The next complete record, if any.
    std::optional<std::vector<uint8_t>> next();
    bool failed() const { return failed_; }

private:
    std::size_t maxRecord_;
    std::vector<uint8_t> pending_;  // bytes not yet taken into a record
    std::vector<uint8_t> record_;   // fragments of the record being joined
    bool failed_ = false;
};

}  // namespace rpc
