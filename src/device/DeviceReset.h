#pragma once
// `reset <interface> <serial>`: one raw Ethernet broadcast that makes the
// device with that serial number restore its factory settings. No answer is
// expected.

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kResetEtherType = 0x2023;
inline constexpr uint32_t kResetMagic = 0x5E782C87;
inline constexpr std::size_t kResetFrameSize = 62;
inline constexpr std::size_t kSnCheckCertMax = 13;

// The check text: the serial's last five characters and eight hex digits of
// its CRC-16/CCITT-FALSE XOR 0x3c5e91b7 (`out` holds kSnCheckCertMax + 1).
void calc_sn_check_cert(char* out, const char* sn);  // name kept: see docs/naming.md

// Builds the frame for a source hardware address into `frame`
// (kResetFrameSize bytes).
void buildResetFrame(uint8_t* frame, const uint8_t source[6], const char* sn);

// Broadcasts the frame on the interface. A failure (no privilege, no such
// interface) is reported on the console and the engine carries on: the
// operator has the ACK and nothing else is waiting on it. True when sent.
bool requestDeviceReset(const char* interfaceName, const char* sn);
