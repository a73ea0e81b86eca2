/*
 * Implements the getprop and setprop tasks, which share one flow. The first timer tick sends a
 * single property request, with no resend, and the task then waits for a device packet. The first
 * packet in the waiting state ends the task with an OK reply built from its payload. A wait that
 * runs to the 3 s limit aborts with a time-out. The page and tag kept by each runner also serve as
 * the reply's fallback.
 */
#include "runner/PropertyRunners.h"

#include <cstdio>
#include <cstdlib>

#include "device/UmpRequests.h"
#include "device/tsp_ump.h"
#include "util/FixedText.h"

namespace {

constexpr struct {
    // ticksBeforeMs makes the abort fall on the tick at which 3 s have passed, not the tick after.
    int32_t answerTicks = ticksBeforeMs(3000);
} kRules;

enum PropStatus : uint32_t {
    PROP_START = 0,
    PROP_WAITING = 1,
};

// Parses with base 16 and accepts an optional 0x prefix; text with no hex digits gives 0.
uint32_t readHex(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 16)); }

// Waits for the answer of a request sent on the first tick.
template <typename Send>
int onPropTimer(Runner* runner, Send send) {
    ++runner->ticks;
    if (runner->status == PROP_START) {
        // `send` is called here, once and synchronously, on the first tick only.
        send();
        switchRunnerStatus(runner, PROP_WAITING);
    } else if (runner->status == PROP_WAITING && runner->ticks > kRules.answerTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "TIMEOUT");
    }
    return runner->result;
}

// Whatever its command, the first device packet answers: its payload in
// hex, or page, tag and 00 when it is empty or starts with a zero byte.
int onPropPacket(Runner* runner, uint32_t page, uint32_t tag, const uint8_t* data, int length) {
    if (runner->status != PROP_WAITING || data == nullptr) return runner->result;
    // A packet shorter than the head gives a negative length, which the checks below treat as an
    // empty payload.
    int payloadLength = length - static_cast<int>(kUmpHeadSize);
    const uint8_t* payload = data + kUmpHeadSize;
    std::printf("len = %d\n", payloadLength);
    std::printf("str = %.*s\n", payloadLength > 0 ? payloadLength : 0, reinterpret_cast<const char*>(payload));
    FixedText<512> hex;
    hex.clear();
    if (payloadLength > 0 && payload[0] != 0) {
        // Two lowercase digits per byte, e.g. payload bytes 01 ab give "01ab".
        for (int i = 0; i < payloadLength; ++i) hex.appendFormat("%02x", payload[i]);
    } else {
        // E.g. page 0x12 and tag 0x34 give "123400".
        hex.format("%02x%02x%02x", page, tag, 0u);
    }
    std::printf("hexstr = %s\n", hex.c_str());
    std::printf("gttprop->data = %.*s\n", payloadLength > 1 ? payloadLength - 1 : 0,
                reinterpret_cast<const char*>(payload + 1));
    // submitRunner moves the status to SUCCEEDED, so later packets fail the WAITING check above.
    presetRunner(runner, RUNNER_OK, hex.c_str());
    submitRunner(runner);
    return runner->result;
}

}  // namespace

void startGetPropRunner(GetPropRunner* runner, const char* session, UmpClient* client, const char* pageText,
                        const char* tagText) {
    initRunnerSession(&runner->runner, session, client, "getprop");
    runner->page = readHex(pageText);
    runner->tag = readHex(tagText);
}

int GetPropRunnerOnTimer(GetPropRunner* self) {
    return onPropTimer(&self->runner, [self] {
        // The stored values are cut to uint8_t here, so only their low byte reaches the device.
        requestGetProp(self->runner.client, static_cast<uint8_t>(self->page), static_cast<uint8_t>(self->tag));
    });
}

int GetPropRunnerOnDevicePacket(GetPropRunner* self, const uint8_t* data, int length) {
    return onPropPacket(&self->runner, self->page, self->tag, data, length);
}

void startSetPropRunner(SetPropRunner* runner, const char* session, UmpClient* client, const char* pageText,
                        const char* tagText, const char* dataText, const char* lenText) {
    initRunnerSession(&runner->runner, session, client, "setprop");
    runner->page = readHex(pageText);
    runner->tag = readHex(tagText);
    // Unlike page and tag, data and length are read as decimal; unparseable text gives 0.
    runner->data = static_cast<uint32_t>(std::strtoul(dataText, nullptr, 10));
    runner->length = static_cast<int32_t>(std::strtol(lenText, nullptr, 10));
    std::printf("page = %x, tag = %x, data = %u, len = %d\n", runner->page, runner->tag, runner->data, runner->length);
    std::printf("data = %s\n", dataText);
}

int SetPropRunnerOnTimer(SetPropRunner* self) {
    return onPropTimer(&self->runner, [self] {
        requestSetProp(self->runner.client, static_cast<uint8_t>(self->page), static_cast<uint8_t>(self->tag),
                       self->data, self->length);
    });
}

int SetPropRunnerOnDevicePacket(SetPropRunner* self, const uint8_t* data, int length) {
    return onPropPacket(&self->runner, self->page, self->tag, data, length);
}

constexpr RunnerSlots kGetPropSlots = {
    .onDevicePacket = runnerSlot<GetPropRunnerOnDevicePacket>,
    .onTimer = runnerSlot<GetPropRunnerOnTimer>,
};

constexpr RunnerSlots kSetPropSlots = {
    .onDevicePacket = runnerSlot<SetPropRunnerOnDevicePacket>,
    .onTimer = runnerSlot<SetPropRunnerOnTimer>,
};

void initGetPropRunner(GetPropRunner* runner) {
    *runner = GetPropRunner{};
    setRunnerSlots(&runner->runner, runner, kGetPropSlots);
}

void initSetPropRunner(SetPropRunner* runner) {
    *runner = SetPropRunner{};
    setRunnerSlots(&runner->runner, runner, kSetPropSlots);
}
