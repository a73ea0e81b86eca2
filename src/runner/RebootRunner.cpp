#include "runner/RebootRunner.h"

#include "device/UmpClient.h"
#include "device/UmpRequests.h"

namespace {

enum RebootStatus : uint32_t {
    REBOOT_START = 0,
    REBOOT_WAIT_RESTART = 1,
    REBOOT_WAIT_LINK = 2,
};

constexpr int32_t kRestartTicks = 1500;
constexpr int32_t kLinkTimeoutTicks = 3001;

}  // namespace

void initReboorRunner(RebootRunner* runner) {
    *runner = RebootRunner{};
    runner->runner.context = runner;
    runner->runner.onTimer = RebootRunnerOnTimer;
    runner->runner.needReply = 0;
}

void startRebootRunner(RebootRunner* runner, const char* session, UmpClient* client) {
    initRunnerSession(&runner->runner, session, client, "reboot");
    runner->queryCount = 0;
    if (client == nullptr) abortRunner(&runner->runner, RUNNER_ERR_DEVICE, "target device not ready");
}

int RebootRunnerOnTimer(void* context) {
    auto* self = static_cast<RebootRunner*>(context);
    Runner* runner = &self->runner;
    ++runner->ticks;
    switch (runner->status) {
        case REBOOT_START:
            requestClientReboot(runner->client);
            switchRunnerStatus(runner, REBOOT_WAIT_RESTART);
            setRunnerProgress(runner, "开始重启 ...");
            break;
        case REBOOT_WAIT_RESTART:
            if (runner->ticks > kRestartTicks) {
                reconnectClient(runner->client);
                switchRunnerStatus(runner, REBOOT_WAIT_LINK);
            }
            break;
        case REBOOT_WAIT_LINK:
            if (runner->client->status == UCS_AS_OLD_DEV || runner->client->status == UCS_AS_NEW_DEV) {
                presetRunner(runner, RUNNER_OK, "重启结束");
                submitRunner(runner);
            } else if (runner->ticks >= kLinkTimeoutTicks) {
                abortRunner(runner, RUNNER_ERR_TIMEOUT, "等待重启超时");
            }
            break;
        default:
            break;
    }
    return runner->result;
}
