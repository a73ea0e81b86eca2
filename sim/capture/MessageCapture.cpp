/*
 * Writes each captured message to its own file under the capture directory. The name is built from
 * the cleaned label, a counter shared by the whole process and the process id, and the text
 * overload reuses the byte overload.
 */
#include "MessageCapture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace {

// Atomic, so messages written at the same time from different threads still take different
// numbers.
std::atomic<unsigned> gCount{0};

char fileNameChar(char c) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    return keep ? c : '_';
}

}  // namespace

void MessageCapture::write(std::string_view label, std::span<const uint8_t> bytes) const {
    if (directory_.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    std::string name;
    for (char c : label.substr(0, 80)) name += fileNameChar(c);
    char number[32];
    // For example, the seventh message of process 4321 gets the suffix "-000007-4321.bin".
    std::snprintf(number, sizeof number, "-%06u-%d.bin", ++gCount, static_cast<int>(getpid()));
    std::string path = directory_ + "/" + name + number;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

void MessageCapture::write(std::string_view label, std::string_view text) const {
    write(label, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
