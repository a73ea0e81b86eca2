#pragma once
// Whole-system figures: the engine binary on its UI port, and the service
// loop in-process.

#include <string>

// Medians of the `version` round trip, in microseconds, for one placement
// of the client and the servers on CPUs.
struct RoundTripFigures {
    double engine = 0;
    double echo = 0;          // a bare echo server: one reply
    double twoReplyEcho = 0;  // an echo server that sends "S ACK" first, as the engine does
    int samples = 0;
    int lost = 0;
};

struct EngineFigures {
    RoundTripFigures sameCpu;   // client and server share one CPU
    RoundTripFigures crossCpu;  // client and server on two CPUs
    bool hasCrossCpu = false;
    double idleCpuFraction = 0;  // of one core
    double peakRssMiB = 0;
};

// Starts the engine once: idle cost over `idleSeconds`, then the `version`
// round trips, then the peak RSS.
bool measureEngine(int roundTrips, double idleSeconds, EngineFigures* figures, std::string* reason);

struct TickFigures {
    double idleTicksPerSecond = 0;
    double loadedTicksPerSecond = 0;
    double pollsPerSecond = 0;
};

// Ticks per second of an in-process service loop, idle and while a client
// polls with "?" at `pollsPerSecond`.
TickFigures measureTickCadence(double seconds, int pollsPerSecond);
