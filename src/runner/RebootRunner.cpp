#include "runner/RebootRunner.h"

#include "device/UmpClient.h"
#include "device/UmpRequests.h"

namespace {

constexpr struct {
    int32_t restartTicks = ticksFromMs(15000);  // before the link is taken up again
    int32_t identifyTicks = ticksFromMs(30000);  // for the device to identify itself again
} kRules;

enum RebootStatus : uint32_t {
    REBOOT_START = 0,
    REBOOT_WAIT_RESTART = 1,
    REBOOT_WAIT_LINK = 2,
};

}  // namespace

void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "reboot");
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
            if (runner->ticks > kRules.restartTicks) {
                reconnectClient(runner->client);
                switchRunnerStatus(runner, REBOOT_WAIT_LINK);
            }
            break;
        case REBOOT_WAIT_LINK:
            if (runner->client->status == UCS_AS_OLD_DEV || runner->client->status == UCS_AS_NEW_DEV) {
                presetRunner(runner, RUNNER_OK, "重启结束");
                submitRunner(runner);
            } else if (runner->ticks > kRules.identifyTicks) {
                abortRunner(runner, RUNNER_ERR_TIMEOUT, "等待重启超时");
            }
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
