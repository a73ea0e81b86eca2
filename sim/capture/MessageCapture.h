#pragma once
// Keeps a copy of each message a simulated peer sends, one file per message,
// so that real traffic can seed the parsers' fuzz corpora. Off (and free)
// until given a directory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

class MessageCapture {
public:
    MessageCapture() = default;
    explicit MessageCapture(std::string directory) : directory_(std::move(directory)) {}

    bool enabled() const { return !directory_.empty(); }
    const std::string& directory() const { return directory_; }

    // Writes DIRECTORY/LABEL-NNNNNN-PID.bin (NNNNNN counts this process's
    // messages, PID keeps two processes' files apart); characters of the label other than letters, digits, '.',
    // '_' and '-' become '_'. Does nothing when off; a write that fails is
    // lost silently, the peer serves on.
    void write(std::string_view label, std::span<const uint8_t> bytes) const;
    void write(std::string_view label, std::string_view text) const;

private:
    std::string directory_;
};
