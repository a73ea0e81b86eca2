#pragma once
// Reads a device's free-text answer by whole words, in any case: "OK"
// inside "TOKEN" or "BROKEN" is no success.

#include <cstddef>
#include <string_view>

// Where a word of the answer ends: the text after it is what it says.
struct WordMatch {
    bool found = false;
    std::size_t end = 0;
};

struct AnswerVerdict {
    WordMatch success;  // the first "ok" or "success"
    WordMatch failure;  // the first "error", "fail", "failed" or "not ok"
};

AnswerVerdict readAnswerWords(std::string_view text);
