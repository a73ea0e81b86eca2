/*
 * Prints help for the engine's commands from the uiCommandForms table, and names the valid next
 * words when a command is incomplete or wrong. Forms are matched by their leading words, split at
 * blanks. printCommandHelp prints every form that begins with the words asked; when none does, it
 * finds the longest beginning that still names forms, to tell which word is wrong. subwordHint
 * turns an engine ERR listed in uiSubwordRefusals into the same kind of hint, using validNextWords
 * to list the allowed words.
 */
#include "RadctlHelp.h"

#include <algorithm>

#include "proxy/CommandGuide.h"

namespace radctl {

namespace {

constexpr std::size_t kTextColumns = 78;
constexpr std::string_view kTextIndent = "      ";
constexpr std::string_view kNeedsDevice =
    "Needs a ready device under test (add or check target); without one it answers a not-ready ERR.";

// Splits at each single blank: "a b" gives {"a", "b"}, and an empty text gives no words.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        std::size_t end = text.find(' ');
        words.push_back(text.substr(0, end));
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

// Whether the form's words begin with `words`.
bool formBeginsWith(const UiCommandForm& form, std::span<const std::string_view> words) {
    std::vector<std::string_view> own = splitWords(form.words);
    // Every form begins with an empty list of words, so no words match all forms.
    return own.size() >= words.size() && std::equal(words.begin(), words.end(), own.begin());
}

// Prints `text` wrapped at blanks, each line indented.
void printWrapped(std::FILE* out, std::string_view text, std::string_view indent) {
    while (!text.empty()) {
        // With the six-blank indent the room is 72 columns.
        std::size_t room = kTextColumns - indent.size();
        std::size_t cut = text.size();
        if (cut > room) {
            // Cuts at the last blank within room; a first word longer than the room is printed
            // whole on its own line rather than split.
            cut = text.rfind(' ', room);
            if (cut == text.npos || cut == 0) cut = std::min(text.find(' '), text.size());
        }
        std::fprintf(out, "%.*s%.*s\n", static_cast<int>(indent.size()), indent.data(), static_cast<int>(cut),
                     text.data());
        text.remove_prefix(cut);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
}

void printForm(std::FILE* out, const UiCommandForm& form) {
    std::fprintf(out, "  %.*s", static_cast<int>(form.words.size()), form.words.data());
    if (!form.arguments.empty()) {
        std::fprintf(out, " %.*s", static_cast<int>(form.arguments.size()), form.arguments.data());
    }
    std::fputc('\n', out);
    std::string text(form.action);
    text += ' ';
    text += form.replies;
    if (form.needsDevice) {
        text += ' ';
        text += kNeedsDevice;
    }
    printWrapped(out, text, kTextIndent);
}

std::string joinWords(std::span<const std::string_view> words) {
    std::string joined;
    for (std::string_view word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

std::string listWords(const std::vector<std::string_view>& words) {
    std::string list;
    for (std::string_view word : words) {
        if (!list.empty()) list += ", ";
        list += word;
    }
    return list;
}

}  // namespace

std::vector<std::string_view> validNextWords(std::span<const std::string_view> words) {
    std::vector<std::string_view> next;
    for (const UiCommandForm& form : uiCommandForms()) {
        if (!formBeginsWith(form, words)) continue;
        std::vector<std::string_view> own = splitWords(form.words);
        if (own.size() == words.size()) continue;
        std::string_view word = own[words.size()];
        // Each next word is listed once, in the order its first form has in the table.
        if (std::find(next.begin(), next.end(), word) == next.end()) next.push_back(word);
    }
    return next;
}

int printCommandHelp(std::span<const std::string> words, std::FILE* out, std::FILE* err) {
    std::vector<std::string_view> asked(words.begin(), words.end());
    // "poll" is accepted as the name of the "?" command.
    if (!asked.empty() && asked.front() == "poll") asked.front() = "?";
    // With no words the introduction is printed, then every form, since all forms match an empty
    // beginning.
    if (asked.empty()) {
        printWrapped(out,
                     "The engine's commands, sent as radctl [options] COMMAND [ARG...]. Unless said otherwise a "
                     "command is answered ACK, then one OK or ERR; a task that runs for a while shows WIP progress "
                     "until it ends. An ERR whose text is not English is explained in the operator guide.",
                     "");
    }
    bool found = false;
    for (const UiCommandForm& form : uiCommandForms()) {
        if (!formBeginsWith(form, asked)) continue;
        printForm(out, form);
        found = true;
    }
    if (found) return 0;

    // The longest beginning that names forms tells which word is wrong.
    auto namesForms = [&](std::size_t count) {
        return std::ranges::any_of(uiCommandForms(), [&](const UiCommandForm& form) {
            return formBeginsWith(form, std::span(asked).first(count));
        });
    };
    std::size_t known = 0;
    while (known < asked.size() && namesForms(known + 1)) ++known;
    if (known == 0) {
        std::fprintf(err, "radctl: no command '%.*s'; radctl help lists them all\n",
                     static_cast<int>(asked.front().size()), asked.front().data());
        return 2;
    }
    std::span<const std::string_view> command = std::span(asked).first(known);
    std::vector<std::string_view> next = validNextWords(command);
    // A command without sub-words followed by arguments: help is printed for the command alone,
    // whose words name forms, so the recursion returns 0.
    if (next.empty()) {
        // Arguments after a command without sub-words.
        return printCommandHelp(std::vector<std::string>(command.begin(), command.end()), out, err);
    }
    std::fprintf(err, "radctl: '%s' takes one of: %s\n", joinWords(command).c_str(), listWords(next).c_str());
    return 2;
}

std::optional<std::string> subwordHint(std::span<const std::string> words, std::string_view reply,
                                       std::string_view session) {
    std::string prefix(session);
    prefix += " ERR ";
    // Only an ERR reply for this session is considered; the text after "ERR " must begin with a
    // listed refusal's error.
    if (!reply.starts_with(prefix)) return std::nullopt;
    std::string_view error = reply.substr(prefix.size());
    for (const UiSubwordRefusal& refusal : uiSubwordRefusals()) {
        if (!error.starts_with(refusal.error)) continue;
        std::vector<std::string_view> command = splitWords(refusal.words);
        // The refusal applies only when the words sent begin with its command words; the first
        // refusal that matches gives the hint.
        if (words.size() < command.size() || !std::equal(command.begin(), command.end(), words.begin())) continue;
        std::vector<std::string_view> next = validNextWords(command);
        return "radctl: '" + std::string(refusal.words) + "' takes one of: " + listWords(next) + " (radctl help " +
               std::string(refusal.words) + ")";
    }
    return std::nullopt;
}

}  // namespace radctl
