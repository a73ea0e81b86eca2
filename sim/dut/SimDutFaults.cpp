// Faults the device injects when asked to (faults=PERCENT[,SEED]): each
// request is hit with that chance by one fault, logged as "FAULT <kind>" so
// that a long run can count them.

#include <algorithm>

#include "SimDut.h"
#include "device/tsp_ump.h"

namespace {

constexpr int64_t kShortestSilenceMs = 2000;
constexpr int64_t kLongestSilenceMs = 6000;
constexpr std::size_t kLongestGarbage = 600;

// What a device sends: garbage framed as one of these gets past the frame
// checks into the engine's handling of that type.
constexpr uint16_t kDeviceFrameTypes[] = {TSP_HANDSHAKE,       TSP_LOGIN_REPLY,        TSP_AUTH_FAIL,
                                          TSP_AP_INFO,         TSP_UMP_DATA,           TSP_FACREG_REPLY,
                                          TSP_TEST_OPER_REPLY, TSP_FAB_OPER_REPLY,     TSP_FAC_SIP_TEST_REPLY,
                                          TSP_SAVE_FILE,       TSP_LOAD_FILE,          TSP_READ_FILE3};

}  // namespace

std::optional<SimDut::Fault> SimDut::rollFault() {
    double percent = config_.behaviour.faultPercent;
    if (percent <= 0 || std::uniform_real_distribution<double>(0, 100)(faultDice_) >= percent) return std::nullopt;
    return static_cast<Fault>(std::uniform_int_distribution<int>(0, static_cast<int>(Fault::kCorrupt))(faultDice_));
}

bool SimDut::swallowRequest(Fault fault, int64_t nowMs) {
    if (fault == Fault::kSilent) {
        int64_t ms = std::uniform_int_distribution<int64_t>(kShortestSilenceMs, kLongestSilenceMs)(faultDice_);
        quietUntilMs_ = nowMs + ms;
        log(textf("FAULT silent: no answer for %lld ms", static_cast<long long>(ms)));
        return true;
    }
    if (fault == Fault::kReboot) {
        log(textf("FAULT reboot: the session is dropped, silent for %lld ms",
                  static_cast<long long>(config_.behaviour.rebootSilenceMs)));
        restart(nowMs);
        return true;
    }
    return false;
}

void SimDut::spoilAnswer(Fault fault, std::vector<Frame>& out) {
    // A request without an answer can still be followed by a stray datagram.
    if (out.empty()) fault = Fault::kGarbage;
    switch (fault) {
    case Fault::kGarbage: {
        out.insert(out.begin(), garbageDatagram());
        log(textf("FAULT garbage: %zu bytes before the answer", out.front().size()));
        break;
    }
    case Fault::kTruncated:
        for (Frame& frame : out) {
            std::size_t size = frame.size();
            if (size < 2) continue;
            frame.resize(std::uniform_int_distribution<std::size_t>(1, size - 1)(faultDice_));
            log(textf("FAULT truncated: answer cut to %zu of %zu bytes", frame.size(), size));
        }
        break;
    case Fault::kCorrupt:
        for (Frame& frame : out) {
            std::size_t at = std::uniform_int_distribution<std::size_t>(0, frame.size() - 1)(faultDice_);
            frame[at] ^= static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 255)(faultDice_));
            log(textf("FAULT corrupt: byte %zu of %zu changed", at, frame.size()));
        }
        break;
    case Fault::kSilent:
    case Fault::kReboot: break;
    }
}

namespace {

// The requests a device answers once a session runs.
bool isAnsweredRequest(uint16_t type) {
    switch (type) {
    case TSP_TEST_OPER:
    case TSP_FAB_OPER:
    case TSP_FAC_SIP_TEST:
    case TSP_LOAD_FILE:
    case TSP_READ_FILE3:
    case TSP_WRITE_FILE3:
    case TSP_UMP_DATA: return true;
    default: return false;
    }
}

}  // namespace

void SimDut::spoilCrcs(uint16_t requestType, std::vector<Frame>& out) {
    SimDutCrcFault fault = config_.behaviour.crcFault;
    if ((fault != SimDutCrcFault::kTspHead && fault != SimDutCrcFault::kTspPayload) || !isAnsweredRequest(requestType))
        return;
    bool head = fault == SimDutCrcFault::kTspHead;
    for (Frame& frame : out) {
        if (frame.size() < kTspHeadSize) continue;
        uint16_t type = readLe16(frame.data() + 4);
        // An encrypted payload is guarded by its GCM tag, not by its CRC.
        if (!head && (type == TSP_UMP_DATA || type == TSP_LOGIN_REPLY)) continue;
        spoilTspCrc(frame, head);
        log(textf("crc_fault: %s CRC of a type %u answer made wrong", head ? "header" : "payload", type));
    }
}

UmpCrcSpoil SimDut::umpCrcSpoil() const {
    switch (config_.behaviour.crcFault) {
    case SimDutCrcFault::kUmpHead: return UmpCrcSpoil::kHead;
    case SimDutCrcFault::kUmpPayload: return UmpCrcSpoil::kPayload;
    default: return UmpCrcSpoil::kNone;
    }
}

// Random bytes, or half the time a well-framed device frame of a random
// type with a random payload.
Frame SimDut::garbageDatagram() {
    Frame bytes(std::uniform_int_distribution<std::size_t>(1, kLongestGarbage)(faultDice_));
    std::generate(bytes.begin(), bytes.end(),
                  [this] { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(faultDice_)); });
    if (std::uniform_int_distribution<int>(0, 1)(faultDice_) == 0) return bytes;
    uint16_t type = kDeviceFrameTypes[std::uniform_int_distribution<std::size_t>(0, std::size(kDeviceFrameTypes) - 1)(
        faultDice_)];
    return clearFrame(type, bytes);
}
