#include "proxy/Subcommand.h"

#include <cstring>

const Subcommand* findSubcommand(std::span<const Subcommand> rows, const char* word, const char* kind) {
    for (const Subcommand& row : rows) {
        if (std::strcmp(row.word, word) != 0) continue;
        if (row.kind == nullptr || (kind != nullptr && std::strcmp(row.kind, kind) == 0)) return &row;
    }
    return nullptr;
}
