/*
 * Builds the payload of each device request in a fixed little-endian layout and sends it one of
 * two ways. Text, FAC SIP and file requests go as TSP frames through sendClientFrame. Property,
 * reboot and upgrade requests go as UMP data frames sealed with the session keys and token through
 * sendUmpRequest. Sequence numbers come from client->seq and are taken before the frame is built,
 * so a request whose send fails still uses one up. A request whose answer is awaited is noted in
 * the pending table under its sequence only after a successful send, so the answer can be matched
 * when it arrives.
 */
#include "device/UmpRequests.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/PendingRequests.h"
#include "device/UmpClient.h"
#include "device/crc.h"
#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"
#include "util/StringUtil.h"

namespace {

constexpr std::size_t kTextFrameSize = 1024;
constexpr std::size_t kFacSipFrameSize = 2048;
constexpr std::size_t kFacSipHeadSize = 7;  // sequence, sub-type, data length
constexpr std::size_t kOtaRecordSize = 229;
constexpr uint32_t kDefaultLogBaud = 115200;
constexpr std::size_t kLoadFilePayloadSize = 32;
constexpr std::size_t kLoadFileNameMax = 23;
constexpr std::size_t kFile3HeadSize = 10;
constexpr std::size_t kRebootPayloadSize = 10;
constexpr std::size_t kUpgradePayloadSize = 181;
// Room for a UMP frame carrying up to 256 payload bytes plus its headers and GCM overhead.
constexpr std::size_t kUmpFrameSize = kTspHeadSize + kTspUmpPrefixSize + kUmpHeadSize + 256 + kGcmOverhead;


// Sends a UMP request; one whose answer is awaited is noted as pending.
bool sendUmpRequest(UmpClient* client, uint16_t command, uint32_t sequence, const uint8_t* payload,
                    std::size_t length, AwaitedAnswer answer = AwaitedAnswer::None) {
    // Without a key and a login nothing goes out and nothing is noted as pending.
    if (!hasClientSession(client)) {
        std::printf("  ERR: no session with the device, ump request 0x%04x not sent\n", command);
        return false;
    }
    uint8_t frame[kUmpFrameSize];
    std::size_t size =
        buildUmpDataFrame(frame, sizeof frame, &client->keys, client->token, command, sequence, payload, length);
    if (size == 0) {
        std::printf("  ERR: fail to build a ump request 0x%04x\n", command);
        return false;
    }
    sendClientRequest(client, frame, size);
    if (answer != AwaitedAnswer::None) notePendingRequest(client, answer, sequence);
    return true;
}

// Returns the current value and then advances it, so each request gets a distinct number; for
// example, seq 1000 yields 1000 and leaves 1001.
uint32_t takeSequence(UmpClient* client) { return client->seq++; }

// Size of the data field a FAC SIP sub-type always carries, or -1 when the
// field is exactly the given data.
int facSipFieldSize(uint8_t subType) {
    // Example: sub-type 3 always sends a 4-byte field, whatever length is passed, while an
    // unlisted sub-type such as 10 sends exactly the given bytes.
    switch (subType) {
    case 1:
    case 4:
        return static_cast<int>(kOtaRecordSize);
    case 2:
        return 1;
    case 3:
    case 6:
    case 17:
    case 21:
    case 22:
    case 23:
    case 24:
        return 4;
    case 5:
    case 8:
        return 32;
    case 7:
    case 9:
    case 20:
        return 0;
    case 25:
        return 5;
    case 26:
    case 27:
        return 2;
    default:
        return -1;
    }
}

// Four or more bytes are read as a binary little-endian baud, and no data means 115200. One to
// three bytes are taken as text through readLeadingInt, and a failed parse gives 0.
uint32_t readLogBaud(const uint8_t* data, std::size_t length) {
    if (length >= 4) return readLe32(data);
    if (length == 0) return kDefaultLogBaud;
    int baud = 0;
    if (!readLeadingInt({reinterpret_cast<const char*>(data), length}, baud)) return 0;
    return static_cast<uint32_t>(baud);
}

// Copies at most `max` characters of a text into a zero-filled field.
void copyField(uint8_t* field, const char* text, std::size_t max) {
    // Writes no terminator: each caller passes a zeroed field and leaves the byte after the max
    // characters untouched.
    if (text == nullptr) return;
    std::memcpy(field, text, strnlen(text, max));
}

}  // namespace

