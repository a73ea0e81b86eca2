/*
 * Reads a log file bit by bit with pread from a kept offset and splits the bytes into lines for a
 * sink. readNewLines first finishes the open file, starting over if it has shrunk below the
 * offset. It then compares the inode and device under the path with the open file's, and on a
 * change opens the new file and reads it from its start. handOver carries an unended last line in
 * pending across calls and drops any line that grows past kMaxLineBytes.
 */
#include "LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line longer than this is no record of ours; it is dropped whole.
constexpr std::size_t kMaxLineBytes = 1 << 20;

void handOver(LogTail* tail, std::string_view chunk, const LineSink& sink) {
    while (!chunk.empty()) {
        std::size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            // Once pending plus this chunk passes 1 MiB with no line feed, pending is freed and
            // bytes are skipped until the next line feed.
            if (tail->pending.size() + chunk.size() > kMaxLineBytes) {
                tail->pending.clear();
                tail->droppingLine = true;
            } else if (!tail->droppingLine) {
                tail->pending.append(chunk);
            }
            return;
        }
        std::string_view piece = chunk.substr(0, end);
        chunk.remove_prefix(end + 1);
        // This line feed ends an over-long line, so that line is never handed over.
        if (tail->droppingLine) {
            tail->droppingLine = false;
        } else if (!tail->pending.empty()) {
            tail->pending.append(piece);
            // The joined line can pass the limit only with this last piece, and is then dropped.
            if (tail->pending.size() <= kMaxLineBytes) sink(tail->pending);
            tail->pending.clear();
        } else if (!piece.empty()) {
            sink(piece);
        }
    }
}

void readToEnd(LogTail* tail, const LineSink& sink) {
    char buffer[1 << 16];
    for (;;) {
        // pread leaves the file position alone, so offset is the only read position; 0 (end) or an
        // error stops.
        ssize_t got = pread(tail->file.get(), buffer, sizeof buffer, tail->offset);
        if (got <= 0) return;
        tail->offset += got;
        handOver(tail, std::string_view(buffer, static_cast<std::size_t>(got)), sink);
    }
}

void startOver(LogTail* tail) {
    tail->offset = 0;
    tail->pending.clear();
    tail->droppingLine = false;
    ++tail->restarts;
}

}  // namespace

void readNewLines(LogTail* tail, const LineSink& sink) {
    if (tail->file.valid()) {
        struct stat open{};
        // A size below what was read means the file was truncated in place.
        if (fstat(tail->file.get(), &open) == 0 && open.st_size < tail->offset) startOver(tail);
        readToEnd(tail, sink);
    }
    struct stat named{};
    if (stat(tail->path.c_str(), &named) != 0) return;
    // The same file is still under the name: it has already been read above.
    if (tail->file.valid() && named.st_ino == tail->inode && named.st_dev == tail->device) return;
    // A new file under the name: the old one has been read to its end above;
    // its unended last line is lost with it.
    UniqueFd file(open(tail->path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened{};
    if (!file.valid() || fstat(file.get(), &opened) != 0) return;
    // Only a switch away from a followed file counts as a restart; the first open does not.
    if (tail->file.valid()) startOver(tail);
    tail->file = std::move(file);
    tail->inode = opened.st_ino;
    tail->device = opened.st_dev;
    tail->offset = 0;
    tail->pending.clear();
    tail->droppingLine = false;
    readToEnd(tail, sink);
}
