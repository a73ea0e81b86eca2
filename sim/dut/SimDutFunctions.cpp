// The device's functional tests: the fab operations with their JSON answers,
// the mesh build and its reports, the button; and the progress of a firmware
// upgrade.

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "SimDut.h"
#include "device/tsp_ump.h"

namespace {

// A mesh report head is 23 bytes: a 16-byte client name, a 32-bit task, then version, status and
// node count.
constexpr std::size_t kMeshHeadSize = 23;  // client[16], task, version, status, node count
constexpr std::size_t kMeshV3CountOffset = 44;
constexpr std::size_t kMeshNodesMax = 8;
constexpr char kMeshClient[] = "RadAdodev";
constexpr uint16_t kUpgradeDownload = 1;
constexpr uint16_t kUpgradeInstall = 4;
constexpr uint8_t kLinkUp = 2;
constexpr uint8_t kLinkDown = 1;

// Runs of spaces count as one separator, so "build  1" gives "build" and "1".
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
        std::size_t end = line.find(' ', pos);
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

template <typename T>
bool readNumber(std::string_view text, T& out, long long low, long long high) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be the number. "12x", an empty string or a value outside low..high is
    // rejected, and out is left unchanged.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return false;
    out = static_cast<T>(value);
    return true;
}

// "1,2,...": one to eight node ids, none 0.
std::optional<std::vector<uint16_t>> readNodeList(std::string_view text) {
    std::vector<uint16_t> nodes;
    while (true) {
        std::size_t comma = text.find(',');
        uint16_t node = 0;
        // An empty item, as in "1,,2", fails. So does a ninth node, because the count is checked
        // before each one is added.
        if (!readNumber(text.substr(0, comma), node, 1, 0xFFFF) || nodes.size() == kMeshNodesMax) return std::nullopt;
        nodes.push_back(node);
        if (comma == std::string_view::npos) return nodes;
        text.remove_prefix(comma + 1);
    }
}

std::string buildResult(int result) {
    return textf(R"({"type":"build","result":%d})", result);
}

Frame meshReportHead(int32_t task, uint8_t version, uint8_t status, std::size_t nodes) {
    Frame p(kMeshHeadSize, 0);
    putText(p, 0, 16, kMeshClient);
    writeLe32(p.data() + 16, static_cast<uint32_t>(task));
    p[20] = version;
    p[21] = status;
    p[22] = static_cast<uint8_t>(nodes);
    return p;
}

Frame meshTopologyPayload(int32_t task, const SimDutMesh& mesh, const std::vector<uint16_t>& nodes) {
    std::size_t n = std::min(nodes.size(), kMeshNodesMax);
    // The device itself is node 0 and always up; its peers are linked unless the build fails.
    auto status = [&](std::size_t k) {
        return k == 0 || mesh.outcome != SimDutMesh::Outcome::kFail ? kLinkUp : kLinkDown;
    };
    Frame p = meshReportHead(task, mesh.version, 0, n);
    // After the head come eight 2-byte id slots, then 2 bytes of link states at 2 bits per node, 4
    // nodes per byte. Node 5, for example, lands in byte 40 at shift 2.
    p.resize(kMeshHeadSize + 2 * kMeshNodesMax + 2, 0);
    for (std::size_t k = 0; k < n; ++k) {
        writeLe16(p.data() + kMeshHeadSize + 2 * k, nodes[k]);
        p[kMeshHeadSize + 2 * kMeshNodesMax + k / 4] |= static_cast<uint8_t>(status(k) << (2 * (k % 4)));
    }
    if (mesh.version != 3) return p;
    // Version 3 pads with zeros to byte 44, then adds the count and 5 bytes per node: its id, a
    // peer and its link state. Node 0's peer is node 1 (or 0 when it is alone); every other node's
    // peer is node 0.
    p.resize(kMeshV3CountOffset, 0);
    p.push_back(static_cast<uint8_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        uint16_t peer = k == 0 ? (n > 1 ? nodes[1] : 0) : nodes[0];
        appendLe16(p, nodes[k]);
        appendLe16(p, peer);
        p.push_back(status(k));
    }
    return p;
}

}  // namespace

std::pair<int, int> SimDut::mcuRateCounts() const {
    const SimDutBehaviour& b = config_.behaviour;
    uint32_t host = ntohl(config_.ip);
    // Unless configured, the counts come from the IP in host order and fall in 95..105. A host
    // value of 23, for example, gives rx 95+1=96 and tx 95+2=97.
    int rx = 95 + static_cast<int>(host % 11), tx = 95 + static_cast<int>(host / 11 % 11);
    return {b.mcuRateRx.value_or(rx), b.mcuRateTx.value_or(tx)};
}

std::string SimDut::fabOperation(const std::string& line, int64_t nowMs, std::vector<Frame>& reports) {
    std::vector<std::string> words = splitWords(line);
    const std::string word = words.empty() ? std::string() : words[0];
    const SimDutBehaviour& b = config_.behaviour;
    if (word == "mcurate") {
        auto [rx, tx] = mcuRateCounts();
        return textf(R"({"type":"mcurate","rx":%d,"tx":%d,"rxstatus":%d,"txstatus":%d})", rx, tx, b.mcuRateRxStatus,
                     b.mcuRateTxStatus);
    }
    if (word == "build") return meshBuild(words, nowMs, reports);
    if (word == "clear") {
        wipeFiles();
        log("clear: stored files wiped");
        return R"({"type":"clear","result":0})";
    }
    if (word == "clear_devicesn") {
        // This empties the property at key {1,1}, which the log calls the device serial.
        properties_[{1, 1}].clear();
        log("clear_devicesn: device serial emptied");
        return R"({"type":"clear_devicesn","result":0})";
    }
    if (word == "led") {
        int led = 0;
        // led needs exactly one argument in 0..255; otherwise it answers result 1.
        if (words.size() != 2 || !readNumber(words[1], led, 0, 255)) return R"({"type":"led","result":1})";
        return textf(R"({"type":"led","led":%d})", led);
    }
    return R"({"type":"unknown","result":1})";
}

