#pragma once
// The engine's clocks. Everything that reads or waits out time goes through
// function pointers set once (the real clocks unless a test puts its own in
// place), so that a test can run the engine, its ticks and its time rules on
// a virtual clock it moves itself.

#include <cstdint>

// Wall-clock milliseconds since 1970-01-01, for console time stamps and the
// runners' time rules.
int64_t currentMSecsSinceEpoch();

// Monotonic microseconds, for deadlines that wall-clock jumps must not move
// (the service loop's tick cadence among them).
int64_t monotonicMicros();


// Waits ms milliseconds without serving anything (an instrument settling
// inside one call); on a test's clock, that clock moves on instead.
void pauseMillis(int64_t ms);

using MSecsClock = int64_t (*)();
using MicrosClock = int64_t (*)();
using PauseFunction = void (*)(int64_t ms);

// nullptr puts the system clock back.
void setMSecsClock(MSecsClock clock);
void setMonotonicClock(MicrosClock clock);
void setPauseFunction(PauseFunction pause);

// The service loop's tick: runners count their waits in ticks.
inline constexpr int64_t kTickMs = 10;

// A wait in milliseconds as the ticks that cover it, and back.
constexpr int32_t ticksFromMs(int64_t ms) { return static_cast<int32_t>((ms + kTickMs - 1) / kTickMs); }
constexpr int64_t msFromTicks(int64_t ticks) { return ticks * kTickMs; }
// Whole seconds, for the operator's texts.
constexpr int secondsFromTicks(int64_t ticks) { return static_cast<int>(msFromTicks(ticks) / 1000); }
