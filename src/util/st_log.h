#pragma once
// File name kept: see docs/naming.md.

#include <cstddef>
#include <cstdint>

// Prints a hex and character dump, sixteen bytes a line, to standard output.
void dumpHexAndAlpha(const char* title, const uint8_t* data, std::size_t length);
