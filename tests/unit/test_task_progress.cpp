// What a poll returns while a long task runs: each task's progress line,
// moved to the deposit by the engine's tick, once per new line.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProxyFixture.h"
#include "proxy/ProxyEvents.h"

namespace {

class TaskProgressTest : public ProxyFixture {
protected:
    void SetUp() override {
        ProxyFixture::SetUp();
        addTarget();
    }

public:
    void ticks(int count) {
        for (int i = 0; i < count; ++i) proxyServerOnTimer(server.get());
    }
    void deviceAnswers(const char* text) {
        Runner* runner = server->curRunner;
        ASSERT_NE(runner, nullptr);
        if (runner->onTestResponse != nullptr) runner->onTestResponse(runner->context, text);
        if (runner->onFabResponse != nullptr) runner->onFabResponse(runner->context, text);
    }
protected:
    std::string poll() {
        request("S1 ?");
        return reply();
    }

    QuietConsole console;
};

// One step: what happens before the next tick, then what the poll after
// that tick must return.
struct Step {
    std::function<void(TaskProgressTest&)> before;
    const char* poll;
};

struct Case {
    const char* request;
    std::vector<Step> steps;
};

auto ticksPass(int count) {
    return [count](TaskProgressTest& t) { t.ticks(count); };
}
auto answer(const char* text) {
    return [text](TaskProgressTest& t) { t.deviceAnswers(text); };
}
auto nothing() {
    return [](TaskProgressTest&) {};
}

TEST_F(TaskProgressTest, PollsDuringATaskReturnItsProgress) {
    const Case cases[] = {
        {"S1 prepare",
         {{nothing(), "S1 WIP attempt 1 of 15"},
          {answer("VALUE:{\"status\":\"busy\"}"), "S1 WIP attempt 1 of 15: device not ready yet"},
          {ticksPass(100), "S1 WIP attempt 2 of 15"}}},
        {"S1 stop tone", {{nothing(), "S1 WIP attempt 1 of 5"}, {ticksPass(100), "S1 WIP attempt 2 of 5"}}},
        {"S1 led 99",
         {{nothing(), "S1 WIP led 1 of 3"}, {ticksPass(99), "S1 WIP led 2 of 3"}, {ticksPass(99), "S1 WIP led 3 of 3"},
          {ticksPass(99), "S1 WIP leds off"}}},
        {"S1 test button", {{nothing(), "S1 WIP waiting up to 20 s for a button press"}}},
        {"S1 test port",
         {{answer(R"({"type":"mcurate","rx":100,"tx":99,"rxstatus":0,"txstatus":0})"),
           "S1 WIP round 1 of 10: rx 100 tx 99"},
          {answer(R"({"type":"mcurate","rx":98,"tx":97,"rxstatus":0,"txstatus":0})"),
           "S1 WIP round 2 of 10: rx 98 tx 97"}}},
        {"S1 load rssi /nonexistent/rssi.bin", {{nothing(), "S1 WIP asked the device for rssi"}}},
        // Last: a search forgets the target.
        {"S1 check target", {{nothing(), "S1 WIP round 1 of 3"}, {ticksPass(800), "S1 WIP round 2 of 3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        request(c.request);
        ASSERT_EQ(reply(), "S1 ACK");
        if (std::string(c.request) == "S1 test port") ticks(1);  // its first request goes out on the first tick
        for (const Step& step : c.steps) {
            step.before(*this);
            ticks(1);
            EXPECT_EQ(poll(), step.poll);
            EXPECT_EQ(poll(), "S1 OK ");  // each line once
        }
        ASSERT_NE(server->curRunner, nullptr);
        interruptCurrentTask(server.get());
        EXPECT_EQ(replies(), std::vector<std::string>{"S1 ERR task interrupted"});
    }
}

}  // namespace
