/*
 * Reads one device property. On the first timer tick it sends a property request and switches to
 * waiting, then times out after answerTicks unless a property reply arrives. The first byte after
 * the UMP header picks a group, and one TLV entry is popped. Each group's reader settles the
 * runner as OK with the value, a hex dump or an unknown marker, or aborts when no entry was read.
 * Device and board serials are also copied into g_devicesn and g_boardsn, which the status command
 * reports.
 */
#include "runner/CpuidRunner.h"

#include <cstdio>
#include <cstring>

#include "device/UmpClient.h"
#include "device/UmpRequests.h"
#include "device/st_tlv_msgs.h"
#include "device/tsp_ump.h"

namespace {

constexpr struct {
    int32_t answerTicks = ticksBeforeMs(3000);
} kRules;

enum CpuidStatus : uint32_t {
    CPUID_START = 0,
    CPUID_WAITING = 1,
};

constexpr uint8_t kCpuidTag = 28;
constexpr uint8_t kModuleSnTag = 25;
constexpr uint8_t kDeviceSnTag = 1;
constexpr uint8_t kBoardSnTag = 5;

// Serial numbers longer than the remembered text are cut to it.
void copySerial(char (&to)[128], const char* value) {
    // At most 127 characters are copied so the terminator always fits; a 200-character serial
    // keeps its first 127.
    std::size_t n = strnlen(value, sizeof to - 1);
    std::memcpy(to, value, n);
    to[n] = '\0';
}

// A tag of 0 from popTlvValue is reported as a device error. The cpuid tag is returned as
// lowercase hex of its value bytes; the module serial is returned as text.
void readGroup3(Runner* runner, int tag, const uint8_t tagAndLength[2], const char* value) {
    if (tag == 0) {
        abortRunner(runner, RUNNER_ERR_DEVICE, "failed to read cpuid (mcu firmware outdated?)");
    } else if (tag == kModuleSnTag) {
        std::printf("module sn: %s\n", value);
        presetRunner(runner, RUNNER_OK, value);
        submitRunner(runner);
    } else if (tag == kCpuidTag) {
        std::printf("%d\n", tagAndLength[1]);
        FixedText<kTlvValueBufferSize * 2> hex;
        hex.clear();
        // The length byte in tagAndLength sets how many value bytes are written, two hex
        // characters each; for example, bytes 0x1f 0xa0 give "1fa0".
        for (int i = 0; i < tagAndLength[1]; ++i) hex.appendFormat("%02x", static_cast<uint8_t>(value[i]));
        presetRunner(runner, RUNNER_OK, hex.c_str());
        submitRunner(runner);
    } else {
        std::printf("unknown tag: %d\n", tag);
        presetRunner(runner, RUNNER_OK, "unknown tag");
        submitRunner(runner);
    }
}

// Group 1 carries the serial numbers, which are remembered as well as returned. Other tags still
// end the task as OK, with the text "unknown tag".
void readGroup1(Runner* runner, int tag, const char* value) {
    if (tag == kDeviceSnTag) {
        std::printf("device sn: %s\n", value);
        copySerial(g_devicesn, value);
        presetRunner(runner, RUNNER_OK, value);
        submitRunner(runner);
    } else if (tag == kBoardSnTag) {
        std::printf("board sn: %s\n", value);
        copySerial(g_boardsn, value);
        presetRunner(runner, RUNNER_OK, value);
        submitRunner(runner);
    } else {
        std::printf("unknown tag: %d\n", tag);
        presetRunner(runner, RUNNER_OK, "unknown tag");
        submitRunner(runner);
    }
}

}  // namespace

void startCpuidRunner(CpuidRunner* runner, const char* session, UmpClient* client, const char* word) {
    initRunnerSession(&runner->runner, session, client, word);
    runner->word.assign(word);
}

int CpuidRunnerOnTimer(CpuidRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == CPUID_START) {
        // Requests the property kCpuidTag. How the reply is read depends on the group and tag the
        // reply itself carries.
        requestClientGetProp(runner->client, kCpuidTag);
        switchRunnerStatus(runner, CPUID_WAITING);
    } else if (runner->status == CPUID_WAITING && runner->ticks > kRules.answerTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "TIMEOUT");
    }
    return runner->result;
}

int CpuidRunnerOnDevicePacket(CpuidRunner* self, const uint8_t* data, int length) {
    Runner* runner = &self->runner;
    // Packets that arrive outside the waiting status, are null, or are no longer than the UMP
    // header are ignored, and the runner keeps waiting.
    if (runner->status != CPUID_WAITING || data == nullptr || length <= static_cast<int>(kUmpHeadSize)) {
        return runner->result;
    }
    // Only property replies are read. The message type is the little-endian 16-bit value at byte
    // 12 of the header.
    if (readLe16(data + 12) != UMP_PROP_REPLY) return runner->result;
    uint8_t group = data[kUmpHeadSize];
    std::size_t pos = kUmpHeadSize + 1;
    uint8_t tagAndLength[2];
    char value[kTlvValueBufferSize];
    int tag = popTlvValue(data, static_cast<std::size_t>(length), &pos, tagAndLength, value);
    // With no entry, the value is emptied so that no reader uses uninitialised stack bytes.
    if (tag == 0) value[0] = '\0';
    if (group == 3) {
        readGroup3(runner, tag, tagAndLength, value);
    } else if (group == 1) {
        readGroup1(runner, tag, value);
    } else {
        presetRunner(runner, RUNNER_OK, "unknown group");
        submitRunner(runner);
    }
    return runner->result;
}

constexpr RunnerSlots kCpuidSlots = {
    .onDevicePacket = runnerSlot<CpuidRunnerOnDevicePacket>,
    .onTimer = runnerSlot<CpuidRunnerOnTimer>,
};

void initCpuidRunner(CpuidRunner* runner) {
    *runner = CpuidRunner{};
    setRunnerSlots(&runner->runner, runner, kCpuidSlots);
}
