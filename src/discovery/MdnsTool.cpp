// The search sockets: one per suitable IPv4 interface, each a member of the
// mDNS group on its interface and bound to the mDNS port.

#include "discovery/MdnsTool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/UniqueFd.h"

// The one search state behind every function here. inUse lets only one search run at a time, and
// the other calls do nothing until prepareMdnsSearch has opened sockets.
MdnsTool gMdnsContext;

namespace {

// Accepts only IPv4 interfaces that are up and multicast-capable. Loopback and point-to-point
// links are excluded, and so is any interface whose address is 127.0.0.1.
bool isSuitableInterface(const ifaddrs* ifa) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) return false;
    unsigned flags = ifa->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0) return false;
    if ((flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) return false;
    const auto* address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    return address->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
}

template <typename T>
void setOption(int fd, int level, int name, T value) {
    // A failure here leaves a socket that still receives; only joining and binding are essential.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// Returns the descriptor, or -1 when the socket cannot serve the search.
int openSocket(in_addr interfaceAddress) {
    // UniqueFd closes the socket on each early return; release hands the descriptor over only
    // after every essential step has succeeded.
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return -1;
    // Every search socket binds the same port on INADDR_ANY, which the reuse options let coexist
    // with each other and with other listeners on the host.
    setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    setOption(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
    // A TTL of 1 keeps queries on the local link, and loopback delivery lets responders on this
    // host see them.
    setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1));
    setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1));

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(kMdnsGroup);
    membership.imr_interface = interfaceAddress;
    // Joining the group on this interface is what makes multicast answers arrive, so without it
    // the socket is dropped.
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return -1;
    // Outgoing queries leave through the interface the socket joined on.
    setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, interfaceAddress);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(kMdnsPort);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return -1;

    // The engine loop reads only after select, but must never block on a datagram that went away.
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int openClientSockets(MdnsTool* tool) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::printf("Unable to get interface addresses\n");
        list = nullptr;
    }
    int count = 0;
    // A getifaddrs failure leaves the list empty and the result 0. At most kMdnsMaxSockets sockets
    // are opened, and an interface whose socket fails takes no slot.
    for (const ifaddrs* ifa = list; ifa != nullptr && count < kMdnsMaxSockets; ifa = ifa->ifa_next) {
        if (!isSuitableInterface(ifa)) continue;
        sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        int fd = openSocket(address.sin_addr);
        if (fd < 0) continue;
        tool->sockets[count] = fd;
        // Each new slot starts with query ID 0.
        tool->queryIds[count] = 0;
        ++count;

        char addressText[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.sin_addr, addressText, sizeof addressText);
        FixedText<64> text;
        text.format("%s:%u", addressText, static_cast<unsigned>(kMdnsPort));
        std::printf("Local IPv4 address: %.*s\n", static_cast<int>(text.size()), text.c_str());
    }
    if (list != nullptr) freeifaddrs(list);
    return count;
}

bool requireOpenSearch() {
    if (gMdnsContext.inUse) return true;
    std::printf("  ERR: MdnsTool not initialized\n");
    return false;
}

// Answers come back by multicast, unless the socket's own address is unknown.
bool wantsUnicastResponse(int fd) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0;
}

}  // namespace

void prepareMdnsSearch(const char* serviceName) {
    MdnsTool* tool = &gMdnsContext;
    // A second prepare while a search is open is refused and leaves the running search untouched.
    if (tool->inUse) {
        std::printf("  ERR: MdnsTool is in-use\n");
        return;
    }
    int count = openClientSockets(tool);
    // With no usable interface the tool stays not in use, so requireOpenSearch refuses the later
    // calls.
    if (count == 0) {
        std::printf("Failed to open any client sockets\n");
        return;
    }
    tool->socketCount = count;
    // A null service name becomes an empty string.
    tool->serviceName.assign(serviceName != nullptr ? serviceName : "");
    tool->inUse = 1;
}

void sendMdnsQuery() {
    if (!requireOpenSearch()) return;
    MdnsTool* tool = &gMdnsContext;
    std::printf("  query %s %s\n", "PTR", tool->serviceName.c_str());

    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr(kMdnsGroup);
    group.sin_port = htons(kMdnsPort);
    // The query is rebuilt for each socket because the unicast flag can differ between them; the
    // shared buffer is reused each time.
    for (int i = 0; i < tool->socketCount; ++i) {
        int fd = tool->sockets[i];
        std::size_t length = buildMdnsQuery(tool->buffer, tool->serviceName.c_str(),
                                            wantsUnicastResponse(fd));
        bool sent = false;
        if (length == 0) {
            // errno is set so the message below reports an invalid argument when no query could be
            // built.
            errno = EINVAL;
        } else {
            sent = sendto(fd, tool->buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
                          sizeof group) == static_cast<ssize_t>(length);
        }
        if (!sent) std::printf("Failed to send mDNS query: %s\n", std::strerror(errno));
        // The query ID is reset for every socket, whether or not the send succeeded.
        tool->queryIds[i] = 0;
    }
}

bool isMdnsInSearch() { return gMdnsContext.inUse != 0; }

void addMdnsListener(fd_set* readSet, int* highestPlusOne) {
    if (!requireOpenSearch()) return;
    for (int i = 0; i < gMdnsContext.socketCount; ++i) {
        int fd = gMdnsContext.sockets[i];
        // Descriptors outside FD_SETSIZE are skipped because FD_SET cannot hold them.
        // highestPlusOne is raised to the largest descriptor added plus 1, the count select
        // expects.
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, readSet);
        if (*highestPlusOne < fd + 1) *highestPlusOne = fd + 1;
    }
}

void checkMdnsReply(fd_set* readSet, void* context, MdnsFoundCallback callback) {
    if (!requireOpenSearch()) return;
    MdnsTool* tool = &gMdnsContext;
    // The callback may stop the search; the count then drops to 0 and the loop ends.
    for (int i = 0; i < tool->socketCount; ++i) {
        int fd = tool->sockets[i];
        if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, readSet)) continue;
        // found is cleared before each datagram so fields from an earlier reply cannot carry into
        // this one.
        tool->found = MdnsFoundDevice{};
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        ssize_t received = recvfrom(fd, tool->buffer, sizeof tool->buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                                    &senderLength);
        // The socket is non-blocking, so an empty or failed read returns at once and is skipped.
        if (received <= 0) continue;
        parseMdnsReply(std::span<const uint8_t>(tool->buffer, static_cast<std::size_t>(received)), sender,
                       tool->queryIds[i], tool->serviceName.c_str(), &tool->found);
        // The callback runs only when the parse yielded a name or an address. The pointer it gets
        // refers to the shared record, which the next datagram overwrites.
        if (callback != nullptr && (!tool->found.ptr.empty() || !tool->found.ip.empty())) {
            callback(context, &tool->found);
        }
    }
}

void stopMdnsSearch() {
    if (!requireOpenSearch()) return;
    MdnsTool* tool = &gMdnsContext;
    for (int i = 0; i < tool->socketCount; ++i) {
        // Each slot is closed and set to -1, and inUse is cleared below, so prepareMdnsSearch can
        // open a new search.
        if (tool->sockets[i] >= 0) close(tool->sockets[i]);
        tool->sockets[i] = -1;
    }
    tool->socketCount = 0;
    tool->inUse = 0;
}
