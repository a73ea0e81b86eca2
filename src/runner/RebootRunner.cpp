/*
 * Drives the reboot task through three timer-only states. The first tick sends the reboot request;
 * after that the shared restart helpers take over. awaitDeviceRestart is handed the link state to
 * move on to, and awaitDeviceIdentity the text to finish with. Only onTimer is in the slot table,
 * so ticks alone move it on.
 */
#include "runner/RebootRunner.h"

#include "device/UmpRequests.h"
#include "runner/DeviceRestart.h"

namespace {

constexpr struct {
    DeviceRestartRules restart = kDeviceRestartRules;
} kRules;

enum RebootStatus : uint32_t {
    REBOOT_START = 0,
    REBOOT_WAIT_RESTART = 1,
    REBOOT_WAIT_LINK = 2,
};

}  // namespace

void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "reboot");
    // abortRunner sets the status to FAILED, so later ticks fall to the default case and send
    // nothing.
    if (client == nullptr) abortRunner(&runner->runner, RUNNER_ERR_DEVICE, "target device not ready");
}

int RebootRunnerOnTimer(RebootRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    switch (runner->status) {
        case REBOOT_START:
            requestClientReboot(runner->client);
            switchRunnerStatus(runner, REBOOT_WAIT_RESTART);
            setRunnerProgress(runner, "开始重启 ...");
            break;
        case REBOOT_WAIT_RESTART:
            awaitDeviceRestart(runner, kRules.restart, REBOOT_WAIT_LINK);
            break;
        case REBOOT_WAIT_LINK:
            awaitDeviceIdentity(runner, kRules.restart, "重启结束");
            break;
        default:
            break;
    }
    return runner->result;
}

constexpr RunnerSlots kRebootSlots = {
    .onTimer = runnerSlot<RebootRunnerOnTimer>,
};

// Its final reply goes out as a deposit, fetched by the UI's next poll.
void initReboorRunner(RebootRunner* runner) {
    *runner = RebootRunner{};
    setRunnerSlots(&runner->runner, runner, kRebootSlots);
    runner->runner.needReply = 0;
}