// "build NETWORK TASK N NODE,NODE,...": answered at once, the measuring
// report follows the answer and the topology report comes mesh_ms later.
std::string SimDut::meshBuild(const std::vector<std::string>& words, int64_t nowMs, std::vector<Frame>& reports) {
    uint32_t network = 0;
    int32_t task = 0;
    int third = 0;
    std::optional<std::vector<uint16_t>> nodes;
    // A build needs exactly five words; the node list must hold 1 to 8 ids.
    if (words.size() != 5 || !readNumber(words[1], network, 0, 0xFFFFFFFFLL) ||
        !readNumber(words[2], task, INT32_MIN, INT32_MAX) || !readNumber(words[3], third, 0, 0xFFFF) ||
        !(nodes = readNodeList(words[4]))) {
        log("mesh build refused: expected build NETWORK TASK N NODE[,NODE...] with 1 to 8 nodes");
        return buildResult(1);
    }
    // Only one build may be pending at a time. Because kNone schedules no report, builds with that
    // outcome never block each other.
    if (isPending(PendingKind::kMesh)) {
        log("mesh build refused: another build is still measuring");
        return buildResult(1);
    }
    const SimDutBehaviour& b = config_.behaviour;
    Frame measuring = meshReportHead(task, b.mesh.version, 0, nodes->size());
    // The measuring payload adds the peer count (nodes minus one) and mesh_ms capped at 16 bits. A
    // mesh_ms of 70000, for example, is sent as 65535.
    appendLe16(measuring, static_cast<uint16_t>(nodes->size() - 1));
    appendLe16(measuring, static_cast<uint16_t>(std::clamp<int64_t>(b.meshMs, 0, 0xFFFF)));
    reports.push_back(umpReport(kUmpMeshMeasuring, measuring, "mesh measuring report"));
    const char* outcome = b.mesh.outcome == SimDutMesh::Outcome::kNone   ? "no topology report"
                          : b.mesh.outcome == SimDutMesh::Outcome::kFail ? "peers not linked"
                                                                         : "all linked";
    log(textf("mesh build of network %u, task %d, %zu nodes: measuring, topology version %u in %lld ms: %s", network,
              task, nodes->size(), b.mesh.version, static_cast<long long>(b.meshMs), outcome));
    if (b.mesh.outcome != SimDutMesh::Outcome::kNone)
        schedule({nowMs + b.meshMs, PendingKind::kMesh, {}, kUmpMeshTopology,
                  meshTopologyPayload(task, b.mesh, *nodes), false});
    return buildResult(0);
}

Frame SimDut::buttonFrame() const {
    log("button pressed");
    // The button is reported with status 0 and key 1.
    return textReplyFrame(TSP_FAB_OPER_REPLY, 0, R"({"type":"button","key":1})");
}

void SimDut::startUpgrade(const SimDutUpgrade& upgrade, std::span<const uint8_t> requester, int64_t nowMs) {
    struct Step {
        uint16_t stage;
        int8_t percent;
        bool finished;
        const char* message;
    };
    static constexpr Step kSteps[] = {
        {kUpgradeDownload, 10, false, "downloading"},  {kUpgradeDownload, 50, false, "downloading"},
        {kUpgradeDownload, 100, true, "download done"}, {kUpgradeInstall, 50, false, "installing"},
        {kUpgradeInstall, 100, true, "install done, restarting"},
    };
    const SimDutBehaviour& b = config_.behaviour;
    if (b.upgrade == SimDutUpgradeOutcome::kNone) {
        log("upgrade: no progress reports (upgrade=none)");
        return;
    }
    // A failing upgrade sends only the three download steps, so no install or restart follows.
    std::size_t steps = b.upgrade == SimDutUpgradeOutcome::kFail ? 3 : std::size(kSteps);
    for (std::size_t i = 0; i < steps; ++i) {
        const Step& step = kSteps[i];
        // Each payload holds the requester's bytes, cut or zero-padded to 16. Then come the stage
        // (16-bit), the sequence (32-bit), the percent, the finished flag, the upgrade type and
        // the NUL-terminated message.
        Frame payload(requester.begin(), requester.end());
        payload.resize(16, 0);
        appendLe16(payload, step.stage);
        appendLe32(payload, upgrade.sequence);
        payload.push_back(static_cast<uint8_t>(step.percent));
        payload.push_back(step.finished ? 1 : 0);
        payload.push_back(upgrade.type);
        payload.insert(payload.end(), step.message, step.message + std::strlen(step.message) + 1);
        // Spread evenly over upgrade_ms; the last of a whole upgrade restarts the device.
        int64_t due = nowMs + b.upgradeMs * static_cast<int64_t>(i + 1) / static_cast<int64_t>(std::size(kSteps));
        // Only the fifth step carries the restart, so it happens only after the install is done.
        bool restartAfter = i + 1 == std::size(kSteps);
        schedule({due, PendingKind::kUpgrade, {}, UMP_UPGRADE_STATUS, std::move(payload), restartAfter});
    }
    log(textf("upgrade: %zu progress reports within %lld ms%s", steps, static_cast<long long>(b.upgradeMs),
              steps == std::size(kSteps) ? ", then a restart" : ", stopping after the download (upgrade=fail)"));
}
