/*
 * Exercises the UMP manager's client table, its target selection and its datagram routing, using
 * real loopback UDP sockets. Each test starts from a manager whose socket the fixture binds to an
 * ephemeral loopback port. Fake device sockets send datagrams to that port, and each deliver call
 * runs processUmpPacket once to handle one of them. Console output is captured around each manager
 * call and compared word for word. Answers to test operations reach the test through the onTest
 * hook, which appends them to the fixture, and TearDown releases the session keys that adding an
 * entry creates.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/PendingRequests.h"
#include "device/UmpManager.h"
#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Converts dotted IPv4 text to the network-order value the manager keeps in UmpClient::ip. A parse
// failure is reported as a test failure naming the text, and the zero-initialised address is
// returned.
uint32_t address(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// A test-operation answer as a device sends it.
Bytes testReply(uint32_t sequence, const std::string& text) {
    // The payload is the little-endian sequence followed by the text with no terminator. For
    // sequence 5 and "OK" it is 05 00 00 00 then 'O' 'K', six bytes.
    Bytes payload = {static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8),
                     static_cast<uint8_t>(sequence >> 16), static_cast<uint8_t>(sequence >> 24)};
    payload.insert(payload.end(), text.begin(), text.end());
    // Fields are written into a zeroed kTspHeadSize buffer, which leaves bytes 8 and 9 zero. The
    // header CRC over the first ten bytes must be written last, because it covers the magic,
    // length, type and payload CRC written before it.
    Bytes f(kTspHeadSize);
    writeLe16(&f[0], kTspMagic);
    writeLe16(&f[2], static_cast<uint16_t>(payload.size()));
    writeLe16(&f[4], TSP_TEST_OPER_REPLY);
    writeLe16(&f[6], ap_crc16(payload.data(), payload.size()));
    writeLe16(&f[10], ap_crc16(f.data(), 10));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// One call of the test-operation hook, with the response copied into a string so it outlives the
// pointer the manager passed.
struct Answer {
    void* owner;
    uint32_t sequence;
    std::string text;
};

class UmpManagerTest : public ::testing::Test {
protected:
    // Every hook except the test-operation one is null, and this fixture is the owner pointer
    // handed back to onTest.
    void SetUp() override {
        manager = std::make_unique<UmpManager>();
        initUmpManager(manager.get(), "user", this, nullptr, nullptr, onTest, nullptr, nullptr);
        ASSERT_TRUE(manager->sock.valid());
        // Port 0 lets the kernel pick a free port; getsockname reads it back into engineAddr,
        // which every deliver then sends to.
        sockaddr_in engine = at("127.0.0.1", 0);
        ASSERT_EQ(bind(manager->sock.get(), reinterpret_cast<sockaddr*>(&engine), sizeof engine), 0);
        socklen_t len = sizeof engineAddr;
        ASSERT_EQ(getsockname(manager->sock.get(), reinterpret_cast<sockaddr*>(&engineAddr), &len), 0);
        // A one-second receive timeout keeps a processUmpPacket pass from blocking the test
        // indefinitely when no datagram is waiting.
        timeval tv{1, 0};
        setsockopt(manager->sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void TearDown() override {
        // Walks every slot of the table, used or not, releasing the session keys that addUmpClient
        // creates.
        for (UmpClient& c : manager->clients) freeSessionKeys(&c.keys);
    }

    static sockaddr_in at(const char* dotted, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = address(dotted);
        return a;
    }

    // A socket that sends as a device from the given loopback address.
    static UniqueFd deviceSocket(const char* dotted) {
        // Port 0 gives an ephemeral source port, so a device socket never uses the 5656 port the
        // manager records as the peer. Any 127.x.x.x address is local on loopback, which lets one
        // host send as several devices.
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = at(dotted, 0);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    // The datagram is sent before the pass runs, so it is already queued when the manager reads.
    // Exactly one processUmpPacket pass handles it, and the text that pass printed is returned.
    std::string deliver(const UniqueFd& from, const Bytes& datagram) {
        EXPECT_EQ(sendto(from.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&engineAddr),
                         sizeof engineAddr),
                  static_cast<ssize_t>(datagram.size()));
        testing::internal::CaptureStdout();
        processUmpPacket(manager.get());
        return testing::internal::GetCapturedStdout();
    }

    // Returns what addUmpClient printed; expected is 1 for an accepted address and 0 when the
    // table refuses it.
    std::string add(const char* dotted, int expected = 1) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(addUmpClient(manager.get(), address(dotted), UCS_INIT), expected) << dotted;
        return testing::internal::GetCapturedStdout();
    }

    // The test operations the device at `dotted` is to answer.
    void awaitTestAnswers(const char* dotted, std::initializer_list<uint32_t> sequences) {
        // The address must already be in the table. Each listed sequence is noted on that client
        // as an awaited TestOper answer.
        UmpClient* client = lookupUmpClient(manager.get(), address(dotted));
        ASSERT_NE(client, nullptr);
        for (uint32_t sequence : sequences) notePendingRequest(client, AwaitedAnswer::TestOper, sequence);
    }

    // Static so it can serve as a plain function pointer. Converting response to std::string keeps
    // the text only up to its first NUL.
    static int onTest(void* owner, uint32_t sequence, const char* response) {
        static_cast<UmpManagerTest*>(owner)->answers.push_back({owner, sequence, response});
        return 0;
    }

    std::unique_ptr<UmpManager> manager;
    sockaddr_in engineAddr{};
    std::vector<Answer> answers;
};

// A repeated add returns 1 without printing and without resetting the entry. The status set by the
// test survives, and count stays at one.
TEST_F(UmpManagerTest, AddingAKnownAddressKeepsItsEntry) {
    EXPECT_EQ(add("127.0.0.9"), "MDNS Debug: addUmpClient: IP=127.0.0.9\n");
    UmpClient* first = lookupUmpClient(manager.get(), address("127.0.0.9"));
    ASSERT_NE(first, nullptr);
    first->status = UCS_AS_OLD_DEV;
    EXPECT_EQ(add("127.0.0.9"), "");
    EXPECT_EQ(manager->count, 1);
    EXPECT_EQ(lookupUmpClient(manager.get(), address("127.0.0.9")), first);
    EXPECT_EQ(first->status, UCS_AS_OLD_DEV);
}

// Fills all kUmpClientCapacity slots, then checks that a new address is refused with 0 and no
// output. Every stored entry must hold its own address, a back pointer, UCS_INIT, kFirstClientSeq
// and peer port 5656 in network order.
TEST_F(UmpManagerTest, TableHoldsEightDevices) {
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                               "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.1.2.3"};
    for (const char* a : addresses) add(a);
    EXPECT_EQ(manager->count, kUmpClientCapacity);
    EXPECT_EQ(add("127.0.0.99", 0), "");
    EXPECT_EQ(manager->count, kUmpClientCapacity);
    EXPECT_FALSE(hasUmpClient(manager.get(), address("127.0.0.99")));
    for (const char* a : addresses) {
        UmpClient* c = lookupUmpClient(manager.get(), address(a));
        ASSERT_NE(c, nullptr) << a;
        EXPECT_EQ(c->ip, address(a));
        EXPECT_EQ(c->manager, manager.get());
        EXPECT_EQ(c->status, UCS_INIT);
        EXPECT_EQ(c->seq, kFirstClientSeq);
        EXPECT_EQ(c->peer.sin_port, htons(5656));
        EXPECT_EQ(c->peer.sin_addr.s_addr, address(a));
    }
    // A known address is still accepted when the table is full.
    EXPECT_EQ(add("127.0.0.4"), "");
}

// After clearUmpClients the next add takes slot 0 again and resets status, sequence and token.
// Fresh session keys are created, so the public key length is positive.
TEST_F(UmpManagerTest, ClearedEntriesAreReinitialisedOnReuse) {
    add("127.0.0.1");
    manager->clients[0].status = UCS_AS_NEW_DEV;
    manager->clients[0].seq = 1234;
    manager->clients[0].token = 77;
    clearUmpClients(manager.get());
    EXPECT_FALSE(hasUmpClient(manager.get(), address("127.0.0.1")));
    add("127.0.0.2");
    const UmpClient& c = manager->clients[0];
    EXPECT_EQ(c.ip, address("127.0.0.2"));
    EXPECT_EQ(c.status, UCS_INIT);
    EXPECT_EQ(c.seq, kFirstClientSeq);
    EXPECT_EQ(c.token, 0u);
    EXPECT_GT(c.keys.publicKeyDerLen, 0);
}

// With one ready device locked as target, addUmpTarget replaces the whole table with the new
// address, drops the lock and points target at slot 0.
TEST_F(UmpManagerTest, AddTargetLeavesOneEntryWithItsHandshakeSent) {
    add("127.0.0.1");
    add("127.0.0.2");
    add("127.0.0.3");
    manager->clients[0].status = UCS_AS_OLD_DEV;
    // Locks on clients[0], the only entry in UCS_AS_OLD_DEV; the list written into the temporary
    // buffer is discarded.
    checkUmpTarget(manager.get(), std::vector<char>(kUmpTargetListSize).data());
    ASSERT_EQ(manager->targetLocked, 1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(addUmpTarget(manager.get(), address("127.0.0.44")), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(manager->count, 1);
    EXPECT_EQ(manager->targetLocked, 0);
    EXPECT_EQ(manager->target, &manager->clients[0]);
    EXPECT_EQ(manager->clients[0].ip, address("127.0.0.44"));
    // The handshake went out before the call returned: only its sending
    // moves a fresh entry to UCS_IDENTING.
    EXPECT_EQ(manager->clients[0].status, UCS_IDENTING);
    EXPECT_EQ(out, "MDNS Debug: addUmpClient: IP=127.0.0.44\n  DBG: logging to the device ...\nsend login request\n");
}

// UCS_AS_NEW_DEV and UCS_AS_OLD_DEV count as ready; UCS_INIT and UCS_IDENTING do not. Once locked,
// the call returns 1 without scanning and empties the list.
TEST_F(UmpManagerTest, CheckTargetLocksOnASingleReadyDevice) {
    add("127.0.0.1");
    add("127.0.0.2");
    add("127.0.0.3");
    // Prefilled with 'x' to show that the list is rewritten, and emptied when nothing is ready.
    std::vector<char> list(kUmpTargetListSize, 'x');

    EXPECT_EQ(checkUmpTarget(manager.get(), list.data()), 0);
    EXPECT_STREQ(list.data(), "");
    EXPECT_EQ(manager->target, nullptr);
    EXPECT_EQ(manager->targetLocked, 0);

    manager->clients[1].status = UCS_AS_NEW_DEV;
    manager->clients[2].status = UCS_IDENTING;
    EXPECT_EQ(checkUmpTarget(manager.get(), list.data()), 1);
    EXPECT_STREQ(list.data(), "127.0.0.2");
    EXPECT_EQ(manager->target, &manager->clients[1]);
    EXPECT_EQ(manager->targetLocked, 1);

    // Locked: answered at once, even with a second ready device.
    manager->clients[0].status = UCS_AS_OLD_DEV;
    EXPECT_EQ(checkUmpTarget(manager.get(), list.data()), 1);
    EXPECT_STREQ(list.data(), "");
    EXPECT_EQ(manager->target, &manager->clients[1]);

    // Clearing the table also drops the target and its lock.
    clearUmpClients(manager.get());
    EXPECT_EQ(manager->target, nullptr);
    EXPECT_EQ(manager->targetLocked, 0);
}

// Two ready entries give a space-separated list in table order. The last one found becomes the
// target without locking, so repeated calls return the same answer.
TEST_F(UmpManagerTest, CheckTargetListsSeveralReadyDevicesWithoutLocking) {
    add("127.0.0.1");
    add("127.0.0.2");
    add("127.0.0.3");
    manager->clients[0].status = UCS_AS_OLD_DEV;
    manager->clients[2].status = UCS_AS_NEW_DEV;
    std::vector<char> list(kUmpTargetListSize);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(checkUmpTarget(manager.get(), list.data()), 2);
        EXPECT_STREQ(list.data(), "127.0.0.1 127.0.0.3");
        EXPECT_EQ(manager->target, &manager->clients[2]);
        EXPECT_EQ(manager->targetLocked, 0);
    }
}

TEST_F(UmpManagerTest, CheckTargetListOfEightLongestAddressesFits) {
    std::string expected;
    for (int i = 0; i < kUmpClientCapacity; ++i) {
        std::string a = "127.255.255.24" + std::to_string(i);
        add(a.c_str());
        expected += (i == 0 ? "" : " ") + a;
    }
    for (UmpClient& c : manager->clients) c.status = UCS_AS_OLD_DEV;
    ASSERT_EQ(expected.size(), kUmpTargetListSize - 1);
    std::vector<char> list(kUmpTargetListSize);
    EXPECT_EQ(checkUmpTarget(manager.get(), list.data()), kUmpClientCapacity);
    EXPECT_EQ(std::string(list.data()), expected);
}

TEST_F(UmpManagerTest, DatagramsAreRoutedBySenderAddressOnly) {
    add("127.0.0.1");
    UniqueFd device = deviceSocket("127.0.0.1");
    UniqueFd sameHostOtherPort = deviceSocket("127.0.0.1");
    UniqueFd stranger = deviceSocket("127.0.0.3");
    awaitTestAnswers("127.0.0.1", {5, 6, 7});

    EXPECT_EQ(deliver(device, testReply(5, "OK")), "");
    EXPECT_EQ(deliver(sameHostOtherPort, testReply(6, "VALUE:1")), "");
    EXPECT_EQ(deliver(stranger, testReply(7, "OK")), "  ignore packet from unknown client 127.0.0.3");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].owner, this);
    EXPECT_EQ(answers[0].sequence, 5u);
    EXPECT_EQ(answers[0].text, "OK");
    EXPECT_EQ(answers[1].sequence, 6u);
    EXPECT_EQ(answers[1].text, "VALUE:1");
}

// The 8000-character reply states a payload length of 8004 bytes, more than kDeviceDatagramMax can
// hold, so only the second reply reaches the hook.
TEST_F(UmpManagerTest, OversizedDatagramIsCutToTheReceiveBuffer) {
    add("127.0.0.1");
    UniqueFd device = deviceSocket("127.0.0.1");
    awaitTestAnswers("127.0.0.1", {1, 2});
    // The length field covers the whole text, which the buffer cannot hold:
    // the frame is dropped as short.
    EXPECT_EQ(deliver(device, testReply(1, std::string(8000, 'a'))), "");
    // A frame that fits, followed by bytes past the buffer, still counts.
    Bytes fits = testReply(2, std::string(kDeviceDatagramMax - kTspHeadSize - 4, 'b'));
    // The padding is added after the header was built, so the length field still ends where the
    // text ends. Header, sequence and text exactly fill kDeviceDatagramMax, and the 'c' bytes fall
    // past the receive buffer.
    fits.resize(9000, 'c');
    EXPECT_EQ(deliver(device, fits), "");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].sequence, 2u);
    EXPECT_EQ(answers[0].text, std::string(kDeviceDatagramMax - kTspHeadSize - 4, 'b'));
}

// initUmpManager runs again with every hook null, and its socket must be bound again before
// datagrams can reach it. An awaited reply is then consumed with no output and never reaches
// answers.
TEST_F(UmpManagerTest, MissingHooksAreSkipped) {
    initUmpManager(manager.get(), "user", this, nullptr, nullptr, nullptr, nullptr, nullptr);
    sockaddr_in engine = at("127.0.0.1", 0);
    ASSERT_EQ(bind(manager->sock.get(), reinterpret_cast<sockaddr*>(&engine), sizeof engine), 0);
    socklen_t len = sizeof engineAddr;
    ASSERT_EQ(getsockname(manager->sock.get(), reinterpret_cast<sockaddr*>(&engineAddr), &len), 0);
    add("127.0.0.1");
    UniqueFd device = deviceSocket("127.0.0.1");
    awaitTestAnswers("127.0.0.1", {1});
    EXPECT_EQ(deliver(device, testReply(1, "OK")), "");
    EXPECT_TRUE(answers.empty());
}

// Resetting the socket leaves no valid descriptor, so recvmsg fails and the pass prints the error
// with the value -1.
TEST_F(UmpManagerTest, ReceiveErrorIsReported) {
    manager->sock.reset();
    testing::internal::CaptureStdout();
    processUmpPacket(manager.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  ERR: recvmsg failed - -1\n");
}

// A 100-character name keeps its first 63 characters, and reinitialising leaves an empty table
// with no target.
TEST_F(UmpManagerTest, UserNameIsCutTo63Characters) {
    std::string longName(100, 'n');
    initUmpManager(manager.get(), longName.c_str(), this, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(manager->userName.view(), std::string(63, 'n'));
    EXPECT_EQ(manager->count, 0);
    EXPECT_EQ(manager->target, nullptr);
}

}  // namespace
