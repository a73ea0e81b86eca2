#pragma once
// The record line of the last finished task of each recent session, for the
// `record` command: a fixed table, the entry used least recently taken over
// by a new session.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/TaskRecord.h"
#include "util/FixedText.h"

inline constexpr std::size_t kTaskRecordSessions = 16;

struct StoredTaskRecord {
    FixedText<64> session;  // empty: a free entry
    uint64_t lastUsed;
    std::size_t length;
    char line[kTaskRecordLineBytes];  // without the line feed
};

struct TaskRecordStore {
    StoredTaskRecord entries[kTaskRecordSessions];
    uint64_t uses;
};

// Keeps `line` (a results line; its line feed is dropped) as the session's
// last record. An empty line forgets the session's record.
void rememberTaskRecord(TaskRecordStore* store, std::string_view session, std::string_view line);
// The session's last record, or an empty text when none is kept.
std::string_view findTaskRecord(const TaskRecordStore* store, std::string_view session);
