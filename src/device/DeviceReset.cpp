/*
 * Sends one raw Ethernet broadcast that asks the device with a given serial to reset.
 * requestDeviceReset opens an AF_PACKET socket and reads the interface's index and hardware
 * address. It then has buildResetFrame fill the frame, including a check text from
 * calc_sn_check_cert, and sends kResetFrameSize bytes of it.
 */
#include "device/DeviceReset.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/crc.h"
#include "util/UniqueFd.h"

namespace {

constexpr uint32_t kCertMask = 0x3c5e91b7;
constexpr uint16_t kResetCommand = 2;

void report(const char* label) { std::printf("%s: %s\n", label, std::strerror(errno)); }

}  // namespace

void calc_sn_check_cert(char* out, const char* sn) {
    std::size_t length = std::strlen(sn);
    // A serial of five characters or fewer is used whole; "ABCDEFG" gives "CDEFG", so the text is
    // at most 5 + 8 = 13 characters.
    const char* tail = length > 5 ? sn + length - 5 : sn;
    uint32_t crc = ap_crc16(reinterpret_cast<const uint8_t*>(sn), length);
    std::snprintf(out, kSnCheckCertMax + 1, "%s%08x", tail, crc ^ kCertMask);
}

void buildResetFrame(uint8_t* frame, const uint8_t source[6], const char* sn) {
    std::memset(frame, 0, kResetFrameSize);
    // Bytes 0–5 are the broadcast destination and 6–11 the source. Bytes 12–13 are the EtherType,
    // high byte first. Bytes 14–17 hold the magic and 18–19 the command, both low byte first. From
    // byte 20 comes the check text with its NUL, and the rest stays zero.
    std::memset(frame, 0xFF, 6);
    std::memcpy(frame + 6, source, 6);
    frame[12] = static_cast<uint8_t>(kResetEtherType >> 8);
    frame[13] = static_cast<uint8_t>(kResetEtherType);
    for (int i = 0; i < 4; ++i) frame[14 + i] = static_cast<uint8_t>(kResetMagic >> (8 * i));
    frame[18] = static_cast<uint8_t>(kResetCommand);
    frame[19] = static_cast<uint8_t>(kResetCommand >> 8);
    char cert[kSnCheckCertMax + 1];
    calc_sn_check_cert(cert, sn);
    std::memcpy(frame + 20, cert, std::strlen(cert) + 1);
}

bool requestDeviceReset(const char* interfaceName, const char* sn) {
    std::printf("reset device: %s\n", sn);
    UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!fd.valid()) {
        report("socket()");
        return false;
    }
    ifreq request{};
    // ifr_name needs room for the NUL, so a name that fills it is refused as ENODEV rather than
    // cut short.
    if (std::strlen(interfaceName) >= sizeof request.ifr_name) {
        errno = ENODEV;
        report("SIOCGIFINDEX");
        return false;
    }
    std::strncpy(request.ifr_name, interfaceName, sizeof request.ifr_name - 1);
    if (ioctl(fd.get(), SIOCGIFINDEX, &request) != 0) {
        report("SIOCGIFINDEX");
        return false;
    }
    int index = request.ifr_ifindex;
    // The index was saved first because ifr_ifindex and ifr_hwaddr share the union in ifreq that
    // this ioctl overwrites.
    if (ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0) {
        report("SIOCGIFHWADDR");
        return false;
    }
    uint8_t source[6];
    std::memcpy(source, request.ifr_hwaddr.sa_data, 6);

    uint8_t frame[128];
    buildResetFrame(frame, source, sn);
    std::printf("sn cert: %s\n", reinterpret_cast<const char*>(frame + 20));

    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kResetEtherType);
    to.sll_ifindex = index;
    to.sll_hatype = 1;  // Ethernet
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, source, 6);
    if (sendto(fd.get(), frame, kResetFrameSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        report("sendto()");
        return false;
    }
    return true;
}
