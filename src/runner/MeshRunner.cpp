/*
 * Runs `test mesh` as a three-status runner. The first tick sends the build command and waits up
 * to answerTicks for a fab answer of type "build". That answer switches the runner to building,
 * where each UMP device packet is parsed by its command word. Measuring reports become progress
 * text. Topology reports, read in format version 1 or 3, decide success or failure by whether peer
 * node 2 shows link status 2 in the first two entries. When no report decides, the building status
 * ends the task after buildTicks.
 */
#include "runner/MeshRunner.h"

#include <cstdio>
#include <cstring>

#include "device/UmpRequests.h"
#include "device/tsp_ump.h"
#include "runner/FabAnswer.h"
#include "util/FixedText.h"
#include "util/TimeUtil.h"
#include "util/st_log.h"

namespace {

constexpr struct {
    int32_t answerTicks = ticksFromMs(2000);   // for the device to take the build command
    int32_t buildTicks = ticksFromMs(240000);  // for the network to form
} kRules;

enum MeshStatus : uint32_t {
    MESH_START = 0,
    MESH_REQUESTED = 1,
    MESH_BUILDING = 2,
};

// Each report body starts with a 23-byte header: a 16-byte client name, then a little-endian
// 32-bit task at byte 16, and the version, status and node count at bytes 20, 21 and 22.
constexpr std::size_t kHeaderSize = 23;
constexpr uint8_t kLinked = 2;
constexpr uint16_t kPeerNode = 2;
constexpr std::size_t kV1LinkOffset = 39;
constexpr std::size_t kV3CountOffset = 44;
constexpr std::size_t kV3EntryOffset = 45;
constexpr std::size_t kV3EntrySize = 5;

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

struct MeshHeader {
    char client[17];  // cut at 16 characters when the field has no NUL
    int32_t task;
    uint8_t ver;
    uint8_t stat;
    uint8_t nodeNum;
};

// The caller must first make sure at least kHeaderSize bytes are present.
MeshHeader readHeader(const uint8_t* p) {
    MeshHeader h{};
    std::size_t n = strnlen(reinterpret_cast<const char*>(p), 16);
    std::memcpy(h.client, p, n);
    h.task = static_cast<int32_t>(readLe32(p + 16));
    h.ver = p[20];
    h.stat = p[21];
    h.nodeNum = p[22];
    return h;
}

void progress(Runner* runner, const FixedText<512>& text) {
    setRunnerProgress(runner, text.c_str());
    std::printf("%ld: %s\n", nowMs(), text.c_str());
}

void finish(Runner* runner, bool built) {
    presetRunner(runner, built ? RUNNER_OK : -13, built ? "组网成功" : "组网失败");
    submitRunner(runner);
}

void onTopologyV1(Runner* runner, const uint8_t* p, std::size_t size) {
    // Version 1 needs 41 bytes: eight 16-bit ids at bytes 23 to 38 and two bytes of 2-bit link
    // statuses, low bits first. For entry 5, the status is bits 2 and 3 of byte 40.
    if (size < kV1LinkOffset + 2) return;
    uint16_t ids[8];
    uint8_t links[8];
    for (int i = 0; i < 8; ++i) {
        ids[i] = readLe16(p + kHeaderSize + 2 * i);
        links[i] = static_cast<uint8_t>((p[kV1LinkOffset + i / 4] >> (2 * (i % 4))) & 3);
    }
    FixedText<512> text;
    text.format("networking %d-%d %d-%d %d-%d %d-%d %d-%d %d-%d %d-%d %d-%d", ids[0], links[0], ids[1], links[1], ids[2],
                links[2], ids[3], links[3], ids[4], links[4], ids[5], links[5], ids[6], links[6], ids[7], links[7]);
    progress(runner, text);
    std::printf("  DBG: got topo response\n");
    std::printf("  DBG: node_ids: %d %d %d %d\n", ids[0], ids[1], ids[2], ids[3]);
    std::printf("  DBG: linkstatus: %d %d %d %d\n", links[0], links[1], links[2], links[3]);
    // Only the first two entries decide, and a version-1 report long enough to read always ends
    // the task.
    bool built = (ids[0] == kPeerNode && links[0] == kLinked) || (ids[1] == kPeerNode && links[1] == kLinked);
    finish(runner, built);
}

void onTopologyV3(Runner* runner, const uint8_t* p, std::size_t size) {
    std::printf("  DBG: got topo response\n");
    // Version 3 keeps its entry count at byte 44; from byte 45, each 5-byte entry holds a 16-bit
    // node, a 16-bit peer and a status byte, so entry 1 sits at bytes 50 to 54.
    if (size <= kV3CountOffset) return;
    uint8_t announced = p[kV3CountOffset];
    struct Link {
        uint16_t node, peer;
        uint8_t status;
        bool present;
    } links[2] = {};
    for (std::size_t i = 0; i < announced; ++i) {
        std::size_t at = kV3EntryOffset + i * kV3EntrySize;
        // An entry that would run past the data stops the loop.
        if (at + kV3EntrySize > size) break;
        Link link{readLe16(p + at), readLe16(p + at + 2), p[at + 4], true};
        std::printf("  node link stat: n:%u p:%u s:%d\n", link.node, link.peer, link.status);
        if (i < 2) links[i] = link;
    }
    // The decision reads the first two entries whatever the count says.
    for (std::size_t i = announced; i < 2; ++i) {
        std::size_t at = kV3EntryOffset + i * kV3EntrySize;
        if (at + kV3EntrySize <= size) links[i] = {readLe16(p + at), readLe16(p + at + 2), p[at + 4], true};
    }
    auto linked = [](const Link& l) { return l.present && l.node == kPeerNode && l.status == kLinked; };
    // Either of the first two entries showing node 2 linked means success. Only entry 1 showing
    // node 2 with another nonzero status means failure. Any other report leaves the task waiting
    // until the build timeout.
    if (linked(links[0]) || linked(links[1])) {
        finish(runner, true);
    } else if (links[1].present && links[1].node == kPeerNode && links[1].status != 0) {
        finish(runner, false);
    }
}

}  // namespace

