#pragma once
// The requests of one device session that still wait for their answer, by
// the sequence number the device echoes in it. An answer is passed on only
// when it matches one (and consumes it); a late answer of a task that gave up
// must not become the answer of the next task.

#include <cstddef>
#include <cstdint>

struct UmpClient;

enum class AwaitedAnswer : uint8_t {
    None = 0,
    TestOper,
    FabOper,
    FacSipTest,
    Property,
};

struct PendingRequest {
    uint32_t sequence;
    AwaitedAnswer answer;
    uint32_t sentTick;  // the session's poll count when the request went out
};

// A task sends a handful of requests before it reads their answers; when
// more are outstanding the oldest is forgotten.
inline constexpr std::size_t kPendingRequestCapacity = 16;

struct PendingRequests {
    PendingRequest entries[kPendingRequestCapacity];
    uint8_t next;  // the slot the next request takes
};

void notePendingRequest(UmpClient* client, AwaitedAnswer answer, uint32_t sequence);
// True, and the request is no longer pending, when an answer of this kind
// and sequence was awaited.
bool takePendingRequest(UmpClient* client, AwaitedAnswer answer, uint32_t sequence);
bool hasPendingRequest(const UmpClient* client, AwaitedAnswer answer);
// True when a request of this kind has waited `limitTicks` polls or more.
bool hasOverdueRequest(const UmpClient* client, AwaitedAnswer answer, uint32_t limitTicks);
// Called when a task starts: whatever earlier tasks still wait for is
// dropped when it comes. A null client is allowed.
void forgetPendingRequests(UmpClient* client);
// Drops the waiting requests of one kind only.
void forgetPendingRequestsOf(UmpClient* client, AwaitedAnswer answer);
// "test", "fab", "fac sip" or "property": how console lines name an answer.
const char* awaitedAnswerName(AwaitedAnswer answer);
