#pragma once
// `radctl help [command [sub-word]]`: the engine's commands in English, from
// the command guide next to its dispatcher, and the hint under a refusal of
// an unknown sub-word.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace radctl {

// Prints the forms of every command, or of the one that `words` begin;
// returns radctl's exit status (2 when `words` name no command).
int printCommandHelp(std::span<const std::string> words, std::FILE* out, std::FILE* err);

// The sub-words that may follow `words`, in the guide's order.
std::vector<std::string_view> validNextWords(std::span<const std::string_view> words);

// For a reply refusing an unknown sub-word of the request `words`, the line
// that lists the valid ones.
std::optional<std::string> subwordHint(std::span<const std::string> words, std::string_view reply,
                                       std::string_view session);

}  // namespace radctl
