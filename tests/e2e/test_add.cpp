// `add`: the address word is checked before anything runs with it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/Engine.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Replies = std::vector<std::string>;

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

    fs::path marker = fs::temp_directory_path() / ("radado-add-" + std::to_string(::getpid()));
    fs::remove(marker);
    EXPECT_EQ(ask(ui, "S1 add"), (Replies{"S1 ACK", "S1 ERR 缺少设备IP地址"}));
    for (const std::string& word : {"127.0.0.2;touch " + marker.string(), "$(touch " + marker.string() + ")",
                                    "`touch " + marker.string() + "`", std::string("127.0.0.256"),
                                    std::string("localhost"), std::string("-c1")}) {
        EXPECT_EQ(ask(ui, "S1 add " + word), (Replies{"S1 ACK", "S1 ERR bad ip address"})) << word;
    }
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
