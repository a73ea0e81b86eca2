/*
 * Steps a runner through a device restart: wait out restartTicks, reconnect the client, then poll
 * until it is ready or identifyTicks pass.
 */
#include "runner/DeviceRestart.h"

#include "device/UmpClient.h"

void awaitDeviceRestart(Runner* runner, const DeviceRestartRules& rules, uint32_t identifyStatus) {
    // Strict test: renewal comes on the first tick past restartTicks.
    if (runner->ticks <= rules.restartTicks) return;
    reconnectClient(runner->client);
    switchRunnerStatus(runner, identifyStatus);
}

void awaitDeviceIdentity(Runner* runner, const DeviceRestartRules& rules, const char* doneText) {
    if (isClientReady(runner->client)) {
        presetRunner(runner, RUNNER_OK, doneText);
        submitRunner(runner);
    } else if (runner->ticks > rules.identifyTicks) {
        abortRunner(runner, RUNNER_ERR_TIMEOUT, "等待重启超时");
    }
}
