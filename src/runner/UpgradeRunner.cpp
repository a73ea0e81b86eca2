/*
 * Runs a firmware upgrade task. The first tick sends the upgrade request; device status packets
 * then report download and install progress. A finished install hands over to the shared restart
 * helpers, which wait for the device to go down and then identify itself again. Status only moves
 * forward through START, RUNNING, RESTARTING and RECONNECTING; the timer handles each status, and
 * packets are read only while RUNNING.
 */
#include "runner/UpgradeRunner.h"

#include <cstring>

#include "config/FabConfig.h"
#include "device/UmpRequests.h"
#include "device/tsp_ump.h"
#include "runner/DeviceRestart.h"
#include "util/st_log.h"

namespace {

constexpr struct {
    int32_t runTicks = ticksFromMs(160000);  // download and install
    DeviceRestartRules restart = kDeviceRestartRules;
} kRules;

enum UpgradeStatus : uint32_t {
    UPGRADE_START = 0,
    UPGRADE_RUNNING = 1,
    UPGRADE_RESTARTING = 2,
    UPGRADE_RECONNECTING = 3,
};

// Report bytes before the message text: stage at offset 16, task at 18, progress at 22, finished
// flag at 23.
constexpr std::size_t kReportSize = 25;  // up to the message text

bool isDownloadStage(uint16_t stage) { return stage == 1 || stage == 2 || stage == 3 || stage == 0x1107; }
bool isInstallStage(uint16_t stage) { return stage == 4 || stage == 5 || stage == 6 || stage == 0x110F; }

// Only the task name depends on the type; any other value still runs, under the unknown label.
const char* taskNameOf(uint32_t type) {
    switch (type) {
        case 1: return "upgrade rom";
        case 2: return "upgrade mcu";
        case 3: return "upgrade app";
        default: return "upgrade <unknown>";
    }
}

}  // namespace

void startUpgradeRunner(UpgradeRunner* runner, const char* session, UmpClient* client, uint32_t upgradeType,
                        const char* md5, const char* url) {
    initRunnerSession(&runner->runner, session, client, taskNameOf(upgradeType));
    openRunnerLog(&runner->runner, runner->config->logDir.c_str(), session);
    runner->upgradeType = upgradeType;
    runner->md5.assign(md5);
    runner->url.assign(url);
}

int upgradeRunnerOnTimer(UpgradeRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    switch (runner->status) {
        case UPGRADE_START:
            // The type goes out as a single byte.
            requestClientUpgrade(runner->client, static_cast<uint8_t>(self->upgradeType), self->md5.c_str(),
                                 self->url.c_str());
            switchRunnerStatus(runner, UPGRADE_RUNNING);
            setRunnerProgress(runner, "开始升级 ...");
            break;
        case UPGRADE_RUNNING:
            // Covers download and install together, from the request until the packet for the
            // finished install.
            if (runner->ticks > kRules.runTicks) abortRunner(runner, RUNNER_ERR_TIMEOUT, "升级过程超时");
            break;
        case UPGRADE_RESTARTING:
            // These helpers end the task themselves; awaitDeviceRestart moves the run to
            // RECONNECTING.
            awaitDeviceRestart(runner, kRules.restart, UPGRADE_RECONNECTING);
            break;
        case UPGRADE_RECONNECTING:
            awaitDeviceIdentity(runner, kRules.restart, "升级、重启结束");
            break;
        default:
            break;
    }
    return runner->result;
}

int upgradeRunnerOnDevicePacket(UpgradeRunner* self, const uint8_t* data, int length) {
    Runner* runner = &self->runner;
    // Packets in other statuses, or shorter than the UMP header, are dropped without logging.
    if (runner->status != UPGRADE_RUNNING || data == nullptr || length < static_cast<int>(kUmpHeadSize)) {
        return runner->result;
    }
    // The command word sits at offset 12 of the header; packets with other commands are dumped for
    // diagnosis.
    if (readLe16(data + 12) != UMP_UPGRADE_STATUS) {
        dumpHexAndAlpha("un-expected ump packet", data, static_cast<std::size_t>(length));
        return runner->result;
    }
    const uint8_t* p = data + kUmpHeadSize;
    std::size_t size = static_cast<std::size_t>(length) - kUmpHeadSize;
    // Too short to hold the fixed report, so the packet is dropped silently.
    if (size < kReportSize) return runner->result;
    uint16_t stage = readLe16(p + 16);
    uint32_t task = readLe32(p + 18);
    auto progress = static_cast<int8_t>(p[22]);
    bool finished = p[23] != 0;
    FixedText<256> message;
    const char* text = reinterpret_cast<const char*>(p + kReportSize);
    // strnlen bounds the text by the bytes received, so an unterminated message is not read past
    // the packet.
    message.assign(std::string_view(text, strnlen(text, size - kReportSize)));
    logRunner(runner, "    task %u finished=%d progress=%d msg=%s\n", task, finished ? 1 : 0, progress,
              message.c_str());
    FixedText<512> line;
    // Only a finished install moves the run on; a finished download just shows 100%.
    if (isInstallStage(stage)) {
        if (finished) {
            setRunnerProgress(runner, "升级 100% - 等待重启 ...\n");
            switchRunnerStatus(runner, UPGRADE_RESTARTING);
        } else {
            line.format("升级 %d%% - %s\n", progress, message.c_str());
            setRunnerProgress(runner, line.c_str());
        }
    } else if (isDownloadStage(stage)) {
        if (finished) {
            line.format("下载 100%% - %s\n", message.c_str());
        } else {
            line.format("下载 %d%% - %s\n", progress, message.c_str());
        }
        setRunnerProgress(runner, line.c_str());
    }
    // A stage in neither set reaches here with only the log line written.
    return runner->result;
}

constexpr RunnerSlots kUpgradeSlots = {
    .onDevicePacket = runnerSlot<upgradeRunnerOnDevicePacket>,
    .onTimer = runnerSlot<upgradeRunnerOnTimer>,
};

void initUpgradeRunner(UpgradeRunner* runner, const FabConfig* config) {
    *runner = UpgradeRunner{};
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kUpgradeSlots);
}
