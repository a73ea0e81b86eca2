#pragma once
// Shared set-up of the fuzz targets: a private scratch directory and a quiet
// console (the engine logs every request to standard output).

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/UmpManager.h"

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

// A device table with one identified device on loopback whose requests go
// to the discard port: the runners under test can send without a network.
inline void initDiscardTarget(UmpManager* manager) {
    initUmpManager(manager, "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    initUmpClient(&manager->clients[0], manager, htonl(INADDR_LOOPBACK), UCS_AS_OLD_DEV);
    manager->clients[0].peer.sin_port = htons(9);
}

}  // namespace fuzzsupport
