/*
 * Runs the session with one device over UDP and dispatches what the device sends. pollUmpClient
 * drives the state: from UCS_INIT it sends a handshake and waits in UCS_IDENTING. The device's
 * handshake answer yields a session key and a login request, and the encrypted login reply moves
 * the session to UCS_LOGGED_IN. The next poll asks for properties and waits in UCS_IDENTING again,
 * and the serial reply sets UCS_AS_OLD_DEV or UCS_AS_NEW_DEV. processClientPacket checks each
 * datagram's CRCs; encrypted UMP data of a ready session goes to the manager's packet hook and
 * everything else to processClientTspPacket.
 */
#include "device/UmpClient.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <span>

#include "device/UmpManager.h"
#include "device/UmpRequests.h"
#include "device/crc.h"
#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"
#include "util/ConsoleTexts.h"
#include "util/st_log.h"
#include "util/TimeUtil.h"

// The last device serial read by identification, emptied for a device that reports none; g_boardsn
// holds the board serial of tag 5. Each takes at most 127 characters and a NUL.
char g_devicesn[128];
char g_boardsn[128];

// Every receive path below may write one NUL at the byte just after the
// datagram (index `length`): callers hand in buffers with that byte to spare,
// as the manager's receive buffer has.

namespace {

constexpr uint8_t kCryptTypeEcc = 1;
constexpr std::size_t kHandshakeHeadSize = 8;
constexpr std::size_t kLoginPayloadSize = 8;
constexpr std::size_t kTextReplyHeadSize = 6;  // sequence, text length
constexpr std::size_t kPlainBufferSize = kDeviceDatagramMax + 1;

// Copies a text of at most `size` bytes at `offset` (less when the payload
// ends sooner), stopping at its NUL; `out` holds size + 1 bytes.
void readRecordText(const uint8_t* payload, std::size_t length, std::size_t offset, std::size_t size, char* out) {
    std::size_t n = 0;
    if (offset < length) {
        // room clamps the read to the payload: length 40, offset 32 and size 16 read at most 8
        // bytes, and an offset at or past the end leaves an empty string.
        std::size_t room = length - offset < size ? length - offset : size;
        const uint8_t* text = payload + offset;
        while (n < room && text[n] != 0) ++n;
        std::memcpy(out, text, n);
    }
    out[n] = '\0';
}

uint32_t readRecordUint(const uint8_t* payload, std::size_t length, std::size_t offset, std::size_t size) {
    // A field not wholly inside the payload reads as 0.
    if (offset + size > length) return 0;
    if (size == 1) return payload[offset];
    if (size == 2) return readLe16(payload + offset);
    return readLe32(payload + offset);
}

void copySerial(char* out, const char* value) {
    // At most 127 characters plus the NUL, which fits the 128-byte globals.
    std::size_t n = strnlen(value, 127);
    std::memcpy(out, value, n);
    out[n] = '\0';
}

void printApInfo(const uint8_t* payload, std::size_t length) {
    char deviceSn[33];
    char deviceModel[17];
    char mcuVersion[33];
    char apVersion[33];
    char hardwareSn[33];
    char hardwareModel[33];
    // Record layout by offset: device serial 0–31, model 32–47, type byte 48, MCU version 49–80,
    // AP version 81–112, network id 113–116, node id 117–118, key version 119, hardware serial
    // 120–151 and hardware model 152–183. Each text buffer is one byte larger than its field.
    readRecordText(payload, length, 0, 32, deviceSn);
    readRecordText(payload, length, 32, 16, deviceModel);
    readRecordText(payload, length, 49, 32, mcuVersion);
    readRecordText(payload, length, 81, 32, apVersion);
    readRecordText(payload, length, 120, 32, hardwareSn);
    readRecordText(payload, length, 152, 32, hardwareModel);
    auto deviceType = static_cast<int8_t>(readRecordUint(payload, length, 48, 1));

    std::printf("ap info:\n");
    std::printf("    device_sn:%s\n", deviceSn);
    std::printf("    device_model:%s\n", deviceModel);
    std::printf("    device_type:%d\n", deviceType);
    std::printf("    hardware_sn:%s\n", hardwareSn);
    std::printf("    hardware_model:%s\n", hardwareModel);
    std::printf("    ap_version:%s\n", apVersion);
    std::printf("    mcu_version:%s\n", mcuVersion);
    std::printf("    network_id:%u\n", readRecordUint(payload, length, 113, 4));
    std::printf("    node_id:%u\n", readRecordUint(payload, length, 117, 2));
    std::printf("    key_ver:%u\n", readRecordUint(payload, length, 119, 1));
}

// Result replies: a code byte, then a message up to its NUL or the payload
// end. The message is terminated in place (at most at payload[length]).
bool readResultReply(uint8_t* payload, std::size_t length, uint32_t* code, const char** message) {
    // The NUL is written before the length check, so even an empty reply uses the spare byte. On
    // false, `code` and `message` keep the caller's defaults.
    payload[length] = 0;
    if (length == 0) return false;
    *code = payload[0];
    *message = reinterpret_cast<const char*>(payload + 1);
    return true;
}

struct DottedAddress {
    char text[INET_ADDRSTRLEN];
};

DottedAddress dotted(const UmpClient* client) {
    DottedAddress address{};
    in_addr ip{client->ip};
    // On failure the text is empty, so console lines still print.
    if (inet_ntop(AF_INET, &ip, address.text, sizeof address.text) == nullptr) address.text[0] = '\0';
    return address;
}

// The types a device sends in the clear; every other type is decrypted.
bool arrivesInClear(uint16_t type) {
    switch (type) {
    case TSP_HANDSHAKE:
    case TSP_AUTH_FAIL:
    case TSP_AP_INFO:
    case TSP_FACREG_REPLY:
    case TSP_FAB_OPER_REPLY:
    case TSP_FAC_SIP_TEST_REPLY:
    case TSP_TEST_OPER_REPLY:
    case TSP_LOAD_FILE:
    case TSP_SAVE_FILE:
    case TSP_READ_FILE3:
    case TSP_WRITE_FILE3:
        return true;
    default:
        return false;
    }
}

// The header CRC guards every frame: a spoiled type could pass an encrypted
// payload off as a clear one. A clear payload has its own CRC; an encrypted
// one is guarded by its GCM tag.
bool frameIntact(const UmpClient* client, const uint8_t* datagram, const st_tsp_head& head,
                 std::span<const uint8_t> payload) {
    const char* fault = nullptr;
    // The header CRC covers the first kTspHeadSize − 2 bytes of the datagram. It is checked first
    // because the type it guards decides whether the payload CRC applies.
    if (ap_crc16(datagram, kTspHeadSize - 2) != head.headCrc) {
        fault = "bad header CRC";
    } else if (arrivesInClear(head.type) && ap_crc16(payload.data(), payload.size()) != head.payloadCrc) {
        fault = "bad payload CRC";
    }
    if (fault == nullptr) return true;
    std::printf("  ERR: frame from %s dropped: %s\n", dotted(client).text, fault);
    return false;
}

// Reads the header of a decrypted UMP packet and checks its CRCs.
bool readIntactUmpPacket(const UmpClient* client, std::span<const uint8_t> ump, st_ump_head* head) {
    const char* fault = nullptr;
    // Each check reads only bytes the previous one proved present: the head length, then its CRC,
    // then the stated payload length against what is left, and only then the payload CRC.
    if (!readUmpHead(ump, head)) {
        fault = "too short";
    } else if (ap_crc16(ump.data(), kUmpHeadSize - 2) != head->headCrc) {
        fault = "bad header CRC";
    } else if (head->pload_len > ump.size() - kUmpHeadSize) {
        fault = "payload past its end";
    } else if (ap_crc16(ump.data() + kUmpHeadSize, head->pload_len) != head->payloadCrc) {
        fault = "bad payload CRC";
    }
    if (fault == nullptr) return true;
    std::printf("  ERR: ump packet from %s dropped: %s\n", dotted(client).text, fault);
    return false;
}

// An answer goes on only as the answer of a request still waiting for it.
// A fab answer while no fab operation waits is the device's own report (a
// button press); devices number those as they like, so it goes on whatever
// its number. The line leaves the answer's text out: it may carry a secret.
bool answerAwaited(UmpClient* client, AwaitedAnswer answer, uint32_t sequence) {
    if (takePendingRequest(client, answer, sequence)) return true;
    if (answer == AwaitedAnswer::FabOper && !hasPendingRequest(client, answer)) return true;
    std::printf("  ERR: %s answer from %s with sequence %u matches no request, dropped\n", awaitedAnswerName(answer),
                dotted(client).text, sequence);
    return false;
}

void raiseTextReply(UmpClient* client, TextResponseHook hook, AwaitedAnswer answer, uint8_t* payload,
                    std::size_t length) {
    if (length < kTextReplyHeadSize) {
        std::printf("  ERR: text reply of %zu bytes has no room for its head\n", length);
        return;
    }
    // The sequence is checked before the text is touched, so an answer that is not awaited leaves
    // the payload as it came.
    uint32_t sequence = readLe32(payload);
    if (!answerAwaited(client, answer, sequence)) return;
    std::size_t textLength = readLe16(payload + 4);
    // A stated text length past the payload is cut to what is there. With length 10 and a stated
    // 20, 4 bytes are kept and the NUL lands at payload[10], the spare byte.
    if (textLength > length - kTextReplyHeadSize) textLength = length - kTextReplyHeadSize;
    payload[kTextReplyHeadSize + textLength] = 0;
    if (hook != nullptr) {
        hook(client->manager->owner, sequence, reinterpret_cast<const char*>(payload + kTextReplyHeadSize));
    }
}

void handleDeviceHandshake(UmpClient* client, const uint8_t* payload, std::size_t length) {
    // Only an offer of ours is answered: a stray reply must not replace the
    // key of a session that is logged in.
    if (client->status != UCS_IDENTING || client->loggedIn != 0) {
        std::printf("  ERR: handshake reply from %s while no handshake waits, dropped\n", dotted(client).text);
        return;
    }
    if (length < kHandshakeHeadSize) {
        std::printf("  ERR: handshake reply of %zu bytes is too short\n", length);
        return;
    }
    // Payload layout shared with sendHandshake: byte 5 is the crypt type, bytes 6–7 the key
    // length, and the key starts at byte 8.
    if (payload[5] != kCryptTypeEcc) {
        std::printf("ERROR: unknonw crypt type.\n");
        return;
    }
    std::size_t keyLength = readLe16(payload + 6);
    // The key length is held to the bytes after the 8-byte head before deriveSessionKey reads
    // them.
    if (keyLength > length - kHandshakeHeadSize) {
        std::printf("  ERR: handshake key of %zu bytes runs past the frame\n", keyLength);
        return;
    }
    // A failed derivation sends no login, so the session stays in UCS_IDENTING until the step
    // time-out in pollUmpClient starts over.
    if (deriveSessionKey(&client->keys, payload + kHandshakeHeadSize, keyLength) != 0) return;
    requestClientLogin(client);
}

void handleLoginReply(UmpClient* client, const uint8_t* plain, std::size_t length) {
    if (length < 5) {
        std::printf("  ERR: login reply of %zu bytes carries no token\n", length);
        return;
    }
    // Byte 0 is a status and bytes 1–4 the token, hence the five-byte minimum. handleIdentingData
    // compares this token with the first four bytes of decrypted UMP data.
    client->token = readLe32(plain + 1);
    // The token is a session secret: the line names it without its value.
    std::printf("  DBG:aesGcmDecrypt error nouth success status:%d token:%s\n", plain[0], "<hidden>");
    // UCS_LOGGED_IN makes the next poll send the property requests, and authFailures restarts at
    // zero for a session that got in.
    client->status = UCS_LOGGED_IN;
    client->loggedIn = 1;
    client->authFailures = 0;
}

void handleIdentingData(UmpClient* client, const uint8_t* plain, std::size_t length) {
    if (length < kTspUmpPrefixSize) {
        std::printf("  ERR: tsp-ump data of %zu bytes has no prefix\n", length);
        return;
    }
    // Data whose first four bytes differ from the login token is dropped unparsed.
    if (readLe32(plain) != client->token) {
        std::printf("ERROR: token diffenent?\n");
        return;
    }
    st_tsp_ump_payload prefix;
    std::span<const uint8_t> ump;
    if (!readTspUmpPayload({plain, length}, &prefix, &ump)) {
        std::printf("  ERR: tsp-ump data holds no ump packet\n");
        return;
    }
    st_ump_head head;
    if (!readIntactUmpPacket(client, ump, &head)) return;
    if (head.command == UMP_PROP_REPLY && !answerAwaited(client, AwaitedAnswer::Property, head.sequence)) return;
    // During identification the packet goes only to processClientUmpPacket, which looks for the
    // serial. The manager's packet hook sees UMP data only once the client is ready.
    processClientUmpPacket(client, ump.data(), ump.size());
}

// The dump shows the frame with its session token blanked: the token
// authenticates every frame of the session and stays off the console.
void printDecryptedDataError(uint8_t* plain, std::size_t length) {
    // Each field is read only when the plaintext reaches it and shows as 0 otherwise. They are the
    // prefix length at bytes 4–5 and the UMP payload length 14 bytes into the UMP head.
    std::size_t len = length >= kTspUmpPrefixSize ? readLe16(plain + 4) : 0;
    unsigned first = length > kTspUmpPrefixSize ? plain[kTspUmpPrefixSize] : 0;
    std::size_t payloadLenAt = kTspUmpPrefixSize + 14;
    std::size_t payloadLen = length >= payloadLenAt + 2 ? readLe16(plain + payloadLenAt) : 0;
    std::printf("plainlen = %d\n", static_cast<int>(length));
    std::printf("ump_payload->len + sizeof(st_tsp_ump_payload = %ld\n", static_cast<long>(len + kTspUmpPrefixSize));
    std::printf("ump_payload->data[0] = %02x\n", first);
    std::printf("ump_payload->len = %d\n", static_cast<int>(len));
    std::printf("ump_head->pload_len + sizeof(st_ump_head) = %ld\n", static_cast<long>(payloadLen + kUmpHeadSize));
    std::printf("  ERR: tsp-ump decryption error\n");
    // Blanking at most `length` bytes keeps a plaintext shorter than the token from being written
    // past its end.
    std::memset(plain, 0, length < sizeof(uint32_t) ? length : sizeof(uint32_t));
    dumpHexAndAlpha("ts-ump decrypt error", plain, length);
}

// Decrypts a frame payload into `plain` (kPlainBufferSize bytes). Returns
// false when it cannot be decrypted; `length` is then 0.
bool decryptPayload(UmpClient* client, const uint8_t* payload, std::size_t size, uint8_t* plain, std::size_t* length) {
    *length = 0;
    // The first test keeps the subtraction from wrapping when size is at most kGcmOverhead. The
    // second refuses a payload whose size less kGcmOverhead would not fit in `plain`.
    if (size > kGcmOverhead && size - kGcmOverhead >= kPlainBufferSize) {
        std::printf("  ERR: encrypted payload of %zu bytes is too long\n", size);
        return false;
    }
    int plainLength = 0;
    int rc = aesGcmDecrypt(payload, size, client->keys.sessionKey, static_cast<std::size_t>(client->keys.sessionKeyLen),
                           plain, &plainLength);
    // A negative plaintext length counts as failure, so `length` stays 0.
    if (rc != 0 || plainLength < 0) return false;
    *length = static_cast<std::size_t>(plainLength);
    return true;
}

void raiseIdentifiedData(UmpClient* client, const uint8_t* payload, std::size_t size) {
    uint8_t plain[kPlainBufferSize];
    std::size_t length = 0;
    // An empty plaintext is dropped as well as one that cannot be decrypted.
    if (!decryptPayload(client, payload, size, plain, &length) || length == 0) return;
    st_tsp_ump_payload prefix;
    std::span<const uint8_t> ump;
    if (!readTspUmpPayload({plain, length}, &prefix, &ump)) {
        printDecryptedDataError(plain, length);
        return;
    }
    // Property answers are matched to their requests; the device's reports
    // (upgrade progress, mesh topology) come unasked.
    st_ump_head head;
    if (!readIntactUmpPacket(client, ump, &head)) return;
    if (head.command == UMP_PROP_REPLY && !answerAwaited(client, AwaitedAnswer::Property, head.sequence)) return;
    DevicePacketHook hook = client->manager != nullptr ? client->manager->onDevicePacket : nullptr;
    // The hook gets bytes in this function's stack buffer, so they are valid only during the call.
    if (hook != nullptr) hook(client->manager->owner, ump.data(), static_cast<int>(ump.size()));
}

void handleEncryptedFrame(UmpClient* client, uint16_t type, const uint8_t* payload, std::size_t size) {
    // Every type outside the clear list arrives here, so without a key none of it can be read.
    if (client->keys.sessionKeyLen <= 0) {
        std::printf("ERROR: why do not have session key?\n");
        return;
    }
    uint8_t plain[kPlainBufferSize];
    std::size_t length = 0;
    if (!decryptPayload(client, payload, size, plain, &length)) {
        std::printf("ERROR: login failed.\n");
        return;
    }
    // Only the login reply and UMP data are acted on; other decrypted types are read and then
    // ignored.
    if (type == TSP_LOGIN_REPLY) {
        handleLoginReply(client, plain, length);
    } else if (type == TSP_UMP_DATA) {
        handleIdentingData(client, plain, length);
    }
}

bool sendHandshake(UmpClient* client);

// Requests still waiting stay noted: their answers come in the clear, and a
// property read the old key never got is forgotten at the identification.
void dropSession(UmpClient* client) {
    client->keys.sessionKeyLen = 0;
    client->loggedIn = 0;
    // stepTicks restarts so that the time-out of the next step counts from zero.
    client->stepTicks = 0;
}

void startHandshake(UmpClient* client) {
    dropSession(client);
    std::printf("  DBG: logging to the device ...\n");
    // If the offer cannot be sent the status is left as it was; from UCS_INIT with retryTicks 0
    // the next poll tries again.
    if (sendHandshake(client)) client->status = UCS_IDENTING;
}

const char* outstandingStep(const UmpClient* client) {
    // The missing step is named from what the session has. No key means no handshake answer, a key
    // without login means no login reply, and both mean the property answers are awaited.
    if (client->keys.sessionKeyLen <= 0) return "handshake";
    if (client->loggedIn == 0) return "login";
    return "identification";
}

// A serial read the device let pass, or a property read of a session given
// up, must not later count as a lost session. Clear answers still count.
void identified(UmpClient* client) {
    client->failedAttempts = 0;
    forgetPendingRequestsOf(client, AwaitedAnswer::Property);
}

// The session starts again from a new handshake, later with each attempt in
// a row that got nothing back.
void retryHandshake(UmpClient* client, const char* why) {
    if (client->failedAttempts < UINT8_MAX) ++client->failedAttempts;
    // The first failure retries at once and the third after 2 × kRetryBackoffStepTicks, never
    // later than kRetryBackoffMaxTicks. failedAttempts stops at 255 so the increment cannot wrap.
    int32_t delay = (client->failedAttempts - 1) * kRetryBackoffStepTicks;
    if (delay > kRetryBackoffMaxTicks) delay = kRetryBackoffMaxTicks;
    std::printf("  ERR: %s from %s, new handshake in %d ms (attempt %u)\n", why, dotted(client).text,
                static_cast<int>(msFromTicks(delay)), client->failedAttempts);
    dropSession(client);
    client->status = UCS_INIT;
    // UCS_INIT counts retryTicks down by one per poll before it starts the handshake.
    client->retryTicks = delay;
}

void onAuthFailure(UmpClient* client) {
    dropSession(client);
    client->status = UCS_AUTH_FAIL;
    if (client->authFailures < UINT8_MAX) ++client->authFailures;
    // Past kAuthFailureRetries refusals, retryTicks becomes 0. The UCS_AUTH_FAIL case of
    // pollUmpClient starts a handshake only when a nonzero count reaches zero, so the session
    // stays stopped until it is restarted.
    if (client->authFailures > kAuthFailureRetries) {
        client->retryTicks = 0;
        std::printf("  ERR: %s refused the session %u times, no more handshakes\n", dotted(client).text,
                    client->authFailures);
        return;
    }
    client->retryTicks = kAuthFailureBackoffTicks;
    std::printf("  DBG: new handshake with %s in %d ms (refusal %u of %u)\n", dotted(client).text,
                static_cast<int>(msFromTicks(kAuthFailureBackoffTicks)), client->authFailures, kAuthFailureRetries + 1);
}

// The identity record is clear and anyone can send it: it never identifies
// the device. Without a session it cuts a back-off short, as the device
// says it is up.
void onIdentityRecord(UmpClient* client) {
    // Only a back-off still running in UCS_INIT is cut short; a live session and a refused one are
    // left alone.
    if (hasClientSession(client) || client->status != UCS_INIT || client->retryTicks == 0) return;
    std::printf("  DBG: identity record from %s, handshake at the next poll\n", dotted(client).text);
    client->retryTicks = 0;
}

bool sendHandshake(UmpClient* client) {
    int derLength = initX509(&client->keys);
    // The DER length is checked against publicKeyDer before the copy below reads that many bytes.
    if (derLength <= 0 || static_cast<std::size_t>(derLength) > sizeof client->keys.publicKeyDer) {
        std::printf("  ERR: no key pair for the handshake (%d), trying again on a later poll\n", derLength);
        return false;
    }
    constexpr std::size_t kDerMax = sizeof client->keys.publicKeyDer;
    // The payload is zero-initialised, so bytes 0–4 of the head are zero. The frame has room for
    // the header, the largest DER and kGcmOverhead.
    uint8_t payload[kHandshakeHeadSize + kDerMax] = {};
    payload[5] = kCryptTypeEcc;
    writeLe16(payload + 6, static_cast<uint16_t>(derLength));
    std::memcpy(payload + kHandshakeHeadSize, client->keys.publicKeyDer, static_cast<std::size_t>(derLength));
    uint8_t frame[kTspHeadSize + kHandshakeHeadSize + kDerMax + kGcmOverhead];
    if (!sendClientFrame(client, TSP_HANDSHAKE, payload, kHandshakeHeadSize + static_cast<std::size_t>(derLength), frame,
                        sizeof frame)) {
        return false;
    }
    printLoginRequest();
    return true;
}

}  // namespace

