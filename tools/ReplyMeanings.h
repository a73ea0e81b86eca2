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

// A result code of the results log. Codes from -13 down mean different
// things in different tasks; some tasks use a common code otherwise too.
struct ResultCode {
    std::string_view task;  // the start of the record's task name; empty: any task
    int64_t code;
    std::string_view meaning;
    bool timeOut = false;
};

std::span<const ResultCode> resultCodes();

// The task's own meaning of `code`, else the common one, else nullptr.
const ResultCode* findResultCode(std::string_view task, int64_t code);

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

// Whether `task`, ended with `result` and `reply` (the verb and text,
// without the session), ended on a time-out. The reply's row says so where
// there is one (a runner may use its own code for a time-out, or -12 for
// something else); otherwise the code does.
bool endedOnTimeOut(std::string_view task, int64_t result, std::string_view reply);

// Both tables as the Markdown file docs/replies.md.
std::string formatReplyTableMarkdown();

}  // namespace radctl
