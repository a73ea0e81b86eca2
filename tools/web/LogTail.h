#pragma once
// Follows a log that another program appends JSON lines to: each call hands
// over the complete lines written since the last one. A last line without
// its line feed (still being written, or cut short by a crash) waits until it
// is ended; a file that was renamed away (rotated) is read to its end before
// the new one is followed from its start, and one that was truncated in
// place is read again from its start.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/UniqueFd.h"

struct LogTail {
    std::string path;
    UniqueFd file;
    ino_t inode = 0;
    dev_t device = 0;
    off_t offset = 0;      // how far `file` has been read
    std::string pending;   // the start of a line whose end is not yet there
    bool droppingLine = false;  // the line under way is too long to be a record
    std::size_t restarts = 0;  // rotations and truncations seen
};

using LineSink = std::function<void(std::string_view line)>;

// Hands every new complete line (without its line feed; empty lines are
// skipped) to `sink`. A missing file is a log not yet written: no lines.
void readNewLines(LogTail* tail, const LineSink& sink);
