/*
 * Ends a task on the device's answer to test_stop. An unreadable or refused answer aborts with the
 * caller's texts. A successful one submits the outcome preset earlier, then closes the runner log.
 */
#include "runner/StopAnswer.h"

#include "util/TestResponse.h"
#include "util/TimeUtil.h"

void finishOnStopAnswer(Runner* runner, const char* reply, const StopAnswerTexts& texts) {
    TestResponse response;
    if (!parseTestResponse(reply, &response)) {
        logRunner(runner, "  ERR: un-expect device response - %s\n", reply);
        abortRunner(runner, RUNNER_ERR_PARSE, texts.unreadable);
        return;
    }
    if (!response.ok) {
        logRunner(runner, "  ERR: device failed to stop - %s\n", response.error.c_str());
        abortRunner(runner, RUNNER_ERR_DEVICE, texts.failed);
        return;
    }
    logRunner(runner, "%ld: %s\n", static_cast<long>(currentMSecsSinceEpoch()), texts.done);
    submitRunner(runner);
    closeRunnerLog(runner);
}