bool isClientReady(const UmpClient* client) {
    // Ready means identified: only UCS_AS_OLD_DEV and UCS_AS_NEW_DEV count, and a null client is
    // not ready.
    return client != nullptr && (client->status == UCS_AS_OLD_DEV || client->status == UCS_AS_NEW_DEV);
}

// The record must be zeroed or previously initialised: its key objects are
// released before the record is cleared.
void initUmpClient(UmpClient* client, UmpManager* manager, uint32_t ip, int32_t status) {
    freeSessionKeys(&client->keys);
    std::memset(client, 0, sizeof *client);
    client->manager = manager;
    client->ip = ip;
    client->status = status;
    client->seq = kFirstClientSeq;
    client->peer.sin_family = AF_INET;
    client->peer.sin_port = htons(static_cast<uint16_t>(kDevicePort));
    client->peer.sin_addr.s_addr = ip;
    // A failure here is only reported, because sendHandshake calls initX509 again before each
    // offer.
    int derLength = initX509(&client->keys);
    if (derLength <= 0) std::printf("  ERR: fail to make a key pair for the device (%d)\n", derLength);
}

void reconnectClient(UmpClient* client) { restartClientSession(client, 0); }

void restartClientSession(UmpClient* client, int32_t delayTicks) {
    dropSession(client);
    client->status = UCS_INIT;
    // A negative delay counts as none. The failure counters restart, so both the back-off and the
    // refusal limit start fresh.
    client->retryTicks = delayTicks > 0 ? delayTicks : 0;
    client->failedAttempts = 0;
    client->authFailures = 0;
}

