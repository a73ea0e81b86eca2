/*
 * Keeps a fixed table holding the last results line of each session. When a new session needs
 * room, the entry written least recently is reused.
 */
#include "proxy/TaskRecordStore.h"

#include <cstring>

namespace {

// Prefers the session's own entry, then the first free one, otherwise the one with the smallest
// lastUsed. The first loop scans the whole table before any free entry is taken, so a session
// never holds two entries.
StoredTaskRecord* entryFor(TaskRecordStore* store, std::string_view session) {
    StoredTaskRecord* oldest = &store->entries[0];
    for (StoredTaskRecord& entry : store->entries) {
        if (!entry.session.empty() && entry.session == session) return &entry;
    }
    for (StoredTaskRecord& entry : store->entries) {
        if (entry.session.empty()) return &entry;
        if (entry.lastUsed < oldest->lastUsed) oldest = &entry;
    }
    return oldest;
}

}  // namespace

void rememberTaskRecord(TaskRecordStore* store, std::string_view session, std::string_view line) {
    if (session.empty()) return;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    StoredTaskRecord* entry = entryFor(store, session);
    // A line that is empty after its line feed is dropped, or too long for the entry, is not
    // stored. The old record is cleared only if the chosen entry is this session's own, so an
    // unrelated entry is left untouched.
    if (line.empty() || line.size() >= sizeof entry->line) {
        if (entry->session == session) entry->session.clear();
        return;
    }
    entry->session.assign(session);
    // uses only grows, so the latest write has the largest lastUsed and entryFor evicts the
    // oldest.
    entry->lastUsed = ++store->uses;
    std::memcpy(entry->line, line.data(), line.size());
    entry->length = line.size();
}

std::string_view findTaskRecord(const TaskRecordStore* store, std::string_view session) {
    if (session.empty()) return {};
    for (const StoredTaskRecord& entry : store->entries) {
        if (!entry.session.empty() && entry.session == session) return {entry.line, entry.length};
    }
    return {};
}
