/*
 * Keeps the requests of one session in a ring of kPendingRequestCapacity slots inside the
 * UmpClient. Noting writes the slot at `next` and advances it, and taking clears the first slot
 * matching both kind and sequence. The other calls scan every slot. A cleared slot is all zero, so
 * its answer is None, which takePendingRequest refuses to match.
 */
#include "device/PendingRequests.h"

#include <cstring>

#include "device/UmpClient.h"

void notePendingRequest(UmpClient* client, AwaitedAnswer answer, uint32_t sequence) {
    PendingRequests& pending = client->pending;
    // The slot is overwritten whether it still waits or not, so the seventeenth request drops the
    // one noted sixteen earlier; `next` at 15 wraps to 0.
    pending.entries[pending.next] = {sequence, answer, client->ticks};
    pending.next = static_cast<uint8_t>((pending.next + 1) % kPendingRequestCapacity);
}

bool takePendingRequest(UmpClient* client, AwaitedAnswer answer, uint32_t sequence) {
    if (answer == AwaitedAnswer::None) return false;
    for (PendingRequest& entry : client->pending.entries) {
        if (entry.answer == answer && entry.sequence == sequence) {
            entry = {};
            return true;
        }
    }
    return false;
}

bool hasPendingRequest(const UmpClient* client, AwaitedAnswer answer) {
    for (const PendingRequest& entry : client->pending.entries) {
        if (entry.answer == answer) return true;
    }
    return false;
}

bool hasOverdueRequest(const UmpClient* client, AwaitedAnswer answer, uint32_t limitTicks) {
    for (const PendingRequest& entry : client->pending.entries) {
        // sentTick is the session's poll count when the request was noted, so the difference is
        // the number of polls waited so far.
        if (entry.answer == answer && client->ticks - entry.sentTick >= limitTicks) return true;
    }
    return false;
}

void forgetPendingRequests(UmpClient* client) {
    if (client != nullptr) std::memset(&client->pending, 0, sizeof client->pending);
}

void forgetPendingRequestsOf(UmpClient* client, AwaitedAnswer answer) {
    for (PendingRequest& entry : client->pending.entries) {
        if (entry.answer == answer) entry = {};
    }
}

const char* awaitedAnswerName(AwaitedAnswer answer) {
    switch (answer) {
    case AwaitedAnswer::TestOper:
        return "test";
    case AwaitedAnswer::FabOper:
        return "fab";
    case AwaitedAnswer::FacSipTest:
        return "fac sip";
    case AwaitedAnswer::Property:
        return "property";
    case AwaitedAnswer::None:
        break;
    }
    return "unknown";
}
