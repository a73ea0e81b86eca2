#pragma once
// `cpuid`: reads the CPU id (page 3, tag 28) and answers it in hex; the
// serial-number tags that may come back instead are answered as text.

#include "runner/Runner.h"
#include "util/FixedText.h"

struct CpuidRunner {
    Runner runner;
    FixedText<16> word;  // "cpuid"
};

void initCpuidRunner(CpuidRunner* runner);
void startCpuidRunner(CpuidRunner* runner, const char* session, UmpClient* client, const char* word);
int CpuidRunnerOnTimer(CpuidRunner* self);  // name kept: see docs/naming.md
int CpuidRunnerOnDevicePacket(CpuidRunner* self, const uint8_t* data, int length);  // name kept: see docs/naming.md