bool hasClientSession(const UmpClient* client) {
    return client != nullptr && client->keys.sessionKeyLen > 0 && client->loggedIn != 0;
}

void pollUmpClient(UmpClient* client) {
    // ticks counts every poll whatever the state. Pending requests take it as their send time, and
    // overdue checks measure against it.
    ++client->ticks;
    switch (client->status) {
    case UCS_INIT:
        if (client->retryTicks > 0) {
            --client->retryTicks;
        } else {
            startHandshake(client);
        }
        break;
    case UCS_LOGGED_IN:
        // The property requests go out and the session waits in UCS_IDENTING again, with stepTicks
        // restarted for this step.
        requestClientGetProp(client, 5);
        requestClientGetProp(client, 1);
        client->status = UCS_IDENTING;
        client->stepTicks = 0;
        break;
    case UCS_IDENTING:
        // stepTicks counts polls in UCS_IDENTING. Reaching kSessionStepTimeoutTicks before the
        // step is done drops the session and schedules a new handshake.
        if (++client->stepTicks >= kSessionStepTimeoutTicks) {
            char why[48];
            std::snprintf(why, sizeof why, "no %s reply", outstandingStep(client));
            retryHandshake(client, why);
        }
        break;
    case UCS_AS_OLD_DEV:
    case UCS_AS_NEW_DEV:
        // A device that restarted has lost the key: its encrypted answers
        // stop while clear ones may go on.
        if (hasOverdueRequest(client, AwaitedAnswer::Property, kPropertyAnswerTimeoutTicks)) {
            retryHandshake(client, "property request unanswered");
        }
        break;
    case UCS_AUTH_FAIL:
        if (client->retryTicks > 0 && --client->retryTicks == 0) startHandshake(client);
        break;
    default:
        break;
    }
}

