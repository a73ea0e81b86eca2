#pragma once
// The signal generator, reached through liblxi (VXI-11, SCPI text). Every
// call blocks the engine for at most its 3000 ms liblxi time-out. Any failed
// send or receive closes the generator; the next checkOpenGenerator opens it
// again.

#include <cstdint>

inline constexpr int32_t kInstrumentClosed = -9999;
inline constexpr int kInstrumentTimeoutMs = 3000;

struct Generator {
    char reply[2048];
    char command[2048];
    int32_t handle;  // liblxi device, or kInstrumentClosed
    char identity[128];
};

void initGenerator(Generator* generator);
bool isGeneratorOpen(const Generator* generator);
// 0 when already open (nothing sent), else the result of openGenerator.
int checkOpenGenerator(Generator* generator, const char* address);
int openGenerator(Generator* generator, const char* address);
void closeGenerator(Generator* generator);
int queryGeneratorName(Generator* generator);
int setGeneratorPower(Generator* generator, int levelDbm);
int setGeneratorPowerFreq(Generator* generator, int freqMhz, int levelDbm);