bool requestClientFabOper(UmpClient* client, const char* text) {
    if (text == nullptr) return false;
    // Reading at most max+1 characters tells an over-long text apart from one of exactly the
    // maximum, without scanning further.
    std::size_t n = strnlen(text, kFabOperTextMax + 1);
    if (n > kFabOperTextMax) return false;
    uint8_t payload[kTextFrameSize - kTspHeadSize] = {};
    uint32_t sequence = takeSequence(client);
    writeLe32(payload, sequence);
    // Layout: sequence, then the text length plus its terminator, then the text, then a terminator
    // left zero by the initializer. For "abc" the length field is 4 and 10 bytes are sent.
    writeLe16(payload + 4, static_cast<uint16_t>(n + 1));
    std::memcpy(payload + 6, text, n);
    uint8_t frame[kTextFrameSize];
    if (!sendClientFrame(client, TSP_FAB_OPER, payload, n + 7, frame, sizeof frame)) return false;
    notePendingRequest(client, AwaitedAnswer::FabOper, sequence);
    std::printf("send fab-oper request\n");
    return true;
}

bool requestClientTestOper(UmpClient* client, const char* text) {
    if (text == nullptr) return false;
    std::size_t n = strnlen(text, kTestOperTextMax + 1);
    if (n > kTestOperTextMax) return false;
    uint8_t payload[kTextFrameSize - kTspHeadSize];
    uint32_t sequence = takeSequence(client);
    writeLe32(payload, sequence);
    // No length field here; the text is closed by CR LF instead, so "abc" sends 4+3+2 = 9 bytes.
    // The buffer is not zeroed because only the written bytes are sent.
    std::memcpy(payload + 4, text, n);
    payload[4 + n] = '\r';
    payload[5 + n] = '\n';
    uint8_t frame[kTextFrameSize];
    if (!sendClientFrame(client, TSP_TEST_OPER, payload, n + 6, frame, sizeof frame)) return false;
    notePendingRequest(client, AwaitedAnswer::TestOper, sequence);
    return true;
}

bool requestClientFacSipTest(UmpClient* client, uint8_t subType, const uint8_t* data, std::size_t length) {
    if (data == nullptr) length = 0;
    int fieldSize = facSipFieldSize(subType);
    // A fixed-size sub-type ignores the given length when sizing its field, so in practice only
    // variable sub-types can exceed kFacSipDataMax; the largest fixed size is 229.
    std::size_t m = fieldSize < 0 ? length : static_cast<std::size_t>(fieldSize);
    if (m > kFacSipDataMax) return false;

    uint8_t payload[kFacSipFrameSize - kTspHeadSize] = {};
    uint32_t sequence = takeSequence(client);
    writeLe32(payload, sequence);
    payload[4] = subType;
    writeLe16(payload + 5, static_cast<uint16_t>(m));
    uint8_t* field = payload + kFacSipHeadSize;
    // The log baud sub-type always writes a 4-byte value parsed from data, whatever form data
    // takes.
    if (subType == 17) {
        writeLe32(field, readLogBaud(data, length));
    } else if (m > 0 && (fieldSize < 0 || length >= m || (subType == 2 && length > 0))) {
        std::memcpy(field, data, m);
    }
    uint8_t frame[kFacSipFrameSize];
    if (!sendClientFrame(client, TSP_FAC_SIP_TEST, payload, m + kFacSipHeadSize, frame, sizeof frame)) return false;
    notePendingRequest(client, AwaitedAnswer::FacSipTest, sequence);
    std::printf("send fac_sip-test request: type=%u, data_len=%u\n", subType, static_cast<unsigned>(m));
    return true;
}

bool requestClientLoadFile(UmpClient* client, const char* name) {
    uint8_t payload[kLoadFilePayloadSize] = {};
    // The name goes at offset 8, after eight zero bytes; at most 23 characters end at byte 30, so
    // byte 31 always stays zero as a terminator.
    copyField(payload + 8, name, kLoadFileNameMax);
    uint8_t frame[kTspHeadSize + kLoadFilePayloadSize + kGcmOverhead];
    // No answer is noted as pending for this request.
    return sendClientFrame(client, TSP_LOAD_FILE, payload, sizeof payload, frame, sizeof frame);
}

