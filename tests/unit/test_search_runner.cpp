// The search task's rounds and its choice of devices. Tests run in a network
// namespace without multicast interfaces, so no query leaves the host.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProxyFixture.h"
#include "discovery/MdnsTool.h"
#include "proxy/ProxyEvents.h"
#include "runner/SearchRunner.h"

namespace {

// Returns the address in network byte order, as the client table stores it; an unparsable text
// such as "not-an-ip" leaves the zeroed address, 0.
uint32_t ipOf(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

MdnsFoundDevice foundDevice(const char* ptr, const char* ip) {
    MdnsFoundDevice found{};
    found.ptr.assign(ptr);
    found.ip.assign(ip);
    return found;
}

// Each test starts with `"S1 check target"` acknowledged and the search runner installed as the
// current task.
class SearchRunnerTest : public ProxyFixture {
protected:
    void SetUp() override {
        ProxyFixture::SetUp();
        request("S1 check target");
        ASSERT_EQ(reply(), "S1 ACK");
        ASSERT_EQ(server->curRunner, &search().runner);
    }

    SearchRunner& search() { return server->searchRunner; }
    UmpManager& manager() { return server->umpManager; }

    // Runs ticks until the task ends or `limit` ticks have passed.
    int tickUntilDone(int limit) {
        for (int i = 0; i < limit; ++i) {
            int result = searchRunnerOnTimer(&search());
            if (result != RUNNER_RUNNING) return result;
        }
        // Still running after `limit` ticks.
        return RUNNER_RUNNING;
    }

    // The client is added in UCS_INIT and then moved to the given status, which is what the search
    // counts as an identified device.
    void makeReady(const char* ip, int32_t status = UCS_AS_NEW_DEV) {
        ASSERT_EQ(addUmpClient(&manager(), ipOf(ip), UCS_INIT), 1);
        lookupUmpClient(&manager(), ipOf(ip))->status = status;
    }
};

// The client left from before is dropped on the first tick. After 149 more ticks one old device is
// ready, and the next tick answers OK with its address.
TEST_F(SearchRunnerTest, AnswersWithTheOneIdentifiedDevice) {
    makeReady("10.0.0.9");  // left from before: the round starts by emptying the table
    tickUntilDone(1);
    EXPECT_EQ(manager().count, 0);
    tickUntilDone(149);
    makeReady("10.0.0.5", UCS_AS_OLD_DEV);
    EXPECT_EQ(tickUntilDone(1), RUNNER_OK);
    EXPECT_EQ(search().runner.reply.view(), "S1 OK 10.0.0.5");
}

TEST_F(SearchRunnerTest, ThreeEmptyRoundsFail) {
    testing::internal::CaptureStdout();
    // The tick limit leaves room for three rounds; the console numbers each round, and the failure
    // closes the mDNS search.
    EXPECT_EQ(tickUntilDone(3 * 801 + 10), -11);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("num = 1\n"), std::string::npos);
    EXPECT_NE(console.find("num = 2\n"), std::string::npos);
    EXPECT_NE(console.find("num = 3\n"), std::string::npos);
    EXPECT_EQ(search().runner.reply.view(), "S1 ERR 未找到目标设备");
    EXPECT_FALSE(isMdnsInSearch());
}

TEST_F(SearchRunnerTest, SeveralIdentifiedDevicesAtTheEndOfARoundFail) {
    tickUntilDone(1);
    makeReady("10.0.0.5");
    makeReady("10.0.0.6");
    // Both ready devices are listed in the ERR reply, separated by spaces.
    EXPECT_EQ(tickUntilDone(900), -12);
    EXPECT_EQ(search().runner.reply.view(), "S1 ERR 10.0.0.5 10.0.0.6");
}

// In these cases names starting with VR-, vexar-, VEXAR or QM- are taken, while lower-case vr-, a
// name with a character before the prefix and an unparsable address are not. A repeated answer
// does not add a second client, so the table ends with four.
TEST_F(SearchRunnerTest, TakesOnlyNamesWithAnAcceptedPrefix) {
    tickUntilDone(1);
    struct Case {
        const char* ptr;
        const char* ip;
        bool added;
    } cases[] = {
        {"VR-1A2B._mesh._udp.local.", "10.0.0.2", true},
        {"VR-1A2B._mesh._udp.local.", "10.0.0.2", true},  // answering twice adds it once
        {"vexar-7._mesh._udp.local.", "10.0.0.3", true},
        {"VEXAR7._mesh._udp.local.", "10.0.0.4", true},
        {"QM-01._mesh._udp.local.", "10.0.0.5", true},
        {"vr-1a2b._mesh._udp.local.", "10.0.0.6", false},
        {"xVR-1._mesh._udp.local.", "10.0.0.7", false},
        {"printer._ipp._tcp.local.", "10.0.0.8", false},
        {"VR-bad-address._mesh._udp.local.", "not-an-ip", false},
    };
    for (const Case& c : cases) {
        MdnsFoundDevice found = foundDevice(c.ptr, c.ip);
        // Each found device leaves the search running.
        EXPECT_EQ(onMdnsFound(server.get(), &found), RUNNER_RUNNING);
        EXPECT_EQ(hasUmpClient(&manager(), ipOf(c.ip)), c.added) << c.ptr;
    }
    EXPECT_EQ(manager().count, 4);
}

// The OK reaches the UI on the server's tick and locks the target; a new check clears the lock and
// the target on its own first tick.
TEST_F(SearchRunnerTest, ANewCheckClearsTheLockedTarget) {
    tickUntilDone(1);
    makeReady("10.0.0.5");
    ASSERT_EQ(tickUntilDone(1), RUNNER_OK);
    proxyServerOnTimer(server.get());
    EXPECT_EQ(reply(), "S1 OK 10.0.0.5");
    EXPECT_EQ(manager().targetLocked, 1);

    request("S2 check target");
    EXPECT_EQ(reply(), "S2 ACK");
    tickUntilDone(1);
    EXPECT_EQ(manager().targetLocked, 0);
    EXPECT_EQ(manager().target, nullptr);
}

// The interrupt is acknowledged, the task gets its ERR, the interrupting session gets the OK, and
// no mDNS search stays open.
TEST_F(SearchRunnerTest, InterruptLeavesNoSearchOpen) {
    tickUntilDone(1);
    request("S1 interrupt");
    EXPECT_EQ(reply(), "S1 ACK");
    EXPECT_EQ(reply(), "S1 ERR task interrupted");
    EXPECT_EQ(reply(), "S1 OK 任务 S1 已被中断");
    EXPECT_FALSE(isMdnsInSearch());
}

class CheckCommandTest : public ProxyFixture {};

// Both refusals clear the stored serial numbers, start no task, and reply ERR after the ACK.
TEST_F(CheckCommandTest, RefusesMissingAndUnknownTargetsAndForgetsSerialNumbers) {
    std::snprintf(g_devicesn, sizeof g_devicesn, "VR-DEV-1");
    std::snprintf(g_boardsn, sizeof g_boardsn, "BRD-1");
    request("S1 check");
    EXPECT_STREQ(g_devicesn, "");
    EXPECT_STREQ(g_boardsn, "");
    EXPECT_EQ(replies(), (std::vector<std::string>{"S1 ACK", "S1 ERR check指令缺少目标!"}));
    request("S1 check toaster");
    EXPECT_EQ(replies(), (std::vector<std::string>{"S1 ACK", "S1 ERR 未知设备'toaster'!"}));
    EXPECT_EQ(server->curRunner, nullptr);
}

}  // namespace
