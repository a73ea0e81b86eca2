#pragma once
// The device side of the framing: checks of what an engine sends (each
// problem becomes one text) and builders of the device's replies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct UmpSessionKeys;

using Frame = std::vector<uint8_t>;
using Problems = std::vector<std::string>;

std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct TspView {
    uint16_t type = 0;
    std::span<const uint8_t> payload;
};

// Header magic, reserved bytes, both CRCs and the length; nullopt when the
// payload cannot be found at all (the frame is then unusable).
std::optional<TspView> checkTspFrame(std::span<const uint8_t> datagram, Problems& problems);

struct UmpView {
    uint16_t command = 0;
    uint32_t sequence = 0;
    std::span<const uint8_t> payload;
};

// Magic, nibble and reserved bytes, both CRCs and the payload length of a UMP
// packet; nullopt when fewer than 24 bytes are given.
std::optional<UmpView> checkUmpPacket(std::span<const uint8_t> ump, Problems& problems);

// Frames a payload in the clear; empty when it does not fit a datagram.
Frame clearFrame(uint16_t type, std::span<const uint8_t> payload);
// Encrypts the payload under the session key and frames the blob; empty on failure.
Frame encryptedFrame(uint16_t type, const UmpSessionKeys& keys, std::span<const uint8_t> plain);
// Which CRC of a UMP packet comes out wrong, for a device scripted to be faulty.
enum class UmpCrcSpoil { kNone, kHead, kPayload };

// A UMP packet in an encrypted TSP_UMP_DATA frame with the prefix's token.
Frame umpDataFrame(const UmpSessionKeys& keys, uint32_t token, uint16_t command, uint32_t sequence,
                   std::span<const uint8_t> payload, UmpCrcSpoil spoil = UmpCrcSpoil::kNone);
// Makes a frame's header CRC wrong, or its payload CRC (under a header CRC
// that matches).
void spoilTspCrc(Frame& frame, bool head);

// A text answer as fab operations and FAC SIP tests get it: sequence, u16
// length and the text, without a NUL.
Frame textReplyFrame(uint16_t type, uint32_t sequence, std::string_view text);

// The bytes as text, cut at the first NUL.
std::string fieldText(std::span<const uint8_t> bytes);
// Whether the bytes hold a NUL.
bool isTerminated(std::span<const uint8_t> bytes);
void putText(Frame& out, std::size_t offset, std::size_t size, const std::string& text);
void appendLe16(Frame& out, uint16_t value);
void appendLe32(Frame& out, uint32_t value);
bool allZero(std::span<const uint8_t> bytes);
