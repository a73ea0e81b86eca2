#pragma once
// Every text the engine can put into a UI reply, with its English meaning,
// the likely cause and what to do: one table that radctl reads and that
// docs/replies.md shows (printed by `reply-table`, kept equal by a test).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace radctl {

struct ReplyMeaning {
    std::string_view verb;  // "OK", "ERR", "WIP", "NAK", or "OK/ERR" for a text both can carry
    // The text after the verb; "{}" stands for any text (a number, a name,
    // the device's own words).
    std::string_view text;
    std::string_view meaning;
    std::string_view cause;
    std::string_view action;
    bool timeOut = false;  // the task ended because something did not answer in time
};

std::span<const ReplyMeaning> replyMeanings();

// Whether `text` is `pattern` with each "{}" standing for any text (an empty
// one included). Blanks and line feeds at either end do not count.
bool matchesReplyText(std::string_view pattern, std::string_view text);

// The row of a reply text (what follows the verb), or nullptr. Of several
// rows that match, the one with the most fixed text wins.
const ReplyMeaning* findReplyMeaning(std::string_view text);

// For a final reply (OK or ERR) of `session` ("<session> <verb> <text>")
// whose text is not plain ASCII: "  = <meaning>", the line radctl prints
// under it. Nothing for anything else, or for a text the table lacks.
std::optional<std::string> englishMeaningLine(std::string_view datagram, std::string_view session);

// Whether a task that ended with `result` and `reply` (the verb and text,
// without the session) ended on a time-out: -12, the older 200, or a reply
// whose row says so (runners with their own codes for a time-out).
bool endedOnTimeOut(int64_t result, std::string_view reply);

// The table as the Markdown file docs/replies.md.
std::string formatReplyTableMarkdown();

}  // namespace radctl