void processClientPacket(UmpClient* client, uint8_t* datagram, std::size_t length) {
    st_tsp_head head;
    std::span<const uint8_t> payload;
    if (!readTspFrame({datagram, length}, &head, &payload)) return;
    if (!frameIntact(client, datagram, head, payload)) return;
    // Only encrypted UMP data of a ready client takes this path. Otherwise the same type goes
    // through processClientTspPacket to handleIdentingData with its token check.
    if (head.type == TSP_UMP_DATA && isClientReady(client)) {
        raiseIdentifiedData(client, payload.data(), payload.size());
        return;
    }
    if (client->status == UCS_IDENTING) std::printf("identing!!!\n");
    // processClientTspPacket parses the frame again by itself; the CRCs were already checked
    // above.
    processClientTspPacket(client, datagram, length);
}

void processClientTspPacket(UmpClient* client, uint8_t* frame, std::size_t length) {
    st_tsp_head head;
    std::span<const uint8_t> span;
    if (!readTspFrame({frame, length}, &head, &span)) return;
    // The payload is taken in place right after the header and stays writable, because the reply
    // handlers terminate texts inside it.
    uint8_t* payload = frame + kTspHeadSize;
    std::size_t size = span.size();
    UmpManager* manager = client->manager;
    void* owner = manager != nullptr ? manager->owner : nullptr;

    switch (head.type) {
    case TSP_AP_INFO:
        printApInfo(payload, size);
        onIdentityRecord(client);
        break;
    case TSP_FACREG_REPLY: {
        uint32_t code = 0;
        const char* message = "";
        if (!readResultReply(payload, size, &code, &message)) {
            std::printf("  ERR: empty register reply\n");
            // regResult is 0 for an empty reply, 1 for success, and kRegRefused with the device's
            // message otherwise. The message is cut to fit regMessage.
            client->regResult = 0;
            break;
        }
        std::printf("register ret:%u msg:%s\n", code, message);
        if (code == 0) {
            std::printf("register success\n");
            client->regResult = 1;
        } else {
            std::printf("register fail\n");
            client->regResult = kRegRefused;
            std::snprintf(client->regMessage, sizeof client->regMessage, "%s", message);
        }
        break;
    }
    case TSP_FAB_OPER_REPLY:
        raiseTextReply(client, manager != nullptr ? manager->onFabResponse : nullptr, AwaitedAnswer::FabOper, payload,
                       size);
        break;
    case TSP_FAC_SIP_TEST_REPLY:
        raiseTextReply(client, manager != nullptr ? manager->onFacSipTestResponse : nullptr, AwaitedAnswer::FacSipTest,
                       payload, size);
        break;
    case TSP_TEST_OPER_REPLY:
        // The four-byte sequence must be present. The text after it is terminated at
        // payload[size], the spare byte.
        if (size < 4) break;
        if (!answerAwaited(client, AwaitedAnswer::TestOper, readLe32(payload))) break;
        payload[size] = 0;
        if (manager != nullptr && manager->onTestResponse != nullptr) {
            manager->onTestResponse(owner, readLe32(payload), reinterpret_cast<const char*>(payload + 4));
        }
        break;
    case TSP_LOAD_FILE:
    case TSP_SAVE_FILE:
    case TSP_READ_FILE3:
    case TSP_WRITE_FILE3:
        if (manager != nullptr && manager->onFileResponse != nullptr) {
            manager->onFileResponse(owner, head.type, payload, static_cast<int>(size));
        }
        break;
    case TSP_HANDSHAKE:
        handleDeviceHandshake(client, payload, size);
        break;
    case TSP_AUTH_FAIL: {
        uint32_t code = 0;
        const char* message = "";
        // The result is ignored: an empty refusal prints code 0 and an empty message and still
        // counts as a refusal.
        readResultReply(payload, size, &code, &message);
        std::printf("ERROR: auth fail ret:%u msg:%s\n", code, message);
        onAuthFailure(client);
        break;
    }
    default:
        // Every type not listed above is taken to be encrypted.
        handleEncryptedFrame(client, head.type, payload, size);
        break;
    }
}

