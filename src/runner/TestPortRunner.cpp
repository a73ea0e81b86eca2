/*
 * Runs the test-port check as an exchange of "mcurate" requests and answers. While the status is
 * TEST_PORT_START the timer sends the first request. After that, each mcurate answer adds its rx
 * and tx counts to the two global sums and sends the next request, until `rounds` answers have
 * come. finishTest then turns the sums into averages and closes the Runner. In the waiting state
 * the timer only checks the answer deadline, and answers of another type are ignored without being
 * counted. A non-zero rx or tx status is reported at once and latched in statusWrong, which makes
 * the final result a device error. startTestPortRunner must run before the slots fire, since it
 * resets the counters and the global sums.
 */
#include "runner/TestPortRunner.h"

#include <cstdio>
#include <cstring>

#include "device/UmpRequests.h"
#include "runner/FabAnswer.h"
#include "runner/RxTest.h"
#include "util/TimeUtil.h"

// Updated only through saturating adds, so answers with huge counts pin a sum at the int32 limits
// instead of wrapping it.
int32_t average_rx = 0;
int32_t average_tx = 0;

namespace {

constexpr struct {
    // Compared with runner->ticks, which the timer handler raises by one on each call.
    int32_t answerTicks = ticksFromMs(1000);  // for each round's answer
    int32_t averagedRounds = 10;              // the sums are divided by this, whatever the rounds
} kRules;

enum TestPortStatus : uint32_t {
    TEST_PORT_START = 0,
    TEST_PORT_WAITING = 1,
};

constexpr const char* kStatusWrong = "rxStatus or txStatus wrong!";

void finishTest(TestPortRunner* self) {
    Runner* runner = &self->runner;
    std::printf("test port ok !!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    // Integer division truncates toward zero: an rx sum of 1234 gives an average of 123.
    average_rx /= kRules.averagedRounds;
    average_tx /= kRules.averagedRounds;
    std::printf("average_tx = %d\n", average_tx);
    std::printf("average_rx = %d\n", average_rx);
    // A port that reported a fault in any round has not passed.
    FixedText<128> text;
    // The fault path aborts with the averages in its text; only the clean path presets RUNNER_OK
    // and submits the Runner.
    if (self->statusWrong) {
        text.format("%s rx=%d tx=%d", kStatusWrong, average_rx, average_tx);
        abortRunner(runner, RUNNER_ERR_DEVICE, text.c_str());
    } else {
        text.format("rx=%d tx=%d", average_rx, average_tx);
        presetRunner(runner, RUNNER_OK, text.c_str());
        submitRunner(runner);
    }
    // Both globals are zeroed as soon as the text is built, so after a finished test the averages
    // survive only in the reply text.
    average_rx = 0;
    average_tx = 0;
}

}  // namespace

void startTestPortRunner(TestPortRunner* runner, const char* session, UmpClient* client, int rounds) {
    // The Runner's session is set up first; the test's own counters and the global sums are then
    // cleared, so an earlier interrupted test leaves no partial sums behind.
    initRunnerSession(&runner->runner, session, client, "test port");
    runner->queryCount = 0;
    runner->rounds = rounds;
    runner->statusWrong = 0;
    average_rx = 0;
    average_tx = 0;
}

int testPortRunnerOnTimer(TestPortRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == TEST_PORT_START) {
        // Only the first request goes out from the timer; every later one is sent by the answer
        // handler, so each round is one request and one answer.
        requestClientFabOper(runner->client, "mcurate");
        switchRunnerStatus(runner, TEST_PORT_WAITING);
    } else if (runner->status == TEST_PORT_WAITING && runner->ticks > kRules.answerTicks) {
        // A round with no answer within answerTicks ends the whole test with a time-out; any
        // rounds already summed are not reported.
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "device not response to fab-oper");
    }
    return runner->result;
}

int testPortRunnerOnFabResponse(TestPortRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Answers that arrive outside the waiting state are dropped, for example before the first
    // request or after the test has finished.
    if (runner->status != TEST_PORT_WAITING) return runner->result;
    printFabAnswer(response);
    FabAnswer answer = readFabAnswer(response);
    // An answer that acceptFabAnswer refuses is not counted, and the current result is returned as
    // it stands.
    if (!acceptFabAnswer(runner, answer)) return runner->result;
    if (std::strcmp(answer.type, "mcurate") != 0) {
        std::printf("  ignore un-expect fab response '%s'\n", response);
        return runner->result;
    }
    int rx = fabAnswerInt(answer, "rx");
    int tx = fabAnswerInt(answer, "tx");
    int rxStatus = fabAnswerInt(answer, "rxstatus");
    int txStatus = fabAnswerInt(answer, "txstatus");
    std::printf("%ld: rxCount=%d rxState=%d txCount=%d txState=%d\n", static_cast<long>(currentMSecsSinceEpoch()), rx,
                rxStatus, tx, txStatus);
    // A fault's ERR line takes the place of the progress, and later rounds
    // (answered at once, often before a tick) must not hide it.
    if (!self->statusWrong) {
        formatRunnerProgress(runner, "round %d of %d: rx %d tx %d", self->queryCount + 1, self->rounds, rx, tx);
    }
    // statusWrong is never cleared during a test, so a single faulty round decides the final
    // result.
    if (rxStatus != 0 || txStatus != 0) {
        std::printf("%s\n", kStatusWrong);
        // Reported at once through the deposit; the rounds go on.
        reportRunnerFault(runner, kStatusWrong);
        self->statusWrong = 1;
    }
    // The sum is widened to 64 bits before the add and then saturated, so the addition itself
    // cannot overflow.
    average_rx = saturateToInt32(static_cast<int64_t>(average_rx) + rx);
    average_tx = saturateToInt32(static_cast<int64_t>(average_tx) + tx);
    ++self->queryCount;
    // The last round sends no request, so nothing more is awaited once finishTest has run.
    if (self->queryCount >= self->rounds) {
        finishTest(self);
        return runner->result;
    }
    std::printf("runner->queryCount = %d\n", self->queryCount);
    requestClientFabOper(runner->client, "mcurate");
    switchRunnerStatus(runner, TEST_PORT_WAITING);
    return runner->result;
}

constexpr RunnerSlots kTestPortSlots = {
    .onFabResponse = runnerSlot<testPortRunnerOnFabResponse>,
    .onTimer = runnerSlot<testPortRunnerOnTimer>,
};

// The whole struct is zeroed before the slots are set, so every counter and flag starts at zero
// until a start sets them.
void initTestPortRunner(TestPortRunner* runner) {
    *runner = TestPortRunner{};
    setRunnerSlots(&runner->runner, runner, kTestPortSlots);
}
