/*
 * Turns the argument vector into one EngineOptions value, prints the help text, and for the check
 * action loads a configuration once and turns the verdict into an exit status.
 */
#include "app/EngineOptions.h"

#include <cstring>

#include "config/FabConfig.h"

// Only argv[1] chooses the action: "radadodev -v x" prints the version, "radadodev a b" is too
// many arguments, and "radadodev --check" alone is an error.
EngineOptions parseEngineOptions(int argc, char** argv) {
    // "-v" wins whatever follows it.
    if (argc < 2) return {ENGINE_SERVE, nullptr, nullptr};
    const char* first = argv[1];
    if (std::strcmp(first, "-v") == 0) return {ENGINE_PRINT_VERSION, nullptr, nullptr};
    if (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0) {
        return {ENGINE_PRINT_USAGE, nullptr, nullptr};
    }
    if (std::strcmp(first, "--check") == 0) {
        if (argc == 3) return {ENGINE_CHECK_CONFIG, argv[2], nullptr};
        return {ENGINE_USAGE_ERROR, nullptr, argc < 3 ? "--check needs the file to check" : "too many arguments"};
    }
    // configPath carries the unknown option here, so main can print it after the reason.
    if (first[0] == '-') return {ENGINE_USAGE_ERROR, first, "unknown option"};
    if (argc > 2) return {ENGINE_USAGE_ERROR, nullptr, "too many arguments"};
    return {ENGINE_SERVE, first, nullptr};
}

void printEngineUsage(FILE* out) {
    std::fputs("usage: radadodev [FILE]          serve the operator UI on UDP port 6062 with the configuration\n"
               "                                 FILE (default ../cfg/fab.cfg)\n"
               "       radadodev --check FILE    validate the configuration FILE: exit 0 when it is usable,\n"
               "                                 1 with every fault it has\n"
               "       radadodev -v              print the version\n"
               "       radadodev -h, --help      print this help\n",
               out);
}

int checkFabConfigFile(const char* path) {
    // Static storage, so the configuration record lives for the whole process rather than on the
    // stack.
    static FabConfig config;
    if (readFabConfigFile(&config, path)) {
        std::printf("fab config %s is valid\n", path);
        return kExitConfigValid;
    }
    std::printf("fab config %s is NOT valid\n", path);
    return kExitConfigInvalid;
}
