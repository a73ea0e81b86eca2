/*
 * Reading and waiting go through three function pointers that start on the system functions. Each
 * setter replaces one of them, and nullptr restores the system function.
 */
#include "util/TimeUtil.h"

#include <ctime>

namespace {

int64_t systemMSecsSinceEpoch() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Example: tv_sec 2 and tv_nsec 345678901 give 2345 ms; the nanoseconds are truncated, not
    // rounded.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t systemMonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void systemPause(int64_t ms) {
    // Splits ms into whole seconds and nanoseconds as nanosleep needs: 1500 gives 1 s and
    // 500000000 ns.
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

MSecsClock gWallClock = systemMSecsSinceEpoch;
MicrosClock gMonotonicClock = systemMonotonicMicros;
PauseFunction gPause = systemPause;

}  // namespace

void setMSecsClock(MSecsClock clock) { gWallClock = clock != nullptr ? clock : systemMSecsSinceEpoch; }
void setMonotonicClock(MicrosClock clock) { gMonotonicClock = clock != nullptr ? clock : systemMonotonicMicros; }
void setPauseFunction(PauseFunction pause) { gPause = pause != nullptr ? pause : systemPause; }

int64_t currentMSecsSinceEpoch() { return gWallClock(); }
int64_t monotonicMicros() { return gMonotonicClock(); }
void pauseMillis(int64_t ms) { gPause(ms); }
