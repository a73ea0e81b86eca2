#pragma once
// Whether a device answers pings, checked before it is added as the target.

#include "util/FixedText.h"

enum PingOutcome {
    PING_MEASURED,     // `lossPercent` holds the summary's packet loss
    PING_NO_SUMMARY,   // ping ran but printed no loss figure
    PING_NOT_STARTED,  // ping could not be run
};

// Sends four pings to a dotted IPv4 address (already validated) with ping
// run directly, never through a shell, and reads the packet-loss
// percentage from its summary line.
PingOutcome measurePingLoss(const char* address, int* lossPercent, FixedText<64>* lossText);

// How `add` checks an address: by measurePingLoss, unless a test has put a
// probe of its own in place (nullptr puts ping back).
using ReachabilityProbe = PingOutcome (*)(const char* address, int* lossPercent, FixedText<64>* lossText);
void setReachabilityProbe(ReachabilityProbe probe);
PingOutcome probeReachability(const char* address, int* lossPercent, FixedText<64>* lossText);

// Why an address may not be added after its ping, or nullptr when it may:
// only a measured loss of at most `maxLossPercent` lets it through.
const char* pingRefusal(PingOutcome outcome, int lossPercent, int maxLossPercent);

// The loss figure of a ping summary line such as
// "4 packets transmitted, 3 received, 25% packet loss, time 3004ms".
bool parsePingLoss(const char* line, int* lossPercent, FixedText<64>* lossText);
