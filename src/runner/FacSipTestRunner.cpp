/*
 * Carries one factory-test request through a runner and returns the device's text answer. Start
 * stores the parameter text, or ends the task at once when there is no client or the text is too
 * long. The first timer tick in the start status builds the request from that text, sends it and
 * switches to waiting. The answer handler classifies the device's text and submits it as an OK or
 * a parse-error reply. The timer also ends the wait after a limit, which is longer for a ROM
 * download. The secretReply flag, taken from the built request, keeps the answer's text off the
 * console in both the answer handler and answerInHex.
 */
#include "runner/FacSipTestRunner.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/UmpRequests.h"
#include "runner/AnswerWords.h"
#include "util/TimeUtil.h"

namespace {

constexpr struct {
    int32_t answerTicks = kFacSipTimeoutTicks;
    int32_t romDownloadTicks = kFacSipRomOtaTimeoutTicks;  // the device answers a ROM download when done
} kRules;

enum FacSipStatus : uint32_t {
    FAC_SIP_START = 0,
    FAC_SIP_WAITING = 1,
};

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// Returns the text from position at onward, with every leading character found in skipped removed;
// for "OK: 12", at 2 and skipped " :", the result is "12". at must not exceed the text's size, or
// substr throws.
std::string_view after(std::string_view text, std::size_t at, std::string_view skipped) {
    std::string_view rest = text.substr(at);
    while (!rest.empty() && skipped.find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    return rest;
}

// Builds the reply from a page byte, a tag byte, a length byte and then each value byte, each
// written as two hex digits; page 5, tag 1 and value "AB" give "050102" followed by "4142".
void answerInHex(FacSipTestRunner* self, std::string_view value) {
    Runner* runner = &self->runner;
    auto page = static_cast<uint8_t>(self->page);
    auto tag = static_cast<uint8_t>(self->tag);
    // The cap keeps the length within the one byte it is written as.
    std::size_t length = value.size() < 255 ? value.size() : 255;
    // With page 0 the value bytes are left out and the length byte reads 00.
    if (page == 0) length = 0;
    FixedText<512> hex;
    hex.format("%02x%02x%02x", page, tag, static_cast<unsigned>(length));
    for (std::size_t i = 0; i < length; ++i) hex.appendFormat("%02x", static_cast<uint8_t>(value[i]));
    if (self->runner.secretReply) {
        std::printf("Original response: <secret, %zu characters>\n", value.size());
    } else {
        std::printf("Original response: '%.*s'\n", static_cast<int>(value.size()), value.data());
        std::printf("Hex formatted (page=0x%02x, TLV[tag=0x%02x, len=%d]): '%s'\n", page, tag,
                    static_cast<int>(length), hex.c_str());
    }
    presetRunner(runner, RUNNER_OK, hex.c_str());
    submitRunner(runner);
}

// A ROM download (type 4) gets the long download limit; every other request gets the common answer
// limit.
int32_t answerLimit(const FacSipTestRunner* self) {
    return self->otaType == kFacSipRomOta ? kRules.romDownloadTicks : kRules.answerTicks;
}

}  // namespace

FacSipAnswer classifyFacSipAnswer(const char* answer) {
    FacSipAnswer result{};
    // A null answer reads as empty text, which holds no word and so fails with empty text.
    std::string_view text(answer != nullptr ? answer : "");
    AnswerVerdict verdict = readAnswerWords(text);
    if (verdict.failure.found) {
        // Spaces and colons after the failure word are skipped, so "error: busy" fails with
        // "busy".
        std::string_view reason = after(text, verdict.failure.end, " :");
        // A bare failure word still tells the operator what the device said.
        result.value.assign(reason.empty() ? text : reason);
    } else if (verdict.success.found) {
        result.success = true;
        result.value.assign(after(text, verdict.success.end, " "));
    } else {
        result.value.assign(text);
    }
    return result;
}

void startFacSipTestRunner(FacSipTestRunner* runner, const char* session, UmpClient* client, const char* text) {
    initRunnerSession(&runner->runner, session, client, "fac_sip_test");
    runner->otaType = 0;
    runner->hexAnswer = 0;
    runner->page = 0;
    runner->tag = 0;
    std::string_view params(text != nullptr ? text : "");
    // The parameters are kept so the first timer tick can build the request from them.
    runner->params.assign(params);
    if (client == nullptr) {
        abortRunner(&runner->runner, RUNNER_ERR_PARSE, "target device not ready");
    } else if (params.size() > kFacSipTextMax) {
        abortRunner(&runner->runner, RUNNER_ERR_PARSE, "FAC SIP test parameters longer than 255 characters");
    }
}

int facSipTestRunnerOnTimer(FacSipTestRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    // The request is built and sent only on a tick in the start status.
    if (runner->status == FAC_SIP_START) {
        FacSipRequest request;
        if (!buildFacSipRequest(self->params.c_str(), nowMs(), &request)) {
            abortRunner(runner, RUNNER_ERR_PARSE, request.error.c_str());
            return runner->result;
        }
        runner->secretReply = request.readsSecret;
        // Only the RAM (1) and ROM (4) types are kept as OTA types; they choose the answer limit
        // and the progress message.
        self->otaType = request.type == kFacSipRamOta || request.type == kFacSipRomOta ? request.type : 0;
        requestClientFacSipTest(runner->client, request.type, request.payload, request.length);
        std::fputs(request.line.c_str(), stdout);
        switchRunnerStatus(runner, FAC_SIP_WAITING);
        // The device answers a download only once it is done.
        if (self->otaType != 0) {
            formatRunnerProgress(runner, "download requested, waiting up to %d s for the device",
                                 secondsFromTicks(answerLimit(self)));
        }
    } else if (runner->status == FAC_SIP_WAITING) {
        // Once the ticks pass the limit chosen by answerLimit, the task ends with a timeout.
        if (runner->ticks > answerLimit(self)) abortRunner(runner, RUNNER_ERR_TIMEOUT, "FAC SIP测试超时，设备无响应");
    }
    return runner->result;
}

int facSipTestRunnerOnFacSipTestResponse(FacSipTestRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Answers that arrive outside the waiting status are ignored.
    if (runner->status != FAC_SIP_WAITING) return runner->result;
    if (self->runner.secretReply) {
        std::printf("%ld: got FAC SIP test response <secret, %zu characters>\n", nowMs(), std::strlen(response));
    } else {
        std::printf("%ld: got FAC SIP test response '%s'\n", nowMs(), response);
    }
    FacSipAnswer answer = classifyFacSipAnswer(response);
    if (!answer.success) {
        presetRunner(runner, RUNNER_ERR_PARSE, answer.value.c_str());
        submitRunner(runner);
    } else if (self->hexAnswer) {
        answerInHex(self, answer.value.view());
    } else {
        presetRunner(runner, RUNNER_OK, answer.value.c_str());
        submitRunner(runner);
    }
    return runner->result;
}

constexpr RunnerSlots kFacSipTestSlots = {
    .onFacSipTestResponse = runnerSlot<facSipTestRunnerOnFacSipTestResponse>,
    .onTimer = runnerSlot<facSipTestRunnerOnTimer>,
};

// Clears the whole runner and registers the slot table; this must come before start.
void initFacSipTestRunner(FacSipTestRunner* runner) {
    *runner = FacSipTestRunner{};
    setRunnerSlots(&runner->runner, runner, kFacSipTestSlots);
}
