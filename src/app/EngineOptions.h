#pragma once
// The engine's command line: serve, print the version or the usage, or check
// a configuration file and exit.

#include <cstdio>

enum EngineAction {
    ENGINE_SERVE = 0,
    ENGINE_PRINT_VERSION = 1,
    ENGINE_PRINT_USAGE = 2,
    ENGINE_CHECK_CONFIG = 3,
    ENGINE_USAGE_ERROR = 4,
};

struct EngineOptions {
    EngineAction action;
    const char* configPath;  // none: serve from the default path
    const char* fault;       // what is wrong with a refused command line
};

// Exit statuses of the actions that do not serve.
inline constexpr int kExitConfigValid = 0;
inline constexpr int kExitConfigInvalid = 1;
inline constexpr int kExitUsageError = 2;

EngineOptions parseEngineOptions(int argc, char** argv);
void printEngineUsage(FILE* out);
// Reads and validates the file once, as the engine would load it, printing
// every fault; then one line with the verdict. Returns the exit status.
int checkFabConfigFile(const char* path);
