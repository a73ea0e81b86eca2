#pragma once
// The device's answer to "test_stop" after a calibration has preset its
// outcome: an unreadable answer or a failure ends the task with its own
// text, success sends the preset outcome.

#include "runner/Runner.h"

struct StopAnswerTexts {
    const char* unreadable;  // ERR text, code -1
    const char* failed;      // ERR text, code -2
    const char* done;        // log line on success, after the time stamp
};

void finishOnStopAnswer(Runner* runner, const char* reply, const StopAnswerTexts& texts);
