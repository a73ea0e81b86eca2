#pragma once
// Debug procedures of the UI commands ta1, ta2 and ta3: console output only;
// the engine's own Analyzer record is never touched.

void testAnalyzerOrigin(const char* address);
void testAnalyzerMix(const char* address);
void testAnalyzerTop(const char* address);
