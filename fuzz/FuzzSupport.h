#pragma once
// Shared set-up of the fuzz targets: a private scratch directory and a quiet
// console (the engine logs every request to standard output).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

inline std::string& scratchDir() {
    static std::string dir;
    return dir;
}

// Creates the scratch directory once; it is removed when the process exits.
inline const std::string& makeScratchDir() {
    std::string& dir = scratchDir();
    if (!dir.empty()) return dir;
    char pattern[] = "/tmp/radado-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir = pattern;
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(scratchDir(), error);
    });
    return dir;
}

inline void silenceStdout() {
    std::fflush(stdout);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

}  // namespace fuzzsupport
