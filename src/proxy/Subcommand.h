#pragma once
// The second dispatch level: a command word's table of sub-words, each row
// with what it runs and the lines `help` gives for it.

#include <span>
#include <string_view>

struct ProxyServer;
struct UmpClient;

// The request's words (session first) and count; the target is the ready
// device, or nullptr for sub-commands that do not need one.
using SubcommandFunction = void (*)(ProxyServer* server, char** words, int count, UmpClient* target);

inline constexpr int kSubcommandWord = 2;

// A line of the engine's `help` listing, not a reply text of its own.
consteval std::string_view helpLine(std::string_view line) { return line; }

struct Subcommand {
    const char* word;
    const char* kind;  // the word after it that a two-word sub-command needs; nullptr: none
    SubcommandFunction function;
    // The `help` lines: the first is also listed under the command word. No
    // lines: help does not know the sub-command.
    std::string_view help[3];
    // Listed under the command word, but `help <command> <word>` gives nothing.
    bool listedOnly = false;
};

// A command word's rows.
using SubcommandTable = std::span<const Subcommand> (*)();

// The row for `word` (and `kind` when the row needs one); nullptr if none.
const Subcommand* findSubcommand(std::span<const Subcommand> rows, const char* word, const char* kind);

// Runs the row of the request's sub-word on the ready target. Without a
// target it replies ERR `noTarget`, without a row ERR `unknown`.
void runSubcommand(ProxyServer* server, std::span<const Subcommand> rows, char** words, int count,
                   const char* unknown, const char* noTarget);