bool requestClientWriteFile3(UmpClient* client, uint8_t fileType, const uint8_t* data, int length, int offset,
                             int total) {
    // Negative or over-long chunks, and a null buffer with a non-zero length, are refused before
    // anything is built.
    if (length < 0 || static_cast<std::size_t>(length) > kWriteFile3ChunkMax) return false;
    if (data == nullptr && length > 0) return false;
    auto n = static_cast<std::size_t>(length);
    uint8_t payload[kFile3HeadSize + kWriteFile3ChunkMax] = {};
    payload[0] = fileType;
    // Layout: type, a zero byte, offset, length, CRC-16 of the chunk, total. Only the low 16 bits
    // of offset and total are sent, so an offset of 70000 goes out as 4464.
    writeLe16(payload + 2, static_cast<uint16_t>(offset));
    writeLe16(payload + 4, static_cast<uint16_t>(length));
    writeLe16(payload + 6, calc_crc16_loop(0xFFFF, data, n, true));
    writeLe16(payload + 8, static_cast<uint16_t>(total));
    if (n > 0) std::memcpy(payload + kFile3HeadSize, data, n);
    uint8_t frame[kTspHeadSize + sizeof payload + kGcmOverhead];
    if (!sendClientFrame(client, TSP_WRITE_FILE3, payload, kFile3HeadSize + n, frame, sizeof frame)) return false;
    std::printf("send wb_write_file3: type=%d off=%d len=%d total=%d payload=%d\n", fileType, offset, length, total,
                length + static_cast<int>(kFile3HeadSize));
    return true;
}

bool requestClientReadFile3(UmpClient* client, uint8_t fileType, int offset, int length) {
    if (length < 0 || static_cast<std::size_t>(length) > kReadFile3LengthMax) return false;
    // Only the 10-byte header goes out; bytes 1 and 6 to 9 stay zero.
    uint8_t payload[kFile3HeadSize] = {};
    payload[0] = fileType;
    writeLe16(payload + 2, static_cast<uint16_t>(offset));
    writeLe16(payload + 4, static_cast<uint16_t>(length));
    uint8_t frame[kTspHeadSize + kFile3HeadSize + kGcmOverhead];
    if (!sendClientFrame(client, TSP_READ_FILE3, payload, sizeof payload, frame, sizeof frame)) return false;
    std::printf("send wb_read_file3: type=%d off=%d len=%d payload=%d\n", fileType, offset, length,
                static_cast<int>(kFile3HeadSize));
    return true;
}

bool requestClientGetProp(UmpClient* client, uint8_t tag) {
    // Tags 1 and 5 are read from page 1 and any other tag from page 3; tag 5 gives the payload {1,
    // 5, 0, 0, 0}.
    uint8_t page = (tag == 1 || tag == 5) ? 1 : 3;
    const uint8_t payload[5] = {page, tag, 0, 0, 0};
    return sendUmpRequest(client, UMP_GET_PROP, takeSequence(client), payload, sizeof payload, AwaitedAnswer::Property);
}

bool requestGetProp(UmpClient* client, uint8_t page, uint8_t tag) {
    // Unlike requestClientGetProp, the caller chooses the page and only two bytes are sent.
    const uint8_t payload[2] = {page, tag};
    return sendUmpRequest(client, UMP_GET_PROP, takeSequence(client), payload, sizeof payload, AwaitedAnswer::Property);
}

bool requestSetProp(UmpClient* client, uint8_t page, uint8_t tag, uint32_t value, int width) {
    // The page byte leads, followed by one TLV sized by width; a width other than 1, 2 or 4 sends
    // the page byte alone.
    uint8_t payload[8] = {page};
    std::size_t length = 1;
    if (width == 1) {
        length = appendInt8Tlv(payload, length, tag, static_cast<uint8_t>(value));
    } else if (width == 2) {
        length = appendInt16Tlv(payload, length, tag, static_cast<uint16_t>(value));
    } else if (width == 4) {
        length = appendInt32Tlv(payload, length, tag, value);
    }
    std::printf(" page = %d\n", page);
    std::printf(" tag = %d\n", tag);
    std::printf(" data = %u\n", value);
    return sendUmpRequest(client, UMP_SET_PROP, takeSequence(client), payload, length, AwaitedAnswer::Property);
}

bool requestClientReboot(UmpClient* client) {
    uint8_t payload[kRebootPayloadSize] = {};
    writeLe16(payload, 1);
    // No answer is awaited, so nothing is noted as pending.
    return sendUmpRequest(client, UMP_REBOOT, takeSequence(client), payload, sizeof payload);
}

bool requestClientUpgrade(UmpClient* client, uint8_t upgradeType, const char* md5, const char* url) {
    uint8_t payload[kUpgradePayloadSize] = {};
    // Layout: a fixed name in bytes 0 to 14 with byte 15 left zero, the type at 16, a client
    // sequence at 17, MD5 text in 21 to 52 and the URL in 53 to 179; byte 180 always stays zero.
    copyField(payload, "RadAdodev", 15);
    payload[16] = upgradeType;
    writeLe32(payload + 17, takeSequence(client));
    copyField(payload + 21, md5, 32);
    copyField(payload + 53, url, 127);
    // The UMP sequence is 0 here, while the sequence taken from the client travels inside the
    // payload; no answer is noted as pending.
    return sendUmpRequest(client, UMP_UPGRADE, 0, payload, sizeof payload);
}
