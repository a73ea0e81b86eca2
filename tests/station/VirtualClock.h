#pragma once
// One virtual clock for the engine and the simulated peers of a test: the
// engine's monotonic and wall clocks read it, and only the test moves it.

#include <cstdint>

#include "util/TimeUtil.h"

class VirtualClock {
public:
    VirtualClock() {
        gMicros = kStartMicros;
        setMonotonicClock(monotonic);
        setMSecsClock(wall);
        setPauseFunction(pause);
    }
    ~VirtualClock() {
        setMonotonicClock(nullptr);
        setMSecsClock(nullptr);
        setPauseFunction(nullptr);
    }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    int64_t micros() const { return gMicros; }
    void set(int64_t micros) { gMicros = micros; }

private:
    // Far from zero, so that no deadline computed back from it goes negative.
    static constexpr int64_t kStartMicros = 1'000'000'000;
    static constexpr int64_t kWallAtStartMs = 1'790'000'000'000;

    static int64_t monotonic() { return gMicros; }
    // A pause inside one call of the engine's: the time passes at once.
    static void pause(int64_t ms) { gMicros += ms * 1000; }
    static int64_t wall() { return kWallAtStartMs + (gMicros - kStartMicros) / 1000; }

    static inline int64_t gMicros = 0;
};
