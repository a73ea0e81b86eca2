#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01, for console time stamps and the
// runners' time rules.
int64_t currentMSecsSinceEpoch();

// Tests walk a runner through its time rules on a clock of their own;
// nullptr puts the system clock back.
using MSecsClock = int64_t (*)();
void setMSecsClock(MSecsClock clock);

// Monotonic microseconds, for deadlines that wall-clock jumps must not move.
int64_t monotonicMicros();
