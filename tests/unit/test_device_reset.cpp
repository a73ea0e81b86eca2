/*
 * Checks the reset request sent to a device over raw Ethernet: the check text derived from a
 * serial number, the exact frame buildResetFrame lays out, the failures requestDeviceReset
 * reports, and, where raw sockets are allowed, the frame it really sends on the loopback
 * interface.
 */
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/DeviceReset.h"
#include "util/UniqueFd.h"

namespace {

TEST(DeviceResetTest, CheckTextIsTheSerialTailAndItsMaskedCrc) {
    // The check text is at most the last five serial characters followed by eight hex digits, so a
    // three-character serial gives 3 + 8 = 11 characters.
    const std::pair<const char*, const char*> cases[] = {
        {"VR-DEV-0001", "-00013c5e278b"},  // the last five characters
        {"ABCDE", "ABCDE3c5e25e2"},        // five: the whole serial
        {"XYZ", "XYZ3c5ee5dc"},            // eleven characters in all
    };
    for (const auto& [sn, cert] : cases) {
        // The extra byte holds the terminating NUL that EXPECT_STREQ reads up to.
        char out[kSnCheckCertMax + 1];
        calc_sn_check_cert(out, sn);
        EXPECT_STREQ(out, cert) << sn;
    }
}

TEST(DeviceResetTest, FrameIsSixtyTwoBytesZeroPadded) {
    const uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Eight spare bytes filled with 0xAA show whether anything past kResetFrameSize gets written.
    std::vector<uint8_t> frame(kResetFrameSize + 8, 0xAA);
    buildResetFrame(frame.data(), source, "XYZ");
    std::vector<uint8_t> head(frame.begin(), frame.begin() + 20);
    // The first 20 bytes are the broadcast destination, the given source address and fixed bytes;
    // the check text and its NUL follow at offset 20, so zero padding starts at 32.
    EXPECT_EQ(head, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x20,
                                          0x23, 0x87, 0x2c, 0x78, 0x5e, 0x02, 0x00}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&frame[20])), "XYZ3c5ee5dc");
    for (std::size_t i = 20 + 12; i < kResetFrameSize; ++i) EXPECT_EQ(frame[i], 0) << i;
    EXPECT_EQ(frame[kResetFrameSize], 0xAA);  // nothing beyond the frame is touched
}

TEST(DeviceResetTest, FailuresAreReportedAndTheEngineCarriesOn) {
    testing::internal::CaptureStdout();
    // One name matches no interface and the other is longer than an interface name may be; both
    // calls return false after printing the serial and the step that failed, socket() or the
    // interface lookup.
    EXPECT_FALSE(requestDeviceReset("no-such-if0", "VR-DEV-0001"));
    EXPECT_FALSE(requestDeviceReset("an-interface-name-too-long", "VR-DEV-0001"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reset device: VR-DEV-0001"), std::string::npos) << out;
    EXPECT_TRUE(out.find("SIOCGIFINDEX: ") != std::string::npos || out.find("socket(): ") != std::string::npos) << out;
}

// On the namespace's own loopback: what goes on the wire.
TEST(DeviceResetTest, TheFrameGoesOutOnTheInterface) {
    // A packet socket for the reset EtherType, bound to lo, receives what requestDeviceReset sends
    // there; without the privilege for raw sockets the test is skipped.
    UniqueFd capture(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kResetEtherType)));
    if (!capture.valid()) GTEST_SKIP() << "no raw sockets here (not root in a private namespace)";
    sockaddr_ll bound{};
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = htons(kResetEtherType);
    bound.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ASSERT_EQ(bind(capture.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(requestDeviceReset("lo", "VR-DEV-0001"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sn cert: -00013c5e278b"), std::string::npos) << out;
    pollfd p{capture.get(), POLLIN, 0};
    // Waits at most one second, and the frame must arrive exactly kResetFrameSize bytes long.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    uint8_t frame[256];
    ssize_t n = recv(capture.get(), frame, sizeof frame, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(kResetFrameSize));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&frame[20])), "-00013c5e278b");
}

}  // namespace
