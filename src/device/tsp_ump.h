#pragma once
// File name kept: see docs/naming.md.
// TSP frames (12-byte header and payload), the encrypted-data prefix and UMP
// packets (24-byte header and payload). Every multi-byte field is
// little-endian on the wire and may sit at an odd offset, so records are
// decoded into host structs rather than overlaid on the bytes.

#include <cstddef>
#include <cstdint>
#include <span>

struct UmpSessionKeys;

enum TspType : uint16_t {
    TSP_LOAD_FILE = 263,
    TSP_SAVE_FILE = 264,
    TSP_READ_FILE3 = 281,
    TSP_WRITE_FILE3 = 282,
    TSP_TEST_OPER = 352,
    TSP_TEST_OPER_REPLY = 353,
    TSP_HANDSHAKE = 2241,
    TSP_LOGIN = 2242,
    TSP_LOGIN_REPLY = 2243,
    TSP_AUTH_FAIL = 2244,
    TSP_UMP_DATA = 2245,
    TSP_AP_INFO = 2248,
    TSP_FACREG = 2251,
    TSP_FACREG_REPLY = 2252,
    TSP_FAB_OPER = 2255,
    TSP_FAB_OPER_REPLY = 2256,
    TSP_FAC_SIP_TEST = 2259,
    TSP_FAC_SIP_TEST_REPLY = 2260,
};

enum UmpCommand : uint16_t {
    UMP_GET_PROP = 0x0004,
    UMP_SET_PROP = 0x0005,
    UMP_PROP_REPLY = 0x0006,
    UMP_REBOOT = 0x1104,
    UMP_UPGRADE = 0x110A,
    UMP_UPGRADE_STATUS = 0x110F,
};

inline constexpr uint16_t kTspMagic = 0x31AE;
inline constexpr uint8_t kUmpMagic = 'S';
inline constexpr std::size_t kTspHeadSize = 12;
inline constexpr std::size_t kTspUmpPrefixSize = 6;
inline constexpr std::size_t kUmpHeadSize = 24;
inline constexpr std::size_t kDevicePort = 5656;
inline constexpr std::size_t kDeviceDatagramMax = 6143;

struct st_tsp_head {  // name kept: see docs/naming.md
    uint16_t magic;
    uint16_t length;  // payload bytes as sent
    uint16_t type;
    uint16_t payloadCrc;
    uint16_t reserved;
    uint16_t headCrc;
};

struct st_tsp_ump_payload {  // name kept: see docs/naming.md
    uint32_t token;
    uint16_t len;  // UMP packet length: 24 + UMP payload length
};

struct st_ump_head {  // name kept: see docs/naming.md
    uint8_t magic;
    uint16_t command;
    uint16_t pload_len;
    uint16_t payloadCrc;
    uint32_t sequence;
    uint16_t headCrc;
};

// Frames a payload into `out` (capacity bytes): encrypted with the session
// key when `keys` holds one and the type is TSP_UMP_DATA, else as it is.
// Returns the frame length, or 0 when the frame cannot be made (no room,
// encryption failed): such a frame must not be sent. Name kept: see
// docs/naming.md.
std::size_t build_tsp_body(uint8_t* out, std::size_t capacity, const uint8_t* payload, std::size_t length,
                           uint16_t type, const UmpSessionKeys* keys);

// Fills the 24 header bytes for a payload that the caller lays right after
// them; returns 24 + the payload length. Name kept: see docs/naming.md.
std::size_t fille_ump_head(uint8_t* head, uint16_t command, uint32_t sequence, const uint8_t* payload,
                           uint16_t length);

// Lays out prefix, UMP header and payload and frames them as TSP_UMP_DATA.
// Returns the frame length, or 0 as build_tsp_body.
std::size_t buildUmpDataFrame(uint8_t* out, std::size_t capacity, const UmpSessionKeys* keys, uint32_t token,
                              uint16_t command, uint32_t sequence, const uint8_t* payload, std::size_t length);

// Reads a frame header and finds its payload: false when the datagram is
// shorter than 12 bytes or than 12 + the length field. CRCs, magic and
// reserved bytes are not checked.
bool readTspFrame(std::span<const uint8_t> datagram, st_tsp_head* head, std::span<const uint8_t>* payload);

// Reads the prefix of a decrypted data frame and finds the UMP packet: false
// unless the plaintext holds 6 + len bytes and the packet starts with 'S'.
bool readTspUmpPayload(std::span<const uint8_t> plain, st_tsp_ump_payload* prefix, std::span<const uint8_t>* ump);

// Reads a UMP header: false when fewer than 24 bytes are given.
bool readUmpHead(std::span<const uint8_t> ump, st_ump_head* head);

void writeLe16(uint8_t* out, uint16_t value);
void writeLe32(uint8_t* out, uint32_t value);
uint16_t readLe16(const uint8_t* in);
uint32_t readLe32(const uint8_t* in);
