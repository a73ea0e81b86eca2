/*
 * Replaces stdout with a fopencookie stream. Its writer copies each flushed chunk, up to 4096
 * bytes at a time, into a local buffer, masks it and writes it to descriptor 1, retrying on EINTR
 * and on partial writes. The old stdout is flushed first so its pending text goes out before the
 * masked stream takes over.
 */
#include "util/SafeConsole.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::string_view kConsoleKept = "\n\t";

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t writeMasked(void*, const char* data, std::size_t size) {
    char chunk[4096];
    for (std::size_t done = 0; done < size;) {
        std::size_t part = size - done < sizeof chunk ? size - done : sizeof chunk;
        for (std::size_t i = 0; i < part; ++i) chunk[i] = data[done + i];
        maskControlBytes(chunk, part, kConsoleKept);
        // Reports the bytes already written so stdio knows how far it got; it returns -1 only when
        // nothing went out.
        if (!writeAll(chunk, part)) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += part;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void maskControlBytes(char* text, std::size_t length, std::string_view kept) {
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Example: the escape byte 0x1b that starts a cursor sequence becomes '?', while a line
        // feed in kept stays.
        if ((byte < 0x20 && kept.find(text[i]) == std::string_view::npos) || byte == 0x7f) text[i] = '?';
    }
}

bool installSafeConsole(char* buffer, std::size_t size) {
    std::fflush(stdout);
    cookie_io_functions_t functions{};
    functions.write = writeMasked;
    FILE* console = fopencookie(nullptr, "w", functions);
    if (console == nullptr) return false;
    // Fully buffered: nothing reaches the terminal until the buffer fills or stdout is flushed,
    // and the caller's buffer must outlive the stream.
    std::setvbuf(console, buffer, _IOFBF, size);
    stdout = console;
    return true;
}
