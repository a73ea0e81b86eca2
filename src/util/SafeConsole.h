#pragma once
// The console and the runner logs carry text that came from outside (UI
// words, device answers, mDNS names). Control bytes in it are shown as '?',
// so no peer can move the cursor, clear the screen or forge lines on an
// operator's terminal.

#include <cstddef>
#include <string_view>

// Replaces every byte below 0x20 that is not in `kept`, and 0x7f, with '?'.
void maskControlBytes(char* text, std::size_t length, std::string_view kept);

// Makes stdout a stream that masks control bytes (line feeds and tabs are
// kept) on their way to descriptor 1, fully buffered in `buffer`.
bool installSafeConsole(char* buffer, std::size_t size);