void processClientUmpPacket(UmpClient* client, const uint8_t* ump, std::size_t length) {
    st_ump_head head;
    if (!readUmpHead({ump, length}, &head) || head.command != UMP_PROP_REPLY) return;
    // A reply without the page byte after the UMP head is skipped.
    if (length < kUmpHeadSize + 1) return;
    uint8_t page = ump[kUmpHeadSize];
    const uint8_t* list = ump + kUmpHeadSize + 1;
    std::size_t listLength = length - kUmpHeadSize - 1;
    std::size_t pos = 0;
    uint8_t tagAndLength[2];
    char value[kTlvValueBufferSize];
    int tag;
    // popTlvValue returns a positive tag while entries remain and leaves the value as a text in
    // `value`.
    while ((tag = popTlvValue(list, listLength, &pos, tagAndLength, value)) > 0) {
        // Page 3 values are only printed, page 1 carries the serials, and every other page is
        // ignored.
        if (page == 3) {
            switch (tag) {
            case 24:
                std::printf("board version: %s\n", value);
                break;
            case 25:
                std::printf("module sn version: %s\n", value);
                break;
            case 26:
                std::printf("module model version: %s\n", value);
                break;
            case 28:
                std::printf("cpu id: %s\n", value);
                break;
            default:
                std::printf("unknown tag: %d\n", tag);
                break;
            }
        } else if (page == 1) {
            if (tag == 1) {
                // A non-empty serial gives UCS_AS_OLD_DEV; an empty one gives UCS_AS_NEW_DEV and
                // empties g_devicesn. Either ends identification, so isClientReady turns true.
                if (value[0] != '\0') {
                    copySerial(g_devicesn, value);
                    client->status = UCS_AS_OLD_DEV;
                    identified(client);
                    printDeviceClass(true);
                } else {
                    g_devicesn[0] = '\0';
                    client->status = UCS_AS_NEW_DEV;
                    identified(client);
                    printDeviceClass(false);
                }
                std::size_t n = std::strlen(value);
                // A trailing newline is dropped from the console line.
                if (n > 0 && value[n - 1] == '\n') value[n - 1] = '\0';
                std::printf("device sn: %s\n", value);
            } else if (tag == 5) {
                copySerial(g_boardsn, value);
                std::printf("board sn: %s\n", value);
            } else {
                std::printf("unknown tag: %d\n", tag);
            }
        }
    }
}

