#include "util/TimeUtil.h"

#include <ctime>

namespace {

MSecsClock gClock = nullptr;

}  // namespace

void setMSecsClock(MSecsClock clock) { gClock = clock; }

int64_t currentMSecsSinceEpoch() {
    if (gClock != nullptr) return gClock();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
