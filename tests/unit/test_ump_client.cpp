/*
 * Drives the device-session client over loopback UDP, with the test playing the device. The
 * fixture binds the manager's socket and a device socket, adds one client aimed at the device, and
 * keeps a device key pair. With that key pair it derives the client's session key from the
 * handshake offer and seals or opens AES-GCM payloads. Tests build TSP frames and UMP packets with
 * their CRCs, deliver them one datagram at a time, and read what the client sends back. Hooks
 * record every callback as an Event. SessionRecoveryTest counts polls to check time-outs, back-off
 * and re-handshakes.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "device/PendingRequests.h"
#include "device/UmpManager.h"
#include "device/UmpRequests.h"
#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"
#include "runner/Runner.h"

namespace {

// Read by the wc_ecc_make_key wrapper below. SetUp and TearDown both reset it, so one test cannot
// leave key generation failing for the next.
bool g_failKeyGeneration = false;

}  // namespace

// Lets a test make key generation fail; otherwise the library's own.
extern "C" int wc_ecc_make_key(WC_RNG* rng, int keysize, ecc_key* key) {
    // Failing here makes the client's key-pair creation fail without calling the library at all.
    if (g_failKeyGeneration) return -1;
    using MakeKey = int (*)(WC_RNG*, int, ecc_key*);
    // RTLD_NEXT finds the next definition of the symbol after this one, which is the crypto
    // library's own. The static local resolves it once, on the first call.
    static auto real = reinterpret_cast<MakeKey>(dlsym(RTLD_NEXT, "wc_ecc_make_key"));
    return real(rng, keysize, key);
}

namespace {


// Joins byte strings in the given order, so headers and payloads can be laid out field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Little-endian, so 0x1234 becomes {0x34, 0x12}, as every multi-byte field here is written.
Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A fixed-width text field: shorter text is zero-padded, and longer text is cut to size with no
// terminator.
Bytes field(const std::string& s, std::size_t size) {
    Bytes b = text(s);
    b.resize(size, 0);
    return b;
}

// A TSP frame as a device would send it.
Bytes tspFrame(uint16_t type, const Bytes& payload) {
    // As built, the header is twelve bytes: magic, payload length, type, payload CRC and a zero
    // word, then a CRC over those first ten bytes. The payload follows, and tests reach these
    // fields at offsets 2, 4, 6 and 10.
    Bytes f = cat({le16(kTspMagic), le16(static_cast<uint16_t>(payload.size())), le16(type),
                   le16(ap_crc16(payload.data(), payload.size())), le16(0)});
    Bytes crc = le16(ap_crc16(f.data(), f.size()));
    return cat({f, crc, payload});
}

Bytes umpPacket(uint16_t command, uint32_t sequence, const Bytes& payload) {
    // As built, the UMP header is 24 bytes. It holds 'S', ten zero bytes and 0x05, then command at
    // 12, payload length at 14, payload CRC at 16, sequence at 18, and a CRC over the first 22
    // bytes at 22.
    Bytes head = cat({{'S'},
                      Bytes(10, 0),
                      {0x05},
                      le16(command),
                      le16(static_cast<uint16_t>(payload.size())),
                      le16(ap_crc16(payload.data(), payload.size())),
                      le32(sequence)});
    Bytes crc = le16(ap_crc16(head.data(), head.size()));
    return cat({head, crc, payload});
}

Bytes tlv(uint8_t tag, const std::string& value) {
    // A tag, one length byte, then the value, so a value carries at most 255 bytes.
    return cat({{tag, static_cast<uint8_t>(value.size())}, text(value)});
}

// The token the simulated device grants at login. Log checks make sure it is never printed.
constexpr uint32_t kToken = 0x0BADCAFE;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Holds one hook call: the hook's name, the number it got (a sequence or a message type), and its
// text or bytes. It also records whether the text ended inside the received datagram.
struct Event {
    std::string hook;
    uint32_t value = 0;
    std::string text;
    Bytes bytes;
    bool textInsideDatagram = false;
};

// One device session on a manager socket bound to loopback, and the device
// on the far side: a socket of its own and a key pair of its own.
class UmpClientTest : public ::testing::Test {
protected:
    // Both sockets bind to loopback with port 0 so the kernel picks free ports, which getsockname
    // reads back. engineAddr is where the device sends. The one-second receive timeout bounds any
    // read on the manager's socket that finds no datagram.
    void SetUp() override {
        g_failKeyGeneration = false;
        manager = std::make_unique<UmpManager>();
        initUmpManager(manager.get(), "user", this, onFab, onFile, onTest, onFacSip, onPacket);
        ASSERT_TRUE(manager->sock.valid());
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = kLoopback;
        ASSERT_EQ(bind(manager->sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t len = sizeof engineAddr;
        ASSERT_EQ(getsockname(manager->sock.get(), reinterpret_cast<sockaddr*>(&engineAddr), &len), 0);
        timeval tv{1, 0};
        setsockopt(manager->sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        device.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(device.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        sockaddr_in deviceAddr{};
        len = sizeof deviceAddr;
        ASSERT_EQ(getsockname(device.get(), reinterpret_cast<sockaddr*>(&deviceAddr), &len), 0);

        // The first client slot is used throughout. Its peer is then set to the device socket, so
        // everything the client sends can be read there.
        quietly([&] { ASSERT_EQ(addUmpClient(manager.get(), kLoopback, UCS_INIT), 1); });
        client = &manager->clients[0];
        client->peer = deviceAddr;

        deviceKeys = std::make_unique<UmpSessionKeys>();
        // The device's own key pair, used to answer handshake offers. A positive result means it
        // was made.
        ASSERT_GT(initX509(deviceKeys.get()), 0);
    }

    void TearDown() override {
        g_failKeyGeneration = false;
        // Keys of every client slot are freed, not only the slot in use, along with the device's
        // keys.
        for (UmpClient& c : manager->clients) freeSessionKeys(&c.keys);
        freeSessionKeys(deviceKeys.get());
    }

    template <typename F>
    static std::string console(F&& f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    template <typename F>
    static void quietly(F&& f) {
        console(f);
    }

    // --- the device side ---

    Bytes received() { return receiveDatagram(device.get()); }

    bool quiet() { return nothingWaiting(device.get()); }

    // Reads one datagram the client sent and splits off its header. The length field at offset 2
    // must equal the bytes after the header, and the type comes from offset 4. A datagram shorter
    // than the header gives an empty Frame after a failed expectation.
    Frame frame() {
        Bytes d = received();
        Frame f;
        EXPECT_GE(d.size(), kTspHeadSize) << "no frame";
        if (d.size() < kTspHeadSize) return f;
        EXPECT_EQ(readLe16(&d[2]), d.size() - kTspHeadSize);
        f.type = readLe16(&d[4]);
        f.payload.assign(d.begin() + kTspHeadSize, d.end());
        return f;
    }

    Bytes decrypt(const Bytes& blob) {
        // The output is sized one byte past the blob, then shrunk to the plaintext length
        // aesGcmDecrypt reports.
        Bytes plain(blob.size() + 1);
        int n = 0;
        EXPECT_EQ(aesGcmDecrypt(blob.data(), blob.size(), deviceKeys->sessionKey, kSessionKeySize, plain.data(), &n),
                  0);
        plain.resize(static_cast<std::size_t>(n));
        return plain;
    }

    Bytes seal(const Bytes& plain) {
        // Sized for the plaintext plus kGcmOverhead. The result is the blob the client expects
        // inside an encrypted frame.
        Bytes blob(plain.size() + kGcmOverhead);
        int n = 0;
        EXPECT_EQ(aesGcmEncrypt(plain.data(), plain.size(), deviceKeys->sessionKey, kSessionKeySize, blob.data(), &n),
                  0);
        return blob;
    }

    Bytes sealedFrame(uint16_t type, const Bytes& plain) { return tspFrame(type, seal(plain)); }

    Bytes dataFrame(uint32_t token, const Bytes& ump) {
        // Inside the sealed payload come the token, the UMP length and the packet. A GET_PROP
        // packet of 24 header bytes and 5 payload bytes gives a length of 29.
        return sealedFrame(TSP_UMP_DATA, cat({le32(token), le16(static_cast<uint16_t>(ump.size())), ump}));
    }

    Bytes propReply(uint8_t page, const Bytes& list, uint32_t token, uint32_t sequence) {
        return dataFrame(token, umpPacket(UMP_PROP_REPLY, sequence, cat({{page}, list})));
    }

    // A property reply to the latest request.
    Bytes propReply(uint8_t page, const Bytes& list, uint32_t token = kToken) {
        // client->seq is the next sequence the client will use, so seq - 1 is the request sent
        // last.
        return propReply(page, list, token, client->seq - 1);
    }

    Bytes handshakeReply(uint8_t cryptType, const Bytes& der) {
        // Five zero bytes, the crypt type, the DER length and the DER key: the same layout as the
        // client's offer, whose DER therefore starts at payload offset 8.
        return tspFrame(TSP_HANDSHAKE, cat({{0, 0, 0, 0, 0, cryptType}, le16(static_cast<uint16_t>(der.size())), der}));
    }

    Bytes deviceDer() const {
        return Bytes(deviceKeys->publicKeyDer, deviceKeys->publicKeyDer + deviceKeys->publicKeyDerLen);
    }

    // Sends a datagram from the device and lets the manager receive it.
    void deliver(const Bytes& datagram) {
        // Capped at kDeviceDatagramMax. recordText treats rxBuffer up to this length as the
        // received data.
        lastLength = datagram.size() < kDeviceDatagramMax ? datagram.size() : kDeviceDatagramMax;
        ASSERT_EQ(sendto(device.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&engineAddr),
                         sizeof engineAddr),
                  static_cast<ssize_t>(datagram.size()));
        // Runs the manager's receive step once, so the datagram just sent is handled before
        // deliver returns.
        processUmpPacket(manager.get());
    }

    std::string deliverAndRead(const Bytes& datagram) {
        return console([&] { deliver(datagram); });
    }

    // The one event raised, by its hook's name; nullptr: none.
    void expectOnlyHook(const char* hook) {
        if (hook == nullptr) {
            EXPECT_TRUE(events.empty());
            return;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].hook, hook);
    }

    // --- session steps ---

    void handshake() {
        // The first poll sends the offer. The device derives its key from the DER at payload
        // offset 8 and replies with its own DER, and the client must then answer with a login
        // frame.
        quietly([&] { pollUmpClient(client); });
        Frame offer = frame();
        ASSERT_EQ(offer.type, TSP_HANDSHAKE);
        ASSERT_GE(offer.payload.size(), 8u);
        ASSERT_EQ(deriveSessionKey(deviceKeys.get(), offer.payload.data() + 8, offer.payload.size() - 8), 0);
        quietly([&] { deliver(handshakeReply(1, deviceDer())); });
        ASSERT_EQ(frame().type, TSP_LOGIN);
    }

    void login() {
        handshake();
        // A sealed login reply: status byte 0, then the token.
        quietly([&] { deliver(sealedFrame(TSP_LOGIN_REPLY, cat({{0}, le32(kToken)}))); });
        ASSERT_EQ(client->status, UCS_LOGGED_IN);
    }

    void identify(const std::string& deviceSn) {
        login();
        // The poll after login sends two property reads, board serial then device serial. Both are
        // drained, and only the device-serial read, sent last, is answered.
        quietly([&] { pollUmpClient(client); });
        received();
        received();
        quietly([&] { deliver(propReply(1, tlv(1, deviceSn))); });
        ASSERT_TRUE(isClientReady(client));
    }

    // --- hooks ---

    static UmpClientTest* self(void* owner) { return static_cast<UmpClientTest*>(owner); }

    void recordText(const char* hook, uint32_t value, const char* response) {
        Event e{hook, value, response, {}, false};
        // textInsideDatagram is set only when the text pointer falls within the received part of
        // rxBuffer and a NUL lies between it and the spare byte just past the data. The + 1 makes
        // memchr's range include that spare byte.
        const auto* at = reinterpret_cast<const uint8_t*>(response);
        const uint8_t* buffer = manager->rxBuffer;
        if (at >= buffer && at <= buffer + lastLength) {
            e.textInsideDatagram =
                std::memchr(at, 0, static_cast<std::size_t>(buffer + lastLength + 1 - at)) != nullptr;
        }
        events.push_back(e);
    }

    // Each text hook records the call and returns 0.
    static int onFab(void* owner, uint32_t value, const char* response) {
        self(owner)->recordText("fab", value, response);
        return 0;
    }
    static int onTest(void* owner, uint32_t value, const char* response) {
        self(owner)->recordText("test", value, response);
        return 0;
    }
    static int onFacSip(void* owner, uint32_t value, const char* response) {
        self(owner)->recordText("facsip", value, response);
        return 0;
    }
    static int onFile(void* owner, int messageType, const uint8_t* payload, int length) {
        // File and packet hooks copy their bytes, so later checks do not read rxBuffer.
        self(owner)->events.push_back(
            {"file", static_cast<uint32_t>(messageType), "", Bytes(payload, payload + length), false});
        return 0;
    }
    static int onPacket(void* owner, const uint8_t* data, int length) {
        self(owner)->events.push_back({"packet", 0, "", Bytes(data, data + length), false});
        return 0;
    }

    std::unique_ptr<UmpManager> manager;
    sockaddr_in engineAddr{};
    UniqueFd device;
    UmpClient* client = nullptr;
    std::unique_ptr<UmpSessionKeys> deviceKeys;
    std::vector<Event> events;
    // The received length of the last datagram, as set by deliver.
    std::size_t lastLength = 0;
};

TEST_F(UmpClientTest, FirstPollSendsOneHandshakeOffer) {
    // The first poll prints two lines and moves to UCS_IDENTING. It sends an offer of five zero
    // bytes, crypt type 1, the DER length and the client's DER.
    std::string out = console([&] { pollUmpClient(client); });
    EXPECT_EQ(out, "  DBG: logging to the device ...\nsend login request\n");
    EXPECT_EQ(client->status, UCS_IDENTING);
    Frame offer = frame();
    EXPECT_EQ(offer.type, TSP_HANDSHAKE);
    ASSERT_GT(client->keys.publicKeyDerLen, 0);
    auto derLength = static_cast<std::size_t>(client->keys.publicKeyDerLen);
    Bytes der(client->keys.publicKeyDer, client->keys.publicKeyDer + derLength);
    EXPECT_EQ(offer.payload, cat({{0, 0, 0, 0, 0, 1}, le16(static_cast<uint16_t>(derLength)), der}));

    out = console([&] {
        // Further polls before any reply send nothing and print nothing.
        pollUmpClient(client);
        pollUmpClient(client);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(quiet());
}

TEST_F(UmpClientTest, KeyPairFailureKeepsTheClientIdleUntilALaterPoll) {
    // While key generation fails, the client stays in UCS_INIT, logs an error and sends no offer.
    // Once generation works again, the next poll sends one.
    g_failKeyGeneration = true;
    std::string out = console([&] { pollUmpClient(client); });
    EXPECT_EQ(client->status, UCS_INIT);
    EXPECT_LE(client->keys.publicKeyDerLen, 0);
    EXPECT_NE(out.find("  ERR: "), std::string::npos) << out;
    EXPECT_EQ(out.find("send login request"), std::string::npos) << out;
    EXPECT_TRUE(quiet());

    g_failKeyGeneration = false;
    quietly([&] { pollUmpClient(client); });
    EXPECT_EQ(client->status, UCS_IDENTING);
    EXPECT_EQ(frame().type, TSP_HANDSHAKE);
}

TEST_F(UmpClientTest, DeviceHandshakeDerivesTheSharedKeyAndSendsLogin) {
    quietly([&] { pollUmpClient(client); });
    Frame offer = frame();
    // The device derives the session key from the offered DER before it replies, as the client
    // will from the reply.
    ASSERT_EQ(deriveSessionKey(deviceKeys.get(), offer.payload.data() + 8, offer.payload.size() - 8), 0);

    std::string out = deliverAndRead(handshakeReply(1, deviceDer()));
    EXPECT_EQ(out, "identing!!!\nsend login request\n");
    // The key is 16 bytes and equal on both sides. The login frame's payload is eight bytes
    // starting with 5.
    ASSERT_EQ(client->keys.sessionKeyLen, 16);
    EXPECT_EQ(0, std::memcmp(client->keys.sessionKey, deviceKeys->sessionKey, kSessionKeySize));
    EXPECT_EQ(client->status, UCS_IDENTING);
    Frame loginFrame = frame();
    EXPECT_EQ(loginFrame.type, TSP_LOGIN);
    EXPECT_EQ(loginFrame.payload, (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UmpClientTest, HandshakeRepliesThatCannotGiveAKey) {
    struct Case {
        const char* name;
        uint8_t cryptType;
        bool badDer;
        bool truncateKey;
        const char* line;
    } cases[] = {
        {"crypt type 2", 2, false, false, "ERROR: unknonw crypt type.\n"},
        {"undecodable key", 1, true, false, "ERROR setRemotePublicKey: "},
        {"key length past the frame", 1, false, true, "  ERR: "},
    };
    quietly([&] { pollUmpClient(client); });
    received();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key length is reset before each case, so a case that set a key would show.
        client->keys.sessionKeyLen = 0;
        Bytes der = deviceDer();
        // A DER of only 0x30 bytes keeps its length but cannot be decoded.
        if (c.badDer) der.assign(der.size(), 0x30);
        Bytes reply = handshakeReply(c.cryptType, der);
        if (c.truncateKey) {
            // Drops the last ten bytes of the DER and rewrites the low byte of the frame's length
            // field to the shorter payload.
            reply.resize(reply.size() - 10);
            reply[2] = static_cast<uint8_t>(reply.size() - kTspHeadSize);
        }
        std::string out = deliverAndRead(reply);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(client->keys.sessionKeyLen, 0);
        EXPECT_TRUE(quiet());
    }
}

TEST_F(UmpClientTest, LoginReplySetsTokenAndStatus) {
    handshake();
    // Status byte 3 still logs in. The log shows the token as <hidden>, and 195939070, kToken in
    // decimal, must not appear.
    std::string out = deliverAndRead(sealedFrame(TSP_LOGIN_REPLY, cat({{3}, le32(kToken)})));
    EXPECT_EQ(client->token, kToken);
    EXPECT_EQ(client->status, UCS_LOGGED_IN);
    EXPECT_NE(out.find("  DBG:aesGcmDecrypt error nouth success status:3 token:<hidden>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("195939070"), std::string::npos) << out;
}

TEST_F(UmpClientTest, LoginRepliesThatSetNoToken) {
    handshake();
    struct Case {
        const char* name;
        Bytes datagram;
        const char* line;
    } cases[] = {
        {"four-byte plaintext", sealedFrame(TSP_LOGIN_REPLY, Bytes{0, 1, 2, 3}), "  ERR: "},
        {"empty plaintext", sealedFrame(TSP_LOGIN_REPLY, Bytes{}), "  ERR: "},
        {"forged tag", tspFrame(TSP_LOGIN_REPLY, Bytes(40, 0x11)), "ERROR: login failed.\n"},
    };
    // A login plaintext needs a status byte and a four-byte token. Four bytes, none, or a blob
    // that fails authentication all leave token 0 and UCS_IDENTING.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = deliverAndRead(c.datagram);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(client->token, 0u);
        EXPECT_EQ(client->status, UCS_IDENTING);
    }
}

TEST_F(UmpClientTest, EncryptedFrameBeforeAnyKeyIsDropped) {
    // Before any handshake there is no session key, so an encrypted frame is dropped with a log
    // line and the client stays in UCS_INIT.
    std::string out = deliverAndRead(sealedFrame(TSP_LOGIN_REPLY, cat({{0}, le32(kToken)})));
    EXPECT_NE(out.find("ERROR: why do not have session key?\n"), std::string::npos) << out;
    EXPECT_EQ(client->token, 0u);
    EXPECT_EQ(client->status, UCS_INIT);
}

TEST_F(UmpClientTest, PollAfterLoginReadsBoardThenDeviceSerial) {
    login();
    std::string out = console([&] { pollUmpClient(client); });
    EXPECT_EQ(client->status, UCS_IDENTING);
    struct Expected {
        uint8_t tag;
        uint32_t sequence;
    } expected[] = {{5, kFirstClientSeq}, {1, kFirstClientSeq + 1}};
    // The board serial (tag 5) goes first with kFirstClientSeq, and the device serial (tag 1)
    // follows. Each plaintext is the token, length 29, and a GET_PROP packet whose payload is page
    // 1, the tag and three zero bytes.
    for (const Expected& e : expected) {
        Frame f = frame();
        EXPECT_EQ(f.type, TSP_UMP_DATA);
        Bytes plain = decrypt(f.payload);
        EXPECT_EQ(plain, cat({le32(kToken), le16(29), umpPacket(UMP_GET_PROP, e.sequence, {1, e.tag, 0, 0, 0})}));
    }
    EXPECT_TRUE(quiet());
    // Another poll while both reads wait sends nothing more.
    quietly([&] { pollUmpClient(client); });
    EXPECT_TRUE(quiet());
}

TEST_F(UmpClientTest, SerialNumberRepliesIdentifyTheDevice) {
    struct Case {
        const char* name;
        std::string deviceSn;
        int32_t status;
        const char* stored;
        const char* lines;
    } cases[] = {
        {"blank device", "", UCS_AS_NEW_DEV, "", " client->status = UCS_AS_NEW_DEV\ndevice sn: \n"},
        {"known device", "DSN-0042\n", UCS_AS_OLD_DEV, "DSN-0042\n",
         " client->status = UCS_AS_OLD_DEV\ndevice sn: DSN-0042\n"},
    };
    login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting UCS_LOGGED_IN again makes the next poll resend both reads.
        quietly([&] {
            client->status = UCS_LOGGED_IN;
            pollUmpClient(client);
        });
        received();
        received();
        // Both globals are set to stale text first, to show that the reply overwrites them.
        std::strcpy(g_devicesn, "stale");
        std::strcpy(g_boardsn, "stale");
        // One reply carries both tags. An empty device serial gives UCS_AS_NEW_DEV, and any other
        // gives UCS_AS_OLD_DEV.
        std::string out = deliverAndRead(propReply(1, cat({tlv(5, "BSN-7"), tlv(1, c.deviceSn)})));
        EXPECT_EQ(client->status, c.status);
        EXPECT_STREQ(g_devicesn, c.stored);
        EXPECT_STREQ(g_boardsn, "BSN-7");
        EXPECT_EQ(out, std::string("identing!!!\nboard sn: BSN-7\n") + c.lines);
    }
}

TEST_F(UmpClientTest, SerialNumbersAreCutTo127Characters) {
    login();
    quietly([&] { pollUmpClient(client); });
    received();
    received();
    // Texts of 200 and 255 characters are both cut to 127 when stored.
    quietly([&] { deliver(propReply(1, cat({tlv(5, std::string(200, 'b')), tlv(1, std::string(255, 'd'))}))); });
    EXPECT_EQ(std::string(g_devicesn), std::string(127, 'd'));
    EXPECT_EQ(std::string(g_boardsn), std::string(127, 'b'));
}

TEST_F(UmpClientTest, PageThreeRepliesArePrintedOnly) {
    login();
    client->status = UCS_IDENTING;
    // Asks for page-3 tag 28. The reply below answers this latest request.
    quietly([&] { requestClientGetProp(client, 28); });
    received();
    std::strcpy(g_devicesn, "kept");
    // Tags 24, 25, 26 and 28 print under their labels. Tag 99 prints as unknown, and so does tag
    // 1, which names the device serial on page 1. Nothing is stored.
    Bytes list = cat({tlv(24, "B1"), tlv(25, "M2"), tlv(26, "MM3"), tlv(28, "CPU4"), tlv(99, "x"), tlv(1, "")});
    std::string out = deliverAndRead(propReply(3, list));
    EXPECT_EQ(out,
              "identing!!!\nboard version: B1\nmodule sn version: M2\nmodule model version: MM3\ncpu id: CPU4\n"
              "unknown tag: 99\nunknown tag: 1\n");
    EXPECT_EQ(client->status, UCS_IDENTING);
    EXPECT_STREQ(g_devicesn, "kept");
}

TEST_F(UmpClientTest, DataFrameBeforeIdentificationNeedsTheToken) {
    login();
    quietly([&] { pollUmpClient(client); });
    received();
    received();
    std::strcpy(g_devicesn, "kept");
    // Before identification the token must match, so kToken + 1 is refused with a log line,
    // nothing is stored and no hook fires.
    std::string out = deliverAndRead(propReply(1, tlv(1, "SN"), kToken + 1));
    EXPECT_NE(out.find("ERROR: token diffenent?\n"), std::string::npos) << out;
    EXPECT_EQ(client->status, UCS_IDENTING);
    EXPECT_STREQ(g_devicesn, "kept");
    EXPECT_TRUE(events.empty());
}

TEST_F(UmpClientTest, IdentifiedDeviceDataGoesToTheRunnerWhateverItsToken) {
    identify("SN1");
    // After identification the token is not checked: kToken, kToken + 1 and 0 all pass the packet
    // unchanged to the packet hook.
    for (uint32_t token : {kToken, kToken + 1, 0u}) {
        events.clear();
        Bytes ump = umpPacket(UMP_UPGRADE_STATUS, 0, {1, 2, 3});
        std::string out = deliverAndRead(dataFrame(token, ump));
        ASSERT_EQ(events.size(), 1u) << out;
        EXPECT_EQ(events[0].hook, "packet");
        EXPECT_EQ(events[0].bytes, ump);
        EXPECT_EQ(out.find("identing"), std::string::npos);
    }
    // A property reply is the runner's business now, not the session's.
    events.clear();
    std::strcpy(g_devicesn, "kept");
    // requestGetProp leaves a property read waiting, so the reply is not dropped as unasked. It
    // reaches the packet hook and leaves status and serial alone.
    quietly([&] { requestGetProp(client, 1, 1); });
    received();
    quietly([&] { deliver(propReply(1, tlv(1, ""))); });
    EXPECT_EQ(client->status, UCS_AS_OLD_DEV);
    EXPECT_STREQ(g_devicesn, "kept");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].hook, "packet");
}

TEST_F(UmpClientTest, UndecodableDataAfterIdentificationIsReported) {
    identify("SN1");
    events.clear();
    // A 25-byte packet: 24 header bytes and one payload byte.
    Bytes ump = umpPacket(UMP_PROP_REPLY, 0, {1});
    struct Case {
        const char* name;
        Bytes datagram;
        const char* lines;
    } cases[] = {
        {"length past the plaintext", sealedFrame(TSP_UMP_DATA, cat({le32(kToken), le16(40), ump})),
         "plainlen = 31\nump_payload->len + sizeof(st_tsp_ump_payload = 46\nump_payload->data[0] = 53\n"
         "ump_payload->len = 40\nump_head->pload_len + sizeof(st_ump_head) = 25\n"
         "  ERR: tsp-ump decryption error\n"},
        {"no UMP magic", sealedFrame(TSP_UMP_DATA, cat({le32(kToken), le16(2), {'X', 0}})),
         "plainlen = 8\nump_payload->len + sizeof(st_tsp_ump_payload = 8\nump_payload->data[0] = 58\n"
         "ump_payload->len = 2\nump_head->pload_len + sizeof(st_ump_head) = 24\n"
         "  ERR: tsp-ump decryption error\n"},
        {"three-byte plaintext", sealedFrame(TSP_UMP_DATA, Bytes{1, 2, 3}),
         "plainlen = 3\nump_payload->len + sizeof(st_tsp_ump_payload = 6\nump_payload->data[0] = 00\n"
         "ump_payload->len = 0\nump_head->pload_len + sizeof(st_ump_head) = 24\n"
         "  ERR: tsp-ump decryption error\n"},
    };
    // The first plaintext is 4 + 2 + 25 = 31 bytes but claims 40 + 6 = 46. The second is 8 bytes
    // whose UMP part starts with 'X' (58 in hex) instead of 'S' (53). The third is 3 bytes, below
    // the 6-byte prefix. Each output must start with its dump and also hold the decrypt-error
    // line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = deliverAndRead(c.datagram);
        EXPECT_EQ(out.rfind(c.lines, 0), 0u) << out;
        EXPECT_NE(out.find("ts-ump decrypt error"), std::string::npos) << out;
    }
    // Neither a forged blob nor an empty one is reported as data.
    std::string out = deliverAndRead(tspFrame(TSP_UMP_DATA, Bytes(28, 0)));
    // A 28-byte blob of zeros prints nothing at all, and a 60-byte one prints no decryption-error
    // line. Neither raises an event.
    EXPECT_EQ(out, "");
    out = deliverAndRead(tspFrame(TSP_UMP_DATA, Bytes(60, 0)));
    EXPECT_EQ(out.find("tsp-ump decryption error"), std::string::npos) << out;
    EXPECT_TRUE(events.empty());
}

TEST_F(UmpClientTest, IdentityRecordIsPrintedInFull) {
    // The layout as built is device sn 32, model 16, a type byte, mcu and ap versions of 32 each,
    // a 32-bit network id, a 16-bit node id, a key-version byte and hardware sn 32, then the
    // hardware model. The type byte 0xFE prints as -2, and the print order differs from the
    // layout.
    Bytes record = cat({field("DSN-9", 32),
                        field("MX1", 16),
                        {0xFE},
                        field("mcu 1.2", 32),
                        field("ap 3.4", 32),
                        le32(4000000001u),
                        le16(65001),
                        {7},
                        field("HSN-5", 32),
                        text("HW-A"),
                        {0}});
    std::string out = deliverAndRead(tspFrame(TSP_AP_INFO, record));
    EXPECT_EQ(out,
              "ap info:\n    device_sn:DSN-9\n    device_model:MX1\n    device_type:-2\n    hardware_sn:HSN-5\n"
              "    hardware_model:HW-A\n    ap_version:ap 3.4\n    mcu_version:mcu 1.2\n    network_id:4000000001\n"
              "    node_id:65001\n    key_ver:7\n");
}

// A clear record that anyone can send never identifies a device: identified
// sessions are reached only through a key, a login and the serial reads.
TEST_F(UmpClientTest, IdentityRecordNeverIdentifiesTheDevice) {
    // Only serial and model, 48 bytes. In every state the status must not change and nothing may
    // be sent.
    Bytes record = cat({field("DSN-9", 32), field("MX1", 16)});
    struct Case {
        const char* name;
        int steps;  // 0 fresh, 1 handshake out, 2 logged in
    } cases[] = {{"fresh session", 0}, {"handshake waiting", 1}, {"logged in", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh session.
        reconnectClient(client);
        if (c.steps == 1) handshake();
        if (c.steps == 2) login();
        int32_t before = client->status;
        quietly([&] { deliver(tspFrame(TSP_AP_INFO, record)); });
        EXPECT_EQ(client->status, before);
        EXPECT_FALSE(isClientReady(client));
        EXPECT_TRUE(quiet());
    }
    // After login the serial reads still go out and identify the device.
    g_boardsn[0] = '\0';
    quietly([&] { pollUmpClient(client); });
    // The login poll sent two reads. The board read is the earlier, seq - 2, and the device read,
    // sent last, is answered through propReply's default.
    uint32_t boardSeq = client->seq - 2;
    received();
    received();
    quietly([&] { deliver(propReply(1, tlv(5, "BSN-OWN"), kToken, boardSeq)); });
    std::string out = deliverAndRead(propReply(1, tlv(1, "DSN-OWN")));
    EXPECT_NE(out.find(" client->status = UCS_AS_OLD_DEV\n"), std::string::npos) << out;
    EXPECT_STREQ(g_devicesn, "DSN-OWN");
    EXPECT_STREQ(g_boardsn, "BSN-OWN");
    EXPECT_TRUE(isClientReady(client));
}

TEST_F(UmpClientTest, IdentityRecordCutsAHandshakeBackOffShort) {
    // After the first offer, the kSessionStepTimeoutTicks + 1 polls cover the time-out and the
    // second offer. Another time-out's worth of polls leaves UCS_INIT with a back-off counting
    // down in retryTicks.
    quietly([&] { pollUmpClient(client); });
    received();
    for (int i = 0; i < kSessionStepTimeoutTicks + 1; ++i) quietly([&] { pollUmpClient(client); });
    received();  // the second offer, sent at once
    for (int i = 0; i < kSessionStepTimeoutTicks; ++i) quietly([&] { pollUmpClient(client); });
    ASSERT_EQ(client->status, UCS_INIT);
    ASSERT_GT(client->retryTicks, 0);
    // An identity record during that back-off makes the very next poll send the offer.
    std::string out = deliverAndRead(tspFrame(TSP_AP_INFO, field("DSN", 32)));
    EXPECT_NE(out.find("  DBG: identity record from 127.0.0.1, handshake at the next poll"), std::string::npos);
    quietly([&] { pollUmpClient(client); });
    EXPECT_EQ(frame().type, TSP_HANDSHAKE);
}

TEST_F(UmpClientTest, ShortIdentityRecordIsReadAsFarAsItGoes) {
    struct Case {
        const char* name;
        Bytes record;
        const char* lines;
    } cases[] = {
        {"cut in the model", cat({field("DSN-1", 32), text("MODEL")}),
         "ap info:\n    device_sn:DSN-1\n    device_model:MODEL\n    device_type:0\n    hardware_sn:\n"
         "    hardware_model:\n    ap_version:\n    mcu_version:\n    network_id:0\n    node_id:0\n    key_ver:0\n"},
        {"unterminated texts", Bytes(200, 'z'),
         "ap info:\n    device_sn:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n    device_model:zzzzzzzzzzzzzzzz\n"
         "    device_type:122\n    hardware_sn:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n"
         "    hardware_model:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n    ap_version:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n"
         "    mcu_version:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\n    network_id:2054847098\n    node_id:31354\n"
         "    key_ver:122\n"},
        {"empty", Bytes{},
         "ap info:\n    device_sn:\n    device_model:\n    device_type:0\n    hardware_sn:\n    hardware_model:\n"
         "    ap_version:\n    mcu_version:\n    network_id:0\n    node_id:0\n    key_ver:0\n"},
    };
    // Missing fields read as empty texts and zeros. In the 'z' case every text prints exactly its
    // width, and numbers come from 'z' bytes (0x7A): network_id 0x7A7A7A7A = 2054847098 and
    // node_id 0x7A7A = 31354. The hardware model stops at 32 characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case so that any status change made by the record would show.
        client->status = UCS_INIT;
        EXPECT_EQ(deliverAndRead(tspFrame(TSP_AP_INFO, c.record)), c.lines);
        EXPECT_EQ(client->status, UCS_INIT);
    }
}

TEST_F(UmpClientTest, TextRepliesReachTheirHooksTerminated) {
    // Fab and fac sip replies carry a sequence, a 16-bit length and the text. The text ends at the
    // length or at the payload's end, whichever comes first, so "okXYZ" with length 2 gives "ok".
    // Test replies carry a sequence, then text. A payload too short for its fixed fields raises no
    // event.
    struct Case {
        const char* name;
        uint16_t type;
        Bytes payload;
        const char* hook;  // nullptr: no event
        uint32_t value;
        std::string text;
    } cases[] = {
        {"fab reply", TSP_FAB_OPER_REPLY, cat({le32(7), le16(6), text("hello"), {0}}), "fab", 7, "hello"},
        {"fab reply without NUL", TSP_FAB_OPER_REPLY, cat({le32(8), le16(2), text("okXYZ")}), "fab", 8, "ok"},
        {"fab reply length past the payload", TSP_FAB_OPER_REPLY, cat({le32(9), le16(100), text("abc")}), "fab", 9,
         "abc"},
        {"fab reply without text", TSP_FAB_OPER_REPLY, cat({le32(10), le16(0)}), "fab", 10, ""},
        {"fab reply without length", TSP_FAB_OPER_REPLY, cat({le32(11), {0}}), nullptr, 0, ""},
        {"fac sip reply", TSP_FAC_SIP_TEST_REPLY, cat({le32(12), le16(3), text("ver")}), "facsip", 12, "ver"},
        {"fac sip reply length past the payload", TSP_FAC_SIP_TEST_REPLY, cat({le32(13), le16(0xFFFF), text("v2")}),
         "facsip", 13, "v2"},
        {"test reply", TSP_TEST_OPER_REPLY, cat({le32(14), text("OK\r\n")}), "test", 14, "OK\r\n"},
        {"test reply of four bytes", TSP_TEST_OPER_REPLY, le32(15), "test", 15, ""},
        {"test reply of three bytes", TSP_TEST_OPER_REPLY, Bytes{1, 2, 3}, nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Each reply's kind is noted as awaited at its sequence first, so the answer is not
        // dropped as unasked.
        AwaitedAnswer answer = c.type == TSP_FAB_OPER_REPLY       ? AwaitedAnswer::FabOper
                               : c.type == TSP_FAC_SIP_TEST_REPLY ? AwaitedAnswer::FacSipTest
                                                                  : AwaitedAnswer::TestOper;
        notePendingRequest(client, answer, c.value);
        quietly([&] { deliver(tspFrame(c.type, c.payload)); });
        if (c.hook == nullptr) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].hook, c.hook);
        EXPECT_EQ(events[0].value, c.value);
        EXPECT_EQ(events[0].text, c.text);
        EXPECT_TRUE(events[0].textInsideDatagram);
    }
}

TEST_F(UmpClientTest, TextOfAFullSizeDatagramIsTerminatedInTheSpareByte) {
    // The text fills the datagram up to kDeviceDatagramMax, so its terminator can only go in the
    // spare byte past the data.
    Bytes text(kDeviceDatagramMax - kTspHeadSize - 4, 'L');
    notePendingRequest(client, AwaitedAnswer::TestOper, 1);
    quietly([&] { deliver(tspFrame(TSP_TEST_OPER_REPLY, cat({le32(1), text}))); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.size(), text.size());
    EXPECT_TRUE(events[0].textInsideDatagram);
}

TEST_F(UmpClientTest, FileFramesReachTheFileHook) {
    for (uint16_t type : {TSP_LOAD_FILE, TSP_SAVE_FILE, TSP_READ_FILE3, TSP_WRITE_FILE3}) {
        SCOPED_TRACE(type);
        events.clear();
        Bytes payload = {type == TSP_SAVE_FILE ? uint8_t{0} : uint8_t{1}, 0, 0x34, 0x12};
        quietly([&] { deliver(tspFrame(type, payload)); });
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].hook, "file");
        // The whole payload reaches the file hook, with the frame type as the value.
        EXPECT_EQ(events[0].value, type);
        EXPECT_EQ(events[0].bytes, payload);
    }
}

TEST_F(UmpClientTest, RegistrationRequestAndReplies) {
    uint8_t record[kFacRegRecordSize];
    // A patterned record, so a shifted or cut payload fails the comparison.
    for (std::size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i * 3);
    EXPECT_EQ(console([&] { requestClientRegister(client, record); }), "send facreg request\n");
    Frame f = frame();
    EXPECT_EQ(f.type, TSP_FACREG);
    EXPECT_EQ(f.payload, Bytes(record, record + sizeof record));

    struct Case {
        Bytes payload;
        uint32_t regResult;
        const char* lines;
    } cases[] = {
        {cat({{0}, text("done"), {0}}), 1, "register ret:0 msg:done\nregister success\n"},
        {cat({{4}, text("sn taken")}), kRegRefused, "register ret:4 msg:sn taken\nregister fail\n"},
        {Bytes{0}, 1, "register ret:0 msg:\nregister success\n"},
    };
    for (const Case& c : cases) {
        // regResult is preset to 7 each time. Ret byte 0 sets 1 and logs success, and a non-zero
        // byte sets kRegRefused and logs failure. A missing message prints as empty.
        client->regResult = 7;
        EXPECT_EQ(deliverAndRead(tspFrame(TSP_FACREG_REPLY, c.payload)), c.lines);
        EXPECT_EQ(client->regResult, c.regResult);
    }
    // After all three replies, regMessage still holds the refusal's text.
    EXPECT_STREQ(client->regMessage, "sn taken");
}

TEST_F(UmpClientTest, AuthFailureDropsTheKeyAndReconnectMakesANewOne) {
    login();
    Bytes firstDer(client->keys.publicKeyDer, client->keys.publicKeyDer + client->keys.publicKeyDerLen);
    // An auth failure drops the session key and sets UCS_AUTH_FAIL. Polls in that state send
    // nothing.
    std::string out = deliverAndRead(tspFrame(TSP_AUTH_FAIL, cat({{9}, text("bad key"), {0}})));
    EXPECT_EQ(out.rfind("ERROR: auth fail ret:9 msg:bad key\n", 0), 0u) << out;
    EXPECT_EQ(client->keys.sessionKeyLen, 0);
    EXPECT_EQ(client->status, UCS_AUTH_FAIL);

    quietly([&] { pollUmpClient(client); });
    EXPECT_TRUE(quiet());

    // reconnectClient returns to UCS_INIT. The next poll makes a new key pair, so the offered DER
    // differs.
    reconnectClient(client);
    EXPECT_EQ(client->status, UCS_INIT);
    quietly([&] { pollUmpClient(client); });
    EXPECT_EQ(client->status, UCS_IDENTING);
    Frame offer = frame();
    EXPECT_EQ(offer.type, TSP_HANDSHAKE);
    ASSERT_GE(offer.payload.size(), 8u);
    Bytes secondDer(offer.payload.begin() + 8, offer.payload.end());
    EXPECT_NE(secondDer, firstDer);

    // The new offer leads to a new session key.
    uint8_t oldKey[kSessionKeySize];
    // The device's old key is kept to show that the new offer leads to a different key, which the
    // client matches.
    std::memcpy(oldKey, deviceKeys->sessionKey, sizeof oldKey);
    ASSERT_EQ(deriveSessionKey(deviceKeys.get(), secondDer.data(), secondDer.size()), 0);
    quietly([&] { deliver(handshakeReply(1, deviceDer())); });
    EXPECT_EQ(frame().type, TSP_LOGIN);
    EXPECT_EQ(0, std::memcmp(client->keys.sessionKey, deviceKeys->sessionKey, kSessionKeySize));
    EXPECT_NE(0, std::memcmp(oldKey, deviceKeys->sessionKey, kSessionKeySize));
}

TEST_F(UmpClientTest, NewLoginReplyAfterIdentificationIdentifiesAgain) {
    identify("SN1");
    // A new login reply while identified returns the session to UCS_LOGGED_IN with the new token.
    // The next poll starts the serial reads again.
    quietly([&] { deliver(sealedFrame(TSP_LOGIN_REPLY, cat({{0}, le32(kToken + 5)}))); });
    EXPECT_EQ(client->status, UCS_LOGGED_IN);
    EXPECT_EQ(client->token, kToken + 5);
    quietly([&] { pollUmpClient(client); });
    EXPECT_EQ(client->status, UCS_IDENTING);
    EXPECT_EQ(frame().type, TSP_UMP_DATA);
}

TEST_F(UmpClientTest, ShortDatagramsAreIgnored) {
    login();
    Bytes reply = tspFrame(TSP_TEST_OPER_REPLY, cat({le32(1), text("OK")}));
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"eleven bytes", Bytes(reply.begin(), reply.begin() + 11)},
        {"length field past the datagram", Bytes(reply.begin(), reply.end() - 1)},
        {"empty", Bytes{}},
    };
    // Eleven bytes is below the header, and the second cut leaves the length field one byte past
    // the data. Each is ignored with no output, event or status change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        EXPECT_EQ(deliverAndRead(c.datagram), "");
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(client->status, UCS_LOGGED_IN);
    }
}

// Valid frames of every kind, mutated at random (half the time under CRCs
// made right again, so that the mutation reaches the readers behind the
// checks) and delivered in every state: nothing may read or write outside
// the datagram, and every text a hook sees must end inside it.
TEST_F(UmpClientTest, RandomlyMutatedFramesNeverBreakTheSession) {
    login();
    // A fixed seed makes every run mutate the same way.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    // below(0) gives 0 rather than a modulo by zero.
    auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = byte();
        return b;
    };

    const Bytes der = deviceDer();
    const Bytes ump = umpPacket(UMP_PROP_REPLY, 1001, cat({{1}, tlv(5, "B"), tlv(1, "SN")}));
    // Plaintexts for sealed frames: a login reply, a property reply to 1001, and a page-3 reply to
    // 1.
    std::vector<Bytes> plainSeeds = {
        cat({{0}, le32(kToken)}),
        cat({le32(kToken), le16(static_cast<uint16_t>(ump.size())), ump}),
        cat({le32(kToken), le16(29), umpPacket(UMP_PROP_REPLY, 1, {3, 24, 3, 'a', 'b', 'c'})}),
    };
    std::vector<Bytes> clearSeeds = {
        handshakeReply(1, der),
        tspFrame(TSP_AP_INFO, cat({field("DSN", 32), Bytes(140, 'r')})),
        tspFrame(TSP_FACREG_REPLY, cat({{0}, text("ok")})),
        tspFrame(TSP_AUTH_FAIL, cat({{1}, text("no")})),
        tspFrame(TSP_FAB_OPER_REPLY, cat({le32(1), le16(3), text("abc")})),
        tspFrame(TSP_FAC_SIP_TEST_REPLY, cat({le32(1), le16(3), text("abc")})),
        tspFrame(TSP_TEST_OPER_REPLY, cat({le32(1), text("OK")})),
        tspFrame(TSP_READ_FILE3, Bytes(20, 1)),
    };
    const uint16_t types[] = {TSP_LOAD_FILE,
                              TSP_SAVE_FILE,
                              TSP_READ_FILE3,
                              TSP_WRITE_FILE3,
                              TSP_TEST_OPER_REPLY,
                              TSP_HANDSHAKE,
                              TSP_LOGIN_REPLY,
                              TSP_AUTH_FAIL,
                              TSP_UMP_DATA,
                              TSP_AP_INFO,
                              TSP_FACREG_REPLY,
                              TSP_FAB_OPER_REPLY,
                              TSP_FAC_SIP_TEST_REPLY,
                              0,
                              0xFFFF};
    // Each state gets 400 rounds. Key and token are restored every round, and in UCS_AUTH_FAIL the
    // key length is 0, as after a real refusal.
    const int32_t states[] = {UCS_INIT, UCS_LOGGED_IN, UCS_IDENTING, UCS_AS_OLD_DEV, UCS_AS_NEW_DEV, UCS_AUTH_FAIL};
    uint8_t sessionKey[kSessionKeySize];
    std::memcpy(sessionKey, client->keys.sessionKey, sizeof sessionKey);

    testing::internal::CaptureStdout();
    for (int32_t state : states) {
        for (int round = 0; round < 400; ++round) {
            client->status = state;
            client->token = kToken;
            std::memcpy(client->keys.sessionKey, sessionKey, sizeof sessionKey);
            client->keys.sessionKeyLen = state == UCS_AUTH_FAIL ? 0 : 16;

            Bytes datagram;
            switch (below(4)) {
            case 0: {  // a plaintext mutated, then sealed properly
                Bytes plain = plainSeeds[below(plainSeeds.size())];
                for (std::size_t k = below(4); k > 0; --k) plain[below(plain.size())] = byte();
                if (below(3) == 0) plain.resize(below(plain.size() + 1));
                if (below(3) == 0) plain.insert(plain.end(), 1 + below(300), byte());
                // Half the time the UMP CRCs are remade: the payload CRC over the claimed length
                // clamped to what is there, and the header CRC over the first 22 bytes. The
                // mutation then passes the UMP checks.
                if (below(2) == 0 && plain.size() >= kTspUmpPrefixSize + kUmpHeadSize) {
                    uint8_t* ump = &plain[kTspUmpPrefixSize];
                    std::size_t length = readLe16(ump + 14);
                    std::size_t room = plain.size() - kTspUmpPrefixSize - kUmpHeadSize;
                    writeLe16(ump + 16, ap_crc16(ump + kUmpHeadSize, length < room ? length : room));
                    writeLe16(ump + 22, ap_crc16(ump, kUmpHeadSize - 2));
                }
                uint16_t type = below(2) == 0 ? TSP_UMP_DATA : TSP_LOGIN_REPLY;
                // One in eight sealed plaintexts goes under a random frame type.
                datagram = sealedFrame(below(8) == 0 ? types[below(std::size(types))] : type, plain);
                break;
            }
            case 1: {  // a clear frame mutated
                datagram = clearSeeds[below(clearSeeds.size())];
                for (std::size_t k = below(6); k > 0; --k) datagram[below(datagram.size())] = byte();
                // Half the time the frame is cut to the header plus a random part of its payload.
                if (below(2) == 0) datagram.resize(kTspHeadSize + below(datagram.size() - kTspHeadSize + 1));
                break;
            }
            case 2: {  // a random payload under a known type, length field right or wrong
                datagram = tspFrame(types[below(std::size(types))], randomBytes(below(400)));
                if (below(2) == 0) {
                    // Half the time the length field is randomised. Its high byte is usually 0,
                    // which keeps the claim near the real size.
                    datagram[2] = byte();
                    datagram[3] = below(4) == 0 ? byte() : 0;
                }
                break;
            }
            default:  // oversized or plain noise
                // A quarter of noise datagrams are 6000 to 7999 bytes long. A type is planted at
                // offset 4 so some noise reaches a type's handler.
                datagram = randomBytes(below(4) == 0 ? 6000 + below(2000) : below(64));
                if (datagram.size() >= 6) {
                    datagram[4] = static_cast<uint8_t>(types[below(std::size(types))]);
                    datagram[5] = static_cast<uint8_t>(types[below(std::size(types))] >> 8);
                }
                break;
            }
            if (datagram.empty()) continue;
            // Half of all datagrams get both outer CRCs remade, the payload CRC over the claimed
            // length clamped to the data.
            if (below(2) == 0 && datagram.size() >= kTspHeadSize) {
                std::size_t length = readLe16(&datagram[2]);
                if (length > datagram.size() - kTspHeadSize) length = datagram.size() - kTspHeadSize;
                writeLe16(&datagram[6], ap_crc16(&datagram[kTspHeadSize], length));
                writeLe16(&datagram[10], ap_crc16(datagram.data(), kTspHeadSize - 2));
            }
            // Each round every answer kind waits at sequence 1, plus a property read at 1001,
            // matching the seeds, so mutated answers get past the pending checks.
            forgetPendingRequests(client);
            for (AwaitedAnswer answer : {AwaitedAnswer::TestOper, AwaitedAnswer::FabOper, AwaitedAnswer::FacSipTest}) {
                notePendingRequest(client, answer, 1);
            }
            notePendingRequest(client, AwaitedAnswer::Property, 1);
            notePendingRequest(client, AwaitedAnswer::Property, 1001);
            events.clear();
            deliver(datagram);
            for (const Event& e : events) {
                if (e.hook == "fab" || e.hook == "test" || e.hook == "facsip") {
                    EXPECT_TRUE(e.textInsideDatagram) << e.hook;
                }
            }
        }
    }
    // The captured output is thrown away.
    testing::internal::GetCapturedStdout();
    // The session still works afterwards.
    client->status = UCS_LOGGED_IN;
    client->loggedIn = 1;
    client->token = kToken;
    std::memcpy(client->keys.sessionKey, sessionKey, sizeof sessionKey);
    client->keys.sessionKeyLen = 16;
    // Drains everything the client sent during the rounds before the last check.
    while (!quiet()) {
    }
    quietly([&] { pollUmpClient(client); });
    // The next poll sends a serial read: 4 token + 2 length + 29 packet = 35 bytes of plaintext.
    EXPECT_EQ(decrypt(frame().payload).size(), 35u);
}

// Test replies carry the sequence and then the text, with no length field.
Bytes testReply(uint32_t sequence, const std::string& answer) {
    return tspFrame(TSP_TEST_OPER_REPLY, cat({le32(sequence), text(answer)}));
}

// Fab and fac sip replies carry a 16-bit length between the sequence and the text.
Bytes textReply(uint16_t type, uint32_t sequence, const std::string& answer) {
    return tspFrame(type, cat({le32(sequence), le16(static_cast<uint16_t>(answer.size())), text(answer)}));
}

// A copy of `bytes` with the byte at `at` changed.
Bytes spoiled(Bytes bytes, std::size_t at) {
    // XOR with 0x5A always changes the byte.
    bytes[at] ^= 0x5A;
    return bytes;
}

// A copy of `bytes` with the byte at `at`, a field of a header that ends in
// its CRC at `crcAt`, changed and the header CRC made to match.
Bytes spoiledUnderItsHeaderCrc(Bytes bytes, std::size_t at, std::size_t crcAt) {
    bytes[at] ^= 0x5A;
    // The header CRC is recomputed over every byte before crcAt, so only the payload check can
    // catch the change.
    writeLe16(&bytes[crcAt], ap_crc16(bytes.data(), crcAt));
    return bytes;
}

// A UMP packet whose payload length field claims one byte more than it
// carries, under a header CRC that matches.
Bytes overlongUmpPacket(uint16_t command, uint32_t sequence, const Bytes& payload) {
    Bytes ump = umpPacket(command, sequence, payload);
    // Claims one payload byte more than is there. The header CRC over the first 22 bytes is
    // remade, so only the length check catches it.
    writeLe16(&ump[14], static_cast<uint16_t>(payload.size() + 1));
    writeLe16(&ump[22], ap_crc16(ump.data(), 22));
    return ump;
}

TEST_F(UmpClientTest, FramesFailingTheirChecksAreDroppedWithOneLine) {
    identify("SN1");
    const uint32_t kTestSeq = 2001;
    const uint32_t kPropSeq = 2002;
    const Bytes answer = testReply(kTestSeq, "VALUE:-40");
    // A page-3 reply with tag 28 and the two-byte text "id".
    const Bytes prop = umpPacket(UMP_PROP_REPLY, kPropSeq, {3, 28, 2, 'i', 'd'});
    Bytes cut = answer;
    // The length field claims the whole datagram size. The header CRC is remade, and such a frame
    // is dropped without a log line.
    writeLe16(&cut[2], static_cast<uint16_t>(cut.size()));  // length past the datagram
    writeLe16(&cut[10], ap_crc16(cut.data(), 10));
    struct Case {
        const char* name;
        Bytes datagram;
        const char* hook;  // nullptr: dropped
        const char* lines;
    } cases[] = {
        {"intact clear frame", answer, "test", ""},
        {"clear frame with a bad header CRC", spoiled(answer, 10), nullptr,
         "  ERR: frame from 127.0.0.1 dropped: bad header CRC\n"},
        {"clear frame with a spoiled header field", spoiled(answer, 4), nullptr,
         "  ERR: frame from 127.0.0.1 dropped: bad header CRC\n"},
        {"clear frame with a bad payload CRC", spoiledUnderItsHeaderCrc(answer, 6, 10), nullptr,
         "  ERR: frame from 127.0.0.1 dropped: bad payload CRC\n"},
        {"clear frame with a spoiled payload", spoiled(answer, answer.size() - 1), nullptr,
         "  ERR: frame from 127.0.0.1 dropped: bad payload CRC\n"},
        {"frame shorter than its length field", cut, nullptr, ""},
        {"intact ump packet", dataFrame(kToken, prop), "packet", ""},
        {"ump packet with a bad header CRC", dataFrame(kToken, spoiled(prop, 22)), nullptr,
         "  ERR: ump packet from 127.0.0.1 dropped: bad header CRC\n"},
        {"ump packet with a spoiled sequence", dataFrame(kToken, spoiled(prop, 18)), nullptr,
         "  ERR: ump packet from 127.0.0.1 dropped: bad header CRC\n"},
        {"ump packet with a bad payload CRC", dataFrame(kToken, spoiledUnderItsHeaderCrc(prop, 16, 22)), nullptr,
         "  ERR: ump packet from 127.0.0.1 dropped: bad payload CRC\n"},
        {"ump packet with a spoiled payload", dataFrame(kToken, spoiled(prop, prop.size() - 1)), nullptr,
         "  ERR: ump packet from 127.0.0.1 dropped: bad payload CRC\n"},
        {"ump payload past the packet", dataFrame(kToken, overlongUmpPacket(UMP_PROP_REPLY, kPropSeq, {3, 28})),
         nullptr, "  ERR: ump packet from 127.0.0.1 dropped: payload past its end\n"},
        {"ump packet shorter than its header", dataFrame(kToken, cat({{'S'}, Bytes(9, 0)})), nullptr,
         "  ERR: ump packet from 127.0.0.1 dropped: too short\n"},
    };
    // In the frame, offset 4 is the type, 6 the payload CRC and 10 the header CRC. In the UMP
    // packet, 16 is the payload CRC, 18 the sequence and 22 the header CRC. A change under a
    // header CRC reports a header error, and a changed payload or payload CRC reports a payload
    // error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Only the test answer at 2001 and the property answer at 2002 wait, so the intact frames
        // reach their hooks.
        forgetPendingRequests(client);
        notePendingRequest(client, AwaitedAnswer::TestOper, kTestSeq);
        notePendingRequest(client, AwaitedAnswer::Property, kPropSeq);
        EXPECT_EQ(deliverAndRead(c.datagram), c.lines);
        expectOnlyHook(c.hook);
    }
}

// Spoiled frames are dropped before they can touch the session.
TEST_F(UmpClientTest, SpoiledSessionFramesChangeNothing) {
    identify("SN1");
    Bytes apInfo = tspFrame(TSP_AP_INFO, field("", 160));
    Bytes authFail = tspFrame(TSP_AUTH_FAIL, cat({{9}, text("no")}));
    // Byte 6 is the payload CRC, byte 10 the header CRC and byte 12 the first payload byte. Each
    // frame is dropped before it can change status or key.
    for (const Bytes& datagram : {spoiled(apInfo, 6), spoiled(apInfo, 10), spoiled(authFail, 12)}) {
        quietly([&] { deliver(datagram); });
        EXPECT_EQ(client->status, UCS_AS_OLD_DEV);
        EXPECT_EQ(client->keys.sessionKeyLen, 16);
    }
}

TEST_F(UmpClientTest, AnswersGoOnOnlyAsAnswersToWaitingRequests) {
    identify("SN1");
    struct Pending {
        AwaitedAnswer answer;
        uint32_t sequence;
    };
    struct Case {
        const char* name;
        std::vector<Pending> pending;
        Bytes datagram;
        const char* hook;  // nullptr: dropped
        const char* lines;
    } cases[] = {
        {"test answer to its request", {{AwaitedAnswer::TestOper, 2001}}, testReply(2001, "OK"), "test", ""},
        {"test answer nobody asked for", {}, testReply(2001, "OK"), nullptr,
         "  ERR: test answer from 127.0.0.1 with sequence 2001 matches no request, dropped\n"},
        {"test answer numbered as another request", {{AwaitedAnswer::TestOper, 2001}}, testReply(2002, "OK"),
         nullptr, "  ERR: test answer from 127.0.0.1 with sequence 2002 matches no request, dropped\n"},
        {"test answer numbered as a fab operation", {{AwaitedAnswer::FabOper, 2001}}, testReply(2001, "OK"), nullptr,
         "  ERR: test answer from 127.0.0.1 with sequence 2001 matches no request, dropped\n"},
        {"fab answer to its request", {{AwaitedAnswer::FabOper, 2003}},
         textReply(TSP_FAB_OPER_REPLY, 2003, "{\"type\":\"clear\"}"), "fab", ""},
        {"fab report numbered by the device while no fab operation waits", {},
         textReply(TSP_FAB_OPER_REPLY, 77, "{\"type\":\"button\",\"key\":1}"), "fab", ""},
        {"fab answer numbered as another fab operation", {{AwaitedAnswer::FabOper, 2003}},
         textReply(TSP_FAB_OPER_REPLY, 2002, "{}"), nullptr,
         "  ERR: fab answer from 127.0.0.1 with sequence 2002 matches no request, dropped\n"},
        {"button report while no fab operation waits", {{AwaitedAnswer::TestOper, 0}},
         textReply(TSP_FAB_OPER_REPLY, 0, "{\"type\":\"button\",\"key\":1}"), "fab", ""},
        {"button report while a fab operation waits", {{AwaitedAnswer::FabOper, 2003}},
         textReply(TSP_FAB_OPER_REPLY, 0, "{\"type\":\"button\",\"key\":1}"), nullptr,
         "  ERR: fab answer from 127.0.0.1 with sequence 0 matches no request, dropped\n"},
        {"fac sip answer to its request", {{AwaitedAnswer::FacSipTest, 2004}},
         textReply(TSP_FAC_SIP_TEST_REPLY, 2004, "OK 7"), "facsip", ""},
        {"fac sip answer nobody asked for", {{AwaitedAnswer::TestOper, 2004}},
         textReply(TSP_FAC_SIP_TEST_REPLY, 2004, "OK ****5acd"), nullptr,
         "  ERR: fac sip answer from 127.0.0.1 with sequence 2004 matches no request, dropped\n"},
        {"fac sip answer numbered 0", {}, textReply(TSP_FAC_SIP_TEST_REPLY, 0, "OK"), nullptr,
         "  ERR: fac sip answer from 127.0.0.1 with sequence 0 matches no request, dropped\n"},
        {"property answer to its request", {{AwaitedAnswer::Property, 2005}},
         dataFrame(kToken, umpPacket(UMP_PROP_REPLY, 2005, {1, 5, 1, 'B'})), "packet", ""},
        {"property answer nobody asked for", {{AwaitedAnswer::TestOper, 2005}},
         dataFrame(kToken, umpPacket(UMP_PROP_REPLY, 2005, {1, 5, 1, 'B'})), nullptr,
         "  ERR: property answer from 127.0.0.1 with sequence 2005 matches no request, dropped\n"},
        {"upgrade progress comes unasked", {}, dataFrame(kToken, umpPacket(UMP_UPGRADE_STATUS, 0, {1, 2, 3})),
         "packet", ""},
        {"mesh report comes unasked", {}, dataFrame(kToken, umpPacket(0x1111, 17, Bytes(41, 0))), "packet", ""},
    };
    // Test and property answers pass only when their kind waits at that sequence, and so do fac
    // sip answers, even at 0. A fab frame passes unasked while no fab operation waits, whatever
    // its sequence. Once one waits, only its sequence passes. The upgrade status and the 0x1111
    // packet pass unasked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        forgetPendingRequests(client);
        for (const Pending& p : c.pending) notePendingRequest(client, p.answer, p.sequence);
        EXPECT_EQ(deliverAndRead(c.datagram), c.lines);
        expectOnlyHook(c.hook);
    }
}

TEST_F(UmpClientTest, EachRequestOfARunGetsItsOwnAnswerOnce) {
    identify("SN1");
    // The three requests take first, first + 1 and first + 2.
    uint32_t first = client->seq;
    quietly([&] {
        requestClientTestOper(client, "test_run_rssi freq=5180");
        requestClientTestOper(client, "test_get_rssi");
        requestClientGetProp(client, 28);
    });
    // Out of order, and each answer once only.
    const Bytes prop = dataFrame(kToken, umpPacket(UMP_PROP_REPLY, first + 2, {3, 28, 1, 'c'}));
    for (const Bytes& datagram : {testReply(first + 1, "VALUE:1"), prop, testReply(first, "OK"),
                                  testReply(first, "OK"), testReply(first + 1, "VALUE:1"), prop}) {
        quietly([&] { deliver(datagram); });
    }
    // Each answer fires once, in delivery order, and repeats are dropped.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "VALUE:1");
    EXPECT_EQ(events[1].hook, "packet");
    EXPECT_EQ(events[2].text, "OK");
}

TEST_F(UmpClientTest, BothSerialReadsOfTheLoginPollAreAnswered) {
    login();
    quietly([&] { pollUmpClient(client); });
    received();
    received();
    std::strcpy(g_boardsn, "stale");
    quietly([&] {
        // Both reads of one poll wait at once, so answering the board read leaves the device read
        // still accepted.
        deliver(propReply(1, tlv(5, "BSN-1"), kToken, kFirstClientSeq));
        deliver(propReply(1, tlv(1, "DSN-1"), kToken, kFirstClientSeq + 1));
    });
    EXPECT_STREQ(g_boardsn, "BSN-1");
    EXPECT_STREQ(g_devicesn, "DSN-1");
    EXPECT_EQ(client->status, UCS_AS_OLD_DEV);
}

TEST_F(UmpClientTest, StaleSerialReplyDoesNotIdentifyTheDevice) {
    login();
    quietly([&] { pollUmpClient(client); });
    received();
    received();
    // One below the first sequence matches no waiting read, and the log shows it as 999.
    std::string out = deliverAndRead(propReply(1, tlv(1, "OLD-SN"), kToken, kFirstClientSeq - 1));
    EXPECT_NE(out.find("property answer from 127.0.0.1 with sequence 999 matches no request"), std::string::npos)
        << out;
    EXPECT_EQ(client->status, UCS_IDENTING);
}

// A task that gave up on its answer leaves nothing for the next task: the
// late answer, a secret here, is dropped and not shown.
TEST_F(UmpClientTest, LateAnswerOfAnEarlierTaskIsDroppedUnshown) {
    identify("SN1");
    Runner runner{};
    const uint8_t readSecret[4] = {14, 0, 0, 0};
    const uint8_t readModel[4] = {10, 0, 0, 0};
    initRunnerSession(&runner, "S1", client, "fac_sip_test");
    // Sequences are read before each request, since each request takes the client's next one.
    uint32_t secretSeq = client->seq;
    quietly([&] { requestClientFacSipTest(client, 6, readSecret, sizeof readSecret); });
    initRunnerSession(&runner, "S2", client, "fac_sip_test");
    uint32_t modelSeq = client->seq;
    quietly([&] { requestClientFacSipTest(client, 6, readModel, sizeof readModel); });

    // Once the second session's request is out, the first's answer is dropped. No event fires, and
    // the log names the source without the answer text.
    std::string out = deliverAndRead(textReply(TSP_FAC_SIP_TEST_REPLY, secretSeq, "OK ****5acd"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(out.find("5acd"), std::string::npos) << out;
    EXPECT_NE(out.find("  ERR: fac sip answer from 127.0.0.1"), std::string::npos) << out;

    quietly([&] { deliver(textReply(TSP_FAC_SIP_TEST_REPLY, modelSeq, "OK VR-MSN-3")); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "OK VR-MSN-3");
    closeRunnerLog(&runner);
}

TEST_F(UmpClientTest, RequestsThatAwaitNoAnswerLeaveNothingPending) {
    identify("SN1");
    // Cleared first, so only the three requests below could leave anything waiting.
    forgetPendingRequests(client);
    quietly([&] {
        requestClientReboot(client);
        requestClientUpgrade(client, 3, "0123456789abcdef0123456789abcdef", "http://127.0.0.1/app.bin");
        requestClientLoadFile(client, "rssi");
    });
    for (AwaitedAnswer answer : {AwaitedAnswer::TestOper, AwaitedAnswer::FabOper, AwaitedAnswer::FacSipTest,
                                 AwaitedAnswer::Property}) {
        EXPECT_FALSE(hasPendingRequest(client, answer));
    }
}


// --- sessions that heal themselves, all counted in polls ---

class SessionRecoveryTest : public UmpClientTest {
protected:
    void polls(int count) {
        // Each poll is one tick, and its output is thrown away.
        for (int i = 0; i < count; ++i) quietly([&] { pollUmpClient(client); });
    }

    Bytes offeredDer() {
        Frame offer = frame();
        EXPECT_EQ(offer.type, TSP_HANDSHAKE);
        // Returns the offered DER from payload offset 8, or empty for a short offer.
        if (offer.payload.size() < 8) return {};
        return Bytes(offer.payload.begin() + 8, offer.payload.end());
    }

    // Answers an offer as the device would and logs in.
    void acceptOffer(const Bytes& der) {
        // Takes an offer all the way to a ready session: key, handshake reply, login, the serial
        // reads and a device serial of SN2.
        ASSERT_EQ(deriveSessionKey(deviceKeys.get(), der.data(), der.size()), 0);
        quietly([&] { deliver(handshakeReply(1, deviceDer())); });
        ASSERT_EQ(frame().type, TSP_LOGIN);
        quietly([&] { deliver(sealedFrame(TSP_LOGIN_REPLY, cat({{0}, le32(kToken)}))); });
        polls(1);
        received();
        received();
        quietly([&] { deliver(propReply(1, tlv(1, "SN2"))); });
    }

    template <typename F>
    static bool quietlyReturn(F&& f) {
        // Runs f with stdout captured and thrown away, and returns f's result.
        bool result = false;
        quietly([&] { result = f(); });
        return result;
    }

    Bytes currentDer() const {
        return Bytes(client->keys.publicKeyDer, client->keys.publicKeyDer + client->keys.publicKeyDerLen);
    }
};

TEST_F(SessionRecoveryTest, LostStepIsRetriedWithANewHandshake) {
    struct Case {
        const char* name;
        int steps;  // how far the session got: 0 offer out, 1 login out, 2 serial reads out
        const char* line;
    } cases[] = {
        {"handshake reply lost", 0, "  ERR: no handshake reply from 127.0.0.1, new handshake in 0 ms (attempt 1)\n"},
        {"login reply lost", 1, "  ERR: no login reply from 127.0.0.1, new handshake in 0 ms (attempt 1)\n"},
        {"serial reply lost", 2, "  ERR: no identification reply from 127.0.0.1, new handshake in 0 ms (attempt 1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reconnectClient(client);
        if (c.steps == 0) {
            polls(1);
            received();
        } else if (c.steps == 1) {
            handshake();
        } else {
            login();
            polls(1);
            received();
            received();
        }
        // The DER of the lost attempt, kept to show that the retry offers a new one.
        Bytes firstDer = currentDer();
        // One poll short of the time-out, nothing is sent and the step still waits. The next poll
        // logs the loss, drops the key and ends the session, and the poll after that sends a fresh
        // offer.
        polls(kSessionStepTimeoutTicks - 1);
        EXPECT_TRUE(quiet());
        EXPECT_EQ(client->status, UCS_IDENTING);
        std::string out = console([&] { pollUmpClient(client); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(client->keys.sessionKeyLen, 0);
        EXPECT_FALSE(hasClientSession(client));
        polls(1);
        Bytes der = offeredDer();
        EXPECT_NE(der, firstDer);
        acceptOffer(der);
        EXPECT_TRUE(isClientReady(client));
        // A completed session clears the failed-attempt count.
        EXPECT_EQ(client->failedAttempts, 0);
    }
}

TEST_F(SessionRecoveryTest, SilentDeviceGetsHandshakesFurtherApartAndIsPickedUpLater) {
    // Ticks between offers: the step time-out, then one more second per
    // failed attempt, up to three.
    const int expectedGaps[] = {201, 301, 401, 501, 501, 501};
    std::vector<int> offers;
    // Polls until seven offers are seen, giving six gaps. MSG_PEEK spots a waiting datagram
    // without taking it, and offeredDer then takes it. 201 is the time-out plus the poll that
    // sends the next offer, and later gaps add 100 ticks each up to 501.
    for (int tick = 0; offers.size() < std::size(expectedGaps) + 1; ++tick) {
        ASSERT_LT(tick, 5000);
        polls(1);
        uint8_t byte;
        if (recv(device.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            offeredDer();
            offers.push_back(tick);
        }
    }
    for (std::size_t i = 0; i < std::size(expectedGaps); ++i) {
        EXPECT_EQ(offers[i + 1] - offers[i], expectedGaps[i]) << "gap " << i;
    }
    // The device comes back and answers the next offer.
    uint8_t byte;
    // Waits for the next offer, which comes within 600 ticks because no gap exceeds 501.
    for (int tick = 0; recv(device.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0; ++tick) {
        ASSERT_LT(tick, 600);
        polls(1);
    }
    acceptOffer(offeredDer());
    EXPECT_TRUE(isClientReady(client));
}

TEST_F(SessionRecoveryTest, UnansweredPropertyRequestOfAReadySessionStartsANewHandshake) {
    identify("SN1");
    ASSERT_TRUE(quietlyReturn([&] { return requestClientGetProp(client, 28); }));
    received();
    // One poll short of kPropertyAnswerTimeoutTicks the session is still ready. The next poll
    // gives up on the read and starts a new handshake with no delay.
    polls(static_cast<int>(kPropertyAnswerTimeoutTicks) - 1);
    EXPECT_TRUE(isClientReady(client));
    std::string out = console([&] { pollUmpClient(client); });
    EXPECT_EQ(out, "  ERR: property request unanswered from 127.0.0.1, new handshake in 0 ms (attempt 1)\n");
    EXPECT_FALSE(isClientReady(client));
    polls(1);
    acceptOffer(offeredDer());
    EXPECT_TRUE(isClientReady(client));
}

TEST_F(SessionRecoveryTest, AnsweredPropertyRequestsKeepTheSession) {
    identify("SN1");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(quietlyReturn([&] { return requestClientGetProp(client, 28); }));
        received();
        polls(static_cast<int>(kPropertyAnswerTimeoutTicks) - 1);
        // Each answer arrives one poll before the deadline. After that, with nothing waiting,
        // twice the time-out passes with no restart and no datagram.
        quietly([&] { deliver(propReply(3, tlv(28, "cpu"))); });
    }
    polls(static_cast<int>(kPropertyAnswerTimeoutTicks) * 2);
    EXPECT_TRUE(isClientReady(client));
    EXPECT_TRUE(quiet());
}

TEST_F(SessionRecoveryTest, RefusedSessionIsTriedAgainABoundedNumberOfTimes) {
    Bytes refusal = tspFrame(TSP_AUTH_FAIL, cat({{9}, text("bad key"), {0}}));
    login();
    // Each of the first kAuthFailureRetries refusals sets a handshake kAuthFailureBackoffTicks
    // away, logged as 3000 ms and counted out of 4. The offer comes on the last of those polls and
    // is taken.
    for (int refusals = 1; refusals <= kAuthFailureRetries; ++refusals) {
        SCOPED_TRACE(refusals);
        std::string out = deliverAndRead(refusal);
        EXPECT_NE(out.find("  DBG: new handshake with 127.0.0.1 in 3000 ms (refusal " + std::to_string(refusals) +
                           " of 4)"),
                  std::string::npos)
            << out;
        EXPECT_EQ(client->status, UCS_AUTH_FAIL);
        polls(kAuthFailureBackoffTicks - 1);
        EXPECT_TRUE(quiet());
        polls(1);
        offeredDer();
    }
    // The next refusal ends the retries. Ten back-offs pass in silence, and the status stays
    // UCS_AUTH_FAIL.
    std::string out = deliverAndRead(refusal);
    EXPECT_NE(out.find("  ERR: 127.0.0.1 refused the session 4 times, no more handshakes"), std::string::npos) << out;
    polls(kAuthFailureBackoffTicks * 10);
    EXPECT_TRUE(quiet());
    EXPECT_EQ(client->status, UCS_AUTH_FAIL);
}

TEST_F(SessionRecoveryTest, SessionAcceptedAfterARefusalCountsRefusalsAfresh) {
    Bytes refusal = tspFrame(TSP_AUTH_FAIL, cat({{9}, text("busy"), {0}}));
    login();
    quietly([&] { deliver(refusal); });
    polls(kAuthFailureBackoffTicks);
    acceptOffer(offeredDer());
    EXPECT_TRUE(isClientReady(client));
    // A session that gets through after a refusal starts its refusal count again from 0.
    EXPECT_EQ(client->authFailures, 0);
}

TEST_F(SessionRecoveryTest, RestartedSessionWaitsThenHandshakes) {
    identify("SN1");
    // Drops the session and waits 50 polls, so the offer goes out on the 51st.
    restartClientSession(client, 50);
    EXPECT_FALSE(isClientReady(client));
    EXPECT_FALSE(hasClientSession(client));
    polls(50);
    EXPECT_TRUE(quiet());
    polls(1);
    acceptOffer(offeredDer());
    EXPECT_TRUE(isClientReady(client));
}

TEST_F(SessionRecoveryTest, HandshakeReplyOfALoggedInSessionKeepsItsKey) {
    identify("SN1");
    uint8_t key[kSessionKeySize];
    std::memcpy(key, client->keys.sessionKey, sizeof key);
    UmpSessionKeys other{};
    ASSERT_GT(initX509(&other), 0);
    Bytes otherDer(other.publicKeyDer, other.publicKeyDer + other.publicKeyDerLen);
    // A handshake reply with another key while identified is dropped. The key and readiness stay
    // as they were, and nothing is sent.
    std::string out = deliverAndRead(handshakeReply(1, otherDer));
    freeSessionKeys(&other);
    EXPECT_EQ(out, "  ERR: handshake reply from 127.0.0.1 while no handshake waits, dropped\n");
    EXPECT_EQ(0, std::memcmp(key, client->keys.sessionKey, sizeof key));
    EXPECT_TRUE(isClientReady(client));
    EXPECT_TRUE(quiet());
}

}  // namespace
