// `add`: the address word is checked before anything runs with it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/Engine.h"
#include "e2e/Netns.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

// Collects every reply until none arrives within `quiet`, so the list ends after 300 ms of
// silence. A reply that comes later than that is not collected.
Replies ask(UdpEndpoint& ui, const std::string& line, std::chrono::milliseconds quiet = 300ms) {
    ui.sendTo(kEnginePort, line);
    Replies replies;
    while (std::optional<Datagram> d = ui.receive(quiet)) replies.push_back(d->text);
    return replies;
}

TEST(AddCommand, RefusesWordsThatAreNotAnAddress) {
    Process engine = startEngine();
    ASSERT_TRUE(waitUntilServing(engine)) << engine.output();
    UdpEndpoint ui;

    // The marker path includes the pid, and any earlier file at that path is removed first, so
    // only a touch run during this test could create it.
    fs::path marker = fs::temp_directory_path() / ("radado-add-" + std::to_string(::getpid()));
    fs::remove(marker);
    EXPECT_EQ(ask(ui, "S1 add"), (Replies{"S1 ACK", "S1 ERR 缺少设备IP地址"}));
    // Shell separators, command substitution, backticks, an out-of-range octet, a hostname and an
    // option-like word must all get the same refusal. A missing marker afterwards shows that no
    // shell ever ran the touch.
    for (const std::string& word : {"127.0.0.2;touch " + marker.string(), "$(touch " + marker.string() + ")",
                                    "`touch " + marker.string() + "`", std::string("127.0.0.256"),
                                    std::string("localhost"), std::string("-c1")}) {
        EXPECT_EQ(ask(ui, "S1 add " + word), (Replies{"S1 ACK", "S1 ERR bad ip address"})) << word;
    }
    EXPECT_FALSE(fs::exists(marker));
}

class AddOnALan : public NetnsTest {};

// Only an address that answers its pings becomes the target: one the
// station has no route to gives ping no summary to read.
TEST_F(AddOnALan, AnAddressThatCannotBeReachedIsNotAdded) {
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    Process dut = bed.startDut(0);
    Process engine = bed.startEngine();
    ASSERT_TRUE(bed.waitUntilEngineServes(engine)) << engine.output();

    struct Case {
        std::vector<std::string> words;
        std::string output;
    } cases[] = {
        {{"add", "198.51.100.7"}, "S1 ACK\nS1 ERR add fail\n"},  // no route from the station
        {{"getsn", "device"}, "S1 ACK\nS1 ERR 目标设备未就绪或未登陆!\n  = the target device is not ready or not logged in\n"},
        {{"add", bed.dutAddress(0)}, "S1 ACK\nS1 OK " + bed.dutAddress(0) + "\n"},
    };
    // The cases run in order: the getsn after the failed add shows no target was kept, and only
    // then does the reachable address succeed. Each radctl gets a 20 s timeout, with 25 s allowed
    // for it to finish.
    for (const Case& c : cases) {
        std::vector<std::string> args{"--timeout", "20"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        Process radctl = bed.radctl(args);
        radctl.wait(25s);
        EXPECT_EQ(radctl.output(), c.output) << c.words[0] << " " << c.words[1] << engine.output();
    }
}

}  // namespace
