#pragma once
// One finished task as a line of JSON for the results log:
// {"start_ms":..,"end_ms":..,"session":"..","task":"..","target":"..",
//  "device_sn":"..","board_sn":"..","result":..,"reply":"..","values":{..},
//  "command":"..","duration_ms":..}
// The members that came later go last, so that readers of the first ones
// need not change. Written into a caller's buffer; the line is valid JSON
// whatever the texts hold: quotes, backslashes and control characters are
// escaped, bytes that are not UTF-8 become U+FFFD, and a text that does not
// fit is cut at a character boundary. The texts are written in order, so the
// reply and then the command, last of them, are the ones cut.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/TaskValues.h"

struct TaskRecord {
    int64_t startMs;
    int64_t endMs;
    std::string_view session;
    std::string_view task;
    std::string_view target;
    std::string_view deviceSn;
    std::string_view boardSn;
    int32_t result;
    std::string_view reply;
    const TaskValues* values;  // nullptr: none
    std::string_view command;  // as typed, without the session word
    int64_t durationMs;
};

// Room for the longest texts the engine holds, escaped, with no cut.
inline constexpr std::size_t kTaskRecordLineBytes = 12288;

// Writes the line, ending in '\n' and terminated, into `out`; returns its
// length, or 0 when `capacity` cannot hold even a line with empty texts.
std::size_t formatTaskRecord(const TaskRecord& record, char* out, std::size_t capacity);

// Appends `text` as a JSON string, escaped as in the line, to the terminated
// text in `out`; a text that does not fit is cut at a character boundary.
// Returns the new length; `out` is left as it was when not even the quotes fit.
std::size_t appendJsonString(char* out, std::size_t capacity, std::string_view text);
