#pragma once
// The spectrum analyzer: an LXI analyzer through liblxi, or the E8600B over
// a plain TCP SCPI socket (port 5025), behind the same operations. Every
// call blocks the engine for a bounded time. Any failed send or receive
// closes the analyzer; the next checkOpenAnalyzer opens it again.

#include <cstdint>

inline constexpr int kAnalyzerLongTimeoutMs = 6000;  // log plot and peak data
inline constexpr uint16_t kE8600bPort = 5025;
inline constexpr const char* kE8600bIdentity = "E8600B";

// Reply could not be read: missing separators / a field that is no number.
inline constexpr int kAnalyzerReplyMissingFields = -99991;
inline constexpr int kAnalyzerReplyNotANumber = -99992;

struct Analyzer {
    char reply[2048];
    char command[2048];
    int32_t handle;  // liblxi device or the E8600B socket; -9999 when closed
    char identity[128];
    int32_t centre;  // MHz
    float loss;      // dB
    uint32_t links;  // links opened so far: a new link has lost every set-up
};

struct AcpReading {
    float power;
    float low;
    float high;
};

void initAnalyzer(Analyzer* analyzer);
bool isAnalyzerOpen(const Analyzer* analyzer);
[[nodiscard]] int checkOpenAnalyzer(Analyzer* analyzer, const char* address);
[[nodiscard]] int openAnalyzer(Analyzer* analyzer, const char* address);
void closeAnalyzer(Analyzer* analyzer);
[[nodiscard]] int queryAnalyzerName(Analyzer* analyzer);
[[nodiscard]] int setSpectrumAnalysis(Analyzer* analyzer, int centreMhz, float lossDb);
[[nodiscard]] int queryAnalyzerACPower(Analyzer* analyzer, AcpReading* reading);
int setPhaseNoiseAnalysis(Analyzer* analyzer);
int requestAutoTune(Analyzer* analyzer);
[[nodiscard]] int queryLogPlot(Analyzer* analyzer, int trace, double* values, int capacity);
[[nodiscard]] int setACPowerInterface(Analyzer* analyzer);
[[nodiscard]] int setPeakSearchInterface(Analyzer* analyzer);
[[nodiscard]] int readPeakData(Analyzer* analyzer);
[[nodiscard]] int setCHPowerInterface(Analyzer* analyzer);
[[nodiscard]] int queryCHPower(Analyzer* analyzer, int centreMhz);
[[nodiscard]] int queryAnalyzerCHPower(Analyzer* analyzer, AcpReading* reading, int centreMhz, int stat);

// E8600B branch.
[[nodiscard]] int openAnalyzerE8600B(Analyzer* analyzer, const char* address);
[[nodiscard]] int setAnalyzerE8600B(Analyzer* analyzer, int centreMhz);

// Readers of the ACP replies, free of I/O so they can be tested and fuzzed.
[[nodiscard]] int parseLxiAcpReply(const char* reply, AcpReading* reading);
[[nodiscard]] int parseE8600bAcpReply(const char* reply, float loss, AcpReading* reading);
// Whether a "CONFigure?" reply says the E8600B is in ACP mode.
bool isE8600bAcpMode(const char* reply);
