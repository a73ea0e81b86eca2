#pragma once

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01, for console time stamps.
int64_t currentMSecsSinceEpoch();

// Monotonic microseconds, for deadlines that wall-clock jumps must not move.
int64_t monotonicMicros();
