/*
 * Prints an optional title with the length, then sixteen bytes a line. Each line shows the bytes
 * in hex, with an extra gap after the eighth, then " - " and the same bytes as characters, using
 * '.' for unprintable ones.
 */
#include "util/st_log.h"

#include <cctype>
#include <cstdio>

void dumpHexAndAlpha(const char* title, const uint8_t* data, std::size_t length) {
    if (title != nullptr) std::printf("> %s len:%d\n", title, static_cast<int>(length));
    // Holds one line's sixteen characters, the space for the gap and the terminator.
    char chars[20];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 16 == 0 && i != 0) {
            chars[used] = '\0';
            std::printf(" - %s\n", chars);
            used = 0;
        }
        if (i % 16 == 0) std::printf("    ");
        if (i % 16 == 8) {
            std::printf(" ");
            chars[used++] = ' ';
        }
        std::printf(" %02x", data[i]);
        chars[used++] = std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
    }
    std::size_t partial = length % 16;
    if (partial != 0) {
        // Pads a short last line with three spaces for each missing byte.
        for (std::size_t pad = partial; pad < 16; ++pad) std::printf("   ");
    }
    chars[used] = '\0';
    // With no bytes, only a line feed follows the title.
    if (length == 0) {
        std::printf("\n");
    } else {
        std::printf(" - %s\n", chars);
    }
}
