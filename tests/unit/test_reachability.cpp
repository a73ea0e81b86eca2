/*
 * Tests two reachability helpers. parsePingLoss finds the packet-loss percentage in a ping summary
 * line and returns it both as a whole number and as its original text. pingRefusal turns a ping
 * outcome and a measured loss into a refusal message, or null when adding the address is allowed.
 * The loss is found by the field ending in "% packet loss", wherever it sits.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/Reachability.h"

namespace {

TEST(PingSummary, ReadsThePacketLossField) {
    struct Case {
        const char* line;
        bool found;
        int loss;
        const char* text;
    } cases[] = {
        {"4 packets transmitted, 4 received, 0% packet loss, time 3005ms\n", true, 0, "0%"},
        {"4 packets transmitted, 1 received, 75% packet loss, time 3004ms\n", true, 75, "75%"},
        // With errors the loss is no longer the third field.
        {"4 packets transmitted, 0 received, +4 errors, 100% packet loss, time 3050ms\n", true, 100, "100%"},
        {"3 packets transmitted, 2 received, 33.3333% packet loss, time 2003ms\n", true, 33, "33.3333%"},
        {"rtt min/avg/max/mdev = 0.030/0.041/0.052/0.008 ms\n", false, 0, ""},
        {"PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data.\n", false, 0, ""},
        {"x, % packet loss", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        // loss starts at -1 so that a found result must actually have written it.
        int loss = -1;
        FixedText<64> text{};
        EXPECT_EQ(parsePingLoss(c.line, &loss, &text), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(loss, c.loss) << c.line;
            // A fractional loss such as 33.3333% is kept verbatim as text, but its whole number is
            // 33.
            EXPECT_EQ(text.view(), c.text) << c.line;
        }
    }
}

// Only a measured loss of at most half lets an address become the target.
TEST(PingSummary, OnlyAMeasuredLowLossAllowsTheAdd) {
    struct Case {
        PingOutcome outcome;
        int loss;
        const char* refusal;
    } cases[] = {
        {PING_MEASURED, 0, nullptr},
        {PING_MEASURED, 50, nullptr},
        {PING_MEASURED, 51, "add fail"},
        {PING_MEASURED, 100, "add fail"},
        {PING_NO_SUMMARY, 0, "add fail"},  // no route: ping printed no summary
        {PING_NOT_STARTED, 0, "add fail: cannot run ping"},
    };
    for (const Case& c : cases) {
        // With a limit of 50, a loss of 50 passes and 51 is refused. Any outcome other than
        // PING_MEASURED is refused whatever the loss, and a ping that could not run gets its own
        // message.
        const char* refusal = pingRefusal(c.outcome, c.loss, 50);
        EXPECT_EQ(refusal == nullptr ? std::string("<none>") : std::string(refusal),
                  c.refusal == nullptr ? std::string("<none>") : std::string(c.refusal))
            << c.outcome << " " << c.loss;
    }
}

}  // namespace
