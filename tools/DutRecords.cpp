/*
 * Parses device test records, one JSON object per line, into DutEntry values and derives yield and
 * a failure pareto from a span of them. parseObject accepts a line only when it is a single JSON
 * object followed by nothing but whitespace. The typed readers then reject the record when a
 * required field is missing or has the wrong type, while optional fields keep their defaults. Each
 * entry also keeps a compact re-serialisation of its JSON. The yield and pareto functions depend
 * on the span's order, because a device's first run is simply its earliest one in the span.
 */
#include "DutRecords.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace radctl {

namespace {

// Lets a unique_ptr own a parsed tree, so it is freed on every early return.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The line as one JSON object and nothing after it.
Json parseObject(std::string_view line) {
    const char* end = nullptr;
    // With termination not required, cJSON stops after the first value and reports where it ended
    // through end.
    Json json(cJSON_ParseWithLengthOpts(line.data(), line.size(), &end, 0));
    if (!json || !cJSON_IsObject(json.get()) || end == nullptr) return nullptr;
    // Anything but whitespace after the object rejects the line, so "{...}{}" fails.
    for (const char* rest = end; rest < line.data() + line.size(); ++rest) {
        if (*rest != ' ' && *rest != '\t' && *rest != '\r' && *rest != '\n') return nullptr;
    }
    return json;
}

// Returns an empty string when printing fails, and callers treat empty as failure.
std::string compact(const cJSON* json) {
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json), cJSON_free);
    return text ? std::string(text.get()) : std::string();
}

// On a missing or non-string member this returns false and leaves out untouched, which keeps
// optional fields at their defaults.
bool readString(const cJSON* object, const char* name, std::string& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    out = item->valuestring;
    return true;
}

bool readInteger(const cJSON* object, const char* name, int64_t& out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    // Values beyond 9e15, just under 2^53, are refused so that the double still holds an exact
    // integer before the cast. Any fraction is truncated toward zero.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || std::fabs(item->valuedouble) > 9e15) return false;
    out = static_cast<int64_t>(item->valuedouble);
    return true;
}

// Null or any non-number end means that side is open.
std::optional<double> limitEnd(const cJSON* end) {
    if (cJSON_IsNumber(end) && std::isfinite(end->valuedouble)) return end->valuedouble;
    return std::nullopt;
}

// {"R": [-8, 8], "SNR": [20, null]}; a member of another form is left out.
std::vector<ValueLimit> readLimits(const cJSON* step) {
    // A member is kept only when it is a two-element array with at least one numeric end.
    // [20,null] gives low 20 and no high, while [null,null] is dropped.
    std::vector<ValueLimit> limits;
    const cJSON* all = cJSON_GetObjectItemCaseSensitive(step, "limits");
    if (!cJSON_IsObject(all)) return limits;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, all) {
        if (member->string == nullptr || !cJSON_IsArray(member) || cJSON_GetArraySize(member) != 2) continue;
        ValueLimit limit{member->string, limitEnd(cJSON_GetArrayItem(member, 0)),
                         limitEnd(cJSON_GetArrayItem(member, 1))};
        if (limit.low || limit.high) limits.push_back(std::move(limit));
    }
    return limits;
}

// A missing steps array, or any step that is not an object with a string name, rejects the whole
// record. command and verdict are optional.
bool readSteps(const cJSON* record, std::vector<StepEntry>& steps) {
    const cJSON* all = cJSON_GetObjectItemCaseSensitive(record, "steps");
    if (!cJSON_IsArray(all)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, all) {
        StepEntry step;
        if (!cJSON_IsObject(item) || !readString(item, "name", step.name)) return false;
        readString(item, "command", step.command);
        readString(item, "verdict", step.verdict);
        step.limits = readLimits(item);
        steps.push_back(std::move(step));
    }
    return true;
}

}  // namespace

std::optional<std::string> compactObjectLine(std::string_view line) {
    Json json = parseObject(line);
    if (!json) return std::nullopt;
    std::string text = compact(json.get());
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<DutEntry> parseDutEntry(std::string_view line) {
    Json json = parseObject(line);
    if (!json) return std::nullopt;
    const cJSON* r = json.get();
    DutEntry entry;
    if (!readInteger(r, "start_ms", entry.startMs) || !readInteger(r, "end_ms", entry.endMs) ||
        !readString(r, "verdict", entry.verdict) || !readSteps(r, entry.steps))
        return std::nullopt;
    // The verdict must be exactly one of these three, so "MAYBE" refuses the line.
    if (entry.verdict != "PASS" && entry.verdict != "FAIL" && entry.verdict != "ERROR") return std::nullopt;
    readString(r, "plan", entry.plan);
    readString(r, "device_sn", entry.deviceSn);
    readString(r, "board_sn", entry.boardSn);
    // A null failed_step is not a string, so failedStep stays empty.
    readString(r, "failed_step", entry.failedStep);  // null when none
    entry.json = compact(r);
    if (entry.json.empty()) return std::nullopt;
    return entry;
}

// A device is keyed by deviceSn, falling back to boardSn. An entry with neither is always kept as
// its own device. The returned pointers and the string_view keys point into passes, so they are
// valid only while that storage lives. For example, D1 FAIL, D1 PASS and D2 PASS yield D1 FAIL and
// D2 PASS.
std::vector<const DutEntry*> firstPasses(std::span<const DutEntry> passes) {
    std::map<std::string_view, const DutEntry*> first;
    std::vector<const DutEntry*> out;
    for (const DutEntry& pass : passes) {
        std::string_view device = pass.deviceSn.empty() ? pass.boardSn : pass.deviceSn;
        if (device.empty() || first.emplace(device, &pass).second) out.push_back(&pass);
    }
    return out;
}

// passes counts every run, devices counts the first runs, and firstPass counts the first runs that
// passed. Five runs over three devices with one first-run PASS give 5, 3 and 1.
FirstPassYield firstPassYield(std::span<const DutEntry> passes) {
    std::vector<const DutEntry*> first = firstPasses(passes);
    FirstPassYield yield;
    yield.passes = passes.size();
    yield.devices = first.size();
    yield.firstPass = static_cast<std::size_t>(
        std::ranges::count_if(first, [](const DutEntry* pass) { return pass->verdict == "PASS"; }));
    return yield;
}

std::vector<StepFailures> failPareto(std::span<const DutEntry> passes) {
    std::map<std::string, std::size_t> counts;
    for (const DutEntry& pass : passes) {
        // Every FAIL or ERROR run counts, keyed by its failed step. An empty failedStep gets its
        // own empty-named bucket.
        if (pass.verdict != "PASS") ++counts[pass.failedStep];
    }
    std::vector<StepFailures> sorted;
    for (const auto& [step, failures] : counts) sorted.push_back({step, failures});
    // The map already orders steps by name, and the stable sort by count, descending, keeps that
    // name order among ties.
    std::ranges::stable_sort(sorted,
                             [](const StepFailures& a, const StepFailures& b) { return a.failures > b.failures; });
    return sorted;
}

}  // namespace radctl