void startMeshRunner(MeshRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "test mesh");
}

int meshRunnerOnTimer(MeshRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == MESH_START) {
        // The command is sent once, and the status then moves to waiting for its answer.
        requestClientFabOper(runner->client, "build 1001 0 1 1,2");
        switchRunnerStatus(runner, MESH_REQUESTED);
    } else if (runner->status == MESH_REQUESTED && runner->ticks > kRules.answerTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "设备未响应组网指令");
    } else if (runner->status == MESH_BUILDING && runner->ticks > kRules.buildTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "组网超时");
    }
    return runner->result;
}

int meshRunnerOnFabResponse(MeshRunner* self, const char* response) {
    Runner* runner = &self->runner;
    // Fab answers count only while the build command is still unanswered.
    if (runner->status != MESH_REQUESTED) return runner->result;
    printFabAnswer(response);
    FabAnswer answer = readFabAnswer(response);
    // When acceptFabAnswer turns the answer down, nothing further is done here.
    if (!acceptFabAnswer(runner, answer)) return runner->result;
    // Answers of any other type are skipped, and the wait goes on.
    if (std::strcmp(answer.type, "build") != 0) {
        std::printf("  ignore un-expect fab response '%s'\n", response);
        return runner->result;
    }
    std::printf("  DBG: device response to mesh command\n");
    setRunnerProgress(runner, "已发起组网，等待组网结果");
    switchRunnerStatus(runner, MESH_BUILDING);
    return runner->result;
}

int meshRunnerOnDevicePacket(MeshRunner* self, const uint8_t* data, int length) {
    Runner* runner = &self->runner;
    // Packets count only while the network is building, and only when they are at least as long as
    // a UMP head.
    if (runner->status != MESH_BUILDING || data == nullptr || length < static_cast<int>(kUmpHeadSize)) {
        return runner->result;
    }
    // The command is the little-endian 16-bit word at byte 12 of the UMP head.
    uint16_t command = readLe16(data + 12);
    const uint8_t* p = data + kUmpHeadSize;
    std::size_t size = static_cast<std::size_t>(length) - kUmpHeadSize;
    if (command == kMeshMeasuringReport || command == kMeshTopologyReport) {
        if (size < kHeaderSize) return runner->result;
        MeshHeader h = readHeader(p);
        if (command == kMeshMeasuringReport) {
            // A measuring report needs 4 more bytes for the two 16-bit values at bytes 23 and 25.
            if (size < kHeaderSize + 4) return runner->result;
            FixedText<512> text;
            text.format("measuring client=%s task=%d ver=%d stat=%d nodeNum=%d %d %d ...", h.client, h.task, h.ver,
                        h.stat, h.nodeNum, readLe16(p + 23), readLe16(p + 25));
            progress(runner, text);
        } else if (h.ver == 1) {
            onTopologyV1(runner, p, size);
        } else if (h.ver == 3) {
            onTopologyV3(runner, p, size);
        }
        return runner->result;
    }
    // Packets with any other command are only dumped.
    dumpHexAndAlpha("un-expected ump packet", data, static_cast<std::size_t>(length));
    return runner->result;
}

constexpr RunnerSlots kMeshSlots = {
    .onDevicePacket = runnerSlot<meshRunnerOnDevicePacket>,
    .onFabResponse = runnerSlot<meshRunnerOnFabResponse>,
    .onTimer = runnerSlot<meshRunnerOnTimer>,
};

// Clears the runner and registers its slots; this must come before startMeshRunner.
void initMeshRunner(MeshRunner* runner) {
    *runner = MeshRunner{};
    setRunnerSlots(&runner->runner, runner, kMeshSlots);
}
