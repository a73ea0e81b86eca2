#pragma once
// The one-shot mDNS search: a PTR query for a service name on every
// suitable IPv4 interface, and the replies read while the search is open.

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/MdnsFoundDevice.h"
#include "util/FixedText.h"

inline constexpr int kMdnsMaxSockets = 4;
inline constexpr std::size_t kMdnsBufferSize = 2048;
inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

using MdnsFoundCallback = int (*)(void* context, const MdnsFoundDevice* found);

struct MdnsTool {
    int32_t inUse;
    int32_t sockets[kMdnsMaxSockets];
    int32_t queryIds[kMdnsMaxSockets];
    int32_t socketCount;
    FixedText<64> serviceName;
    uint8_t buffer[kMdnsBufferSize];
    MdnsFoundDevice found;
};

extern MdnsTool gMdnsContext;

void prepareMdnsSearch(const char* serviceName);
void sendMdnsQuery();
bool isMdnsInSearch();
void addMdnsListener(fd_set* readSet, int* highestPlusOne);
void checkMdnsReply(fd_set* readSet, void* context, MdnsFoundCallback callback);
void stopMdnsSearch();

// The wire side, free of sockets so it can be tested and fuzzed.

// Builds into `out` a query for the PTR records of `serviceName`
// (dot-separated labels, id 0); with `unicastResponse` the class keeps its
// top bit. Returns the length, or 0 when the name does not fit or is not a
// valid name.
[[nodiscard]] std::size_t buildMdnsQuery(std::span<uint8_t> out, const char* serviceName, bool unicastResponse);

// Parses one reply from `sender` into `found` (cleared first). With a
// `queryId` above 0, a reply carrying another id is ignored; so is every
// query. Only PTR records owned by `serviceName` name a device. Malformed
// data ends the parse; what was read before it stays in `found`.
void parseMdnsReply(std::span<const uint8_t> datagram, const sockaddr_in& sender, int32_t queryId,
                    const char* serviceName, MdnsFoundDevice* found);
