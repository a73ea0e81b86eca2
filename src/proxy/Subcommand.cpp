/*
 * Looks up a command word's sub-word in its table and runs the matching row against the ready
 * target.
 */
#include "proxy/Subcommand.h"

#include <cstring>

#include "proxy/ProxyIO.h"

const Subcommand* findSubcommand(std::span<const Subcommand> rows, const char* word, const char* kind) {
    for (const Subcommand& row : rows) {
        if (std::strcmp(row.word, word) != 0) continue;
        // A row with no kind matches on its word alone. A row with a kind matches only when kind
        // is given and equal, so a lookup with a nullptr kind skips two-word rows.
        if (row.kind == nullptr || (kind != nullptr && std::strcmp(row.kind, kind) == 0)) return &row;
    }
    return nullptr;
}

void runSubcommand(ProxyServer* server, std::span<const Subcommand> rows, char** words, int count,
                   const char* unknown, const char* noTarget) {
    // The target is checked before the sub-word, so an unknown sub-word sent to a device that is
    // not ready gets the noTarget error.
    UmpClient* target = requireReadyTarget(server, noTarget);
    if (target == nullptr) return;
    if (const Subcommand* row = findSubcommand(rows, words[kSubcommandWord], nullptr)) {
        row->function(server, words, count, target);
        return;
    }
    reportUiError(server, unknown);
}
