#pragma once
// The operations that differ between an LXI analyzer and the E8600B, one
// table per kind. The identity an open sets selects the table; every
// operation goes through it.

#include "instrument/Analyzer.h"

struct AnalyzerBackend {
    // Sends the command buffer / receives into the reply buffer; below 0
    // on failure.
    int (*send)(Analyzer* analyzer);
    int (*receive)(Analyzer* analyzer, int timeoutMs);
    // Releases the open handle; the record is cleared afterwards.
    void (*release)(Analyzer* analyzer);
    int (*queryName)(Analyzer* analyzer);
    int (*setSpectrum)(Analyzer* analyzer, int centreMhz, float lossDb);
    int (*queryACPower)(Analyzer* analyzer, AcpReading* reading);
};

extern const AnalyzerBackend kLxiAnalyzerBackend;
extern const AnalyzerBackend kE8600bAnalyzerBackend;

const AnalyzerBackend& analyzerBackend(const Analyzer* analyzer);
