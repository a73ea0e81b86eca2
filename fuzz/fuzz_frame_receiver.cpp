// Feeds each input to a device session as a datagram from its address, in
// every session state, with a fixed session key. The first byte picks the
// state and whether the rest is sent as it is or first sealed into a valid
// encrypted frame of the chosen type, so that the paths behind decryption
// are reached too. The second byte's top bit makes the input's CRCs right
// and its sequence number awaited, so that the readers behind the CRC and
// answer checks are reached as well.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "device/PendingRequests.h"
#include "device/UmpManager.h"
#include "device/crc.h"
#include "device/tsp_ump.h"

namespace {

constexpr int32_t kStates[] = {UCS_INIT, UCS_LOGGED_IN, UCS_IDENTING, UCS_AS_OLD_DEV, UCS_AS_NEW_DEV, UCS_AUTH_FAIL};
constexpr uint16_t kTypes[] = {TSP_LOGIN_REPLY, TSP_UMP_DATA, TSP_AP_INFO, TSP_FACREG_REPLY, TSP_FAB_OPER_REPLY,
                               TSP_FAC_SIP_TEST_REPLY, TSP_TEST_OPER_REPLY, TSP_LOAD_FILE, TSP_HANDSHAKE,
                               TSP_AUTH_FAIL};

int countEvent(void*, uint32_t, const char* text) { return text[0]; }
int countFile(void*, int, const uint8_t* payload, int length) { return length > 0 ? payload[length - 1] : 0; }
int countPacket(void*, const uint8_t* data, int length) { return length > 0 ? data[length - 1] : 0; }

// Lives as long as the process, like the engine's own table: its key
// objects are never freed one by one.
UmpManager* manager() {
    static UmpManager* instance = [] {
        fuzzsupport::silenceStdout();
        auto* m = new UmpManager();
        initUmpManager(m, "fuzz", nullptr, countEvent, countFile, countEvent, countEvent, countPacket);
        addUmpClient(m, htonl(INADDR_LOOPBACK + 1), UCS_INIT);
        return m;
    }();
    return instance;
}

// Makes the CRCs of a UMP packet at `ump` (`size` bytes) right and awaits
// it as a property answer.
void fixUmpPacket(UmpClient* client, uint8_t* ump, std::size_t size) {
    if (size < kUmpHeadSize || ump[0] != kUmpMagic) return;
    std::size_t payloadLength = readLe16(ump + 14);
    if (payloadLength > size - kUmpHeadSize) payloadLength = size - kUmpHeadSize;
    writeLe16(ump + 16, ap_crc16(ump + kUmpHeadSize, payloadLength));
    writeLe16(ump + 22, ap_crc16(ump, kUmpHeadSize - 2));
    notePendingRequest(client, AwaitedAnswer::Property, readLe32(ump + 18));
}

// Makes a frame's CRCs right and awaits it as any text answer.
void fixFrame(UmpClient* client, uint8_t* frame, std::size_t size) {
    if (size < kTspHeadSize) return;
    std::size_t payloadLength = readLe16(frame + 2);
    if (payloadLength > size - kTspHeadSize) payloadLength = size - kTspHeadSize;
    writeLe16(frame + 6, ap_crc16(frame + kTspHeadSize, payloadLength));
    writeLe16(frame + 10, ap_crc16(frame, kTspHeadSize - 2));
    if (size < kTspHeadSize + 4) return;
    uint32_t sequence = readLe32(frame + kTspHeadSize);
    for (AwaitedAnswer answer : {AwaitedAnswer::TestOper, AwaitedAnswer::FabOper, AwaitedAnswer::FacSipTest}) {
        notePendingRequest(client, answer, sequence);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    UmpManager* m = manager();
    UmpClient* client = &m->clients[0];
    client->status = kStates[data[0] % std::size(kStates)];
    client->token = 0x11223344;
    client->keys.sessionKeyLen = (data[0] & 0x80) ? 0 : static_cast<int32_t>(kSessionKeySize);
    std::memset(client->keys.sessionKey, 0x5A, kSessionKeySize);

    // Exactly as large as the datagram plus the spare byte the manager's
    // receive buffer has, so a read past it is caught.
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> input(data + 2, data + size);
    const uint8_t* body = input.data();
    std::size_t bodySize = input.size();
    bool fix = (data[1] & 0x80) != 0;
    forgetPendingRequests(client);
    if (fix && bodySize > kTspUmpPrefixSize) {
        fixUmpPacket(client, input.data() + kTspUmpPrefixSize, bodySize - kTspUmpPrefixSize);
    }
    if ((data[0] & 0x40) && client->keys.sessionKeyLen != 0 && bodySize < 4000) {
        datagram.resize(kTspHeadSize + bodySize + kGcmOverhead);
        std::size_t framed = build_tsp_body(datagram.data(), datagram.size(), body, bodySize, TSP_UMP_DATA,
                                            &client->keys);
        if (framed == 0) return 0;
        // Encrypted under the data type, then relabelled so every encrypted
        // type sees a valid blob.
        writeLe16(datagram.data() + 4, kTypes[(data[1] & 0x7F) % std::size(kTypes)]);
        datagram.resize(framed);
    } else {
        datagram.assign(body, body + bodySize);
    }
    if (fix) fixFrame(client, datagram.data(), datagram.size());
    datagram.push_back(0);
    processClientPacket(client, datagram.data(), datagram.size() - 1);
    return 0;
}
