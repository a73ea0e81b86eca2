/*
 * Opens the log for appending, creating its directory once when it is missing. It then ends any
 * last line left without a line feed and writes the new line in a single write. The result tells
 * whether the file opened, whether the whole line went out, and the errno of a failure.
 */
#include "util/LineAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/FixedText.h"
#include "util/UniqueFd.h"

namespace {

// mkdir -p, on a copy of the path in a fixed buffer.
bool makeDirectories(const char* directory) {
    FixedText<512> path;
    path.assign(directory);
    // Starts at 1 so a leading '/' is not tried as an empty path, and runs through the terminator
    // so the last component is made too: "a/b" makes "a", then "a/b". An existing component counts
    // as made.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (path.data[i] != '/' && path.data[i] != '\0') continue;
        char kept = path.data[i];
        path.data[i] = '\0';
        bool made = mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
        path.data[i] = kept;
        if (!made) return false;
    }
    return true;
}

void endTornLine(int fd) {
    struct stat info{};
    char last = '\n';
    if (fstat(fd, &info) != 0 || info.st_size == 0) return;
    // A last byte other than a line feed means an earlier write was cut; the added line feed
    // closes that line.
    if (pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') (void)!write(fd, "\n", 1);
}

}  // namespace

LineAppendResult appendWholeLine(const char* path, const char* directory, std::string_view line) {
    // Read as well, for the last byte endTornLine looks at.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
    UniqueFd file(open(path, kFlags, 0644));
    // Only a missing path (ENOENT) with a directory given is retried, and only once.
    if (!file.valid() && errno == ENOENT && directory != nullptr && makeDirectories(directory)) {
        file.reset(open(path, kFlags, 0644));
    }
    if (!file.valid()) return {false, false, errno};
    endTornLine(file.get());
    ssize_t written = write(file.get(), line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return {true, true, 0};
    // A short write gives error 0; a partial line is ended so the next record starts on a line of
    // its own.
    int error = written < 0 ? errno : 0;
    if (written > 0) (void)!write(file.get(), "\n", 1);
    return {false, true, error};
}
