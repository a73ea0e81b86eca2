/*
 * Scans a device answer word by word, where a word is a run of ASCII letters and digits. It notes
 * where the first success word and the first failure word end.
 */
#include "runner/AnswerWords.h"

#include <strings.h>

namespace {

bool isWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Compares without regard to case, and the sizes must match first, so "ok" does not match "okay".
bool sameWord(std::string_view word, std::string_view other) {
    return word.size() == other.size() && strncasecmp(word.data(), other.data(), word.size()) == 0;
}

}  // namespace

AnswerVerdict readAnswerWords(std::string_view text) {
    AnswerVerdict verdict;
    std::string_view previous;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isWordCharacter(text[i])) {
            ++i;
            continue;
        }
        std::size_t begin = i;
        while (i < text.size() && isWordCharacter(text[i])) ++i;
        std::string_view word = text.substr(begin, i - begin);
        bool ok = sameWord(word, "ok");
        // An ok right after not counts as a failure, and a failure word is never also taken as
        // success. For example, "not ok" gives a failure ending just after ok and no success.
        bool failed = sameWord(word, "error") || sameWord(word, "fail") || sameWord(word, "failed") ||
                      (ok && sameWord(previous, "not"));
        // Only the first match of each kind is kept; end is the index just past that word.
        if (failed && !verdict.failure.found) verdict.failure = {true, i};
        if ((ok || sameWord(word, "success")) && !failed && !verdict.success.found) verdict.success = {true, i};
        previous = word;
    }
    return verdict;
}