void sendClientRequest(UmpClient* client, const uint8_t* bytes, std::size_t length) {
    // Without a manager there is no socket, so nothing is sent.
    if (client->manager == nullptr) return;
    sendto(client->manager->sock.get(), bytes, length, 0, reinterpret_cast<const sockaddr*>(&client->peer),
           sizeof client->peer);
}

void requestClientHandshake(UmpClient* client) { sendHandshake(client); }

void requestClientLogin(UmpClient* client) {
    const uint8_t payload[kLoginPayloadSize] = {5, 0, 0, 0, 0, 0, 0, 0};
    // The frame has room for the header, the eight-byte payload and kGcmOverhead.
    uint8_t frame[kTspHeadSize + kLoginPayloadSize + kGcmOverhead];
    if (sendClientFrame(client, TSP_LOGIN, payload, sizeof payload, frame, sizeof frame)) {
        printLoginRequest();
    }
}

void requestClientRegister(UmpClient* client, const uint8_t record[kFacRegRecordSize]) {
    uint8_t frame[kTspHeadSize + kFacRegRecordSize + kGcmOverhead];
    if (sendClientFrame(client, TSP_FACREG, record, kFacRegRecordSize, frame, sizeof frame)) {
        std::printf("send facreg request\n");
    }
}

bool sendClientFrame(UmpClient* client, uint16_t type, const uint8_t* payload, std::size_t length, uint8_t* frame,
                     std::size_t capacity) {
    std::size_t size = build_tsp_body(frame, capacity, payload, length, type, &client->keys);
    // A size of 0 from build_tsp_body means no frame was built, so nothing is sent and false is
    // returned.
    if (size == 0) {
        std::printf("  ERR: fail to build a frame of type %u\n", type);
        return false;
    }
    sendClientRequest(client, frame, size);
    return true;
}
