/*
 * Holds the records of the two logs in memory and turns them into the JSON API's answers.
 * refreshStationStore passes new lines through the parsers. Each task record adds its numbers to
 * per-series sample lists and is kept for the tables up to kKeptTasks. Each device pass records
 * its steps' limits and is kept. resultsJson and dutsJson pick rows newest first, then list them
 * oldest first. summaryJson combines first-pass yield, the fail Pareto and per-series spread, Cpk
 * and histogram.
 */
#include "StationStore.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "proxy/ResultsLog.h"

namespace {

// Passes are grouped into epoch-millisecond hours; only the newest 48 hours are reported.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr std::size_t kYieldHours = 48;
constexpr int kHistogramBins = 20;

void addTask(StationStore* store, ParsedTask parsed) {
    for (const radctl::NamedNumber& number : parsed.numbers) {
        // Samples are never trimmed, unlike the task list below.
        store->samples[SeriesKey{parsed.key, number.first}].push_back(number.second);
    }
    // At the cap the oldest tenth (20000) goes in one erase, so the shifting cost comes once per
    // 20000 records.
    if (store->tasks.size() >= kKeptTasks) store->tasks.erase(store->tasks.begin(), store->tasks.begin() + kKeptTasks / 10);
    store->tasks.push_back(std::move(parsed.entry));
}

void addPass(StationStore* store, DutEntry entry) {
    for (const StepEntry& step : entry.steps) {
        MeasureKey key = measureKeyOf(step.command);
        // A later pass's limit replaces an earlier one for the same series.
        for (const ValueLimit& limit : step.limits) store->limits[SeriesKey{key, limit.value}] = limit;
    }
    store->passes.push_back(std::move(entry));
}

std::string number(double value) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) return "null";
    char text[40];
    // Six significant digits: 0.1234567 prints as 0.123457.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string optionalNumber(const std::optional<double>& value) { return value ? number(*value) : "null"; }

// The counting rule is radctl duts's: see DutRecords.h.
void appendYield(std::string& out, const std::vector<DutEntry>& passes) {
    radctl::FirstPassYield yield = radctl::firstPassYield(passes);
    std::map<int64_t, std::pair<std::size_t, std::size_t>> hours;  // hour start: devices, passed
    for (const DutEntry* pass : radctl::firstPasses(passes)) {
        // Rounds down to the hour's start: 7,250,000 ms becomes 7,200,000.
        auto& hour = hours[pass->startMs - pass->startMs % kHourMs];
        ++hour.first;
        if (pass->verdict == "PASS") ++hour.second;
    }
    while (hours.size() > kYieldHours) hours.erase(hours.begin());
    out += "\"yield\":{\"passes\":" + std::to_string(yield.passes) + ",\"devices\":" + std::to_string(yield.devices) +
           ",\"first_pass\":" + std::to_string(yield.firstPass) + ",\"first_pass_yield\":" +
           (yield.devices == 0 ? std::string("null")
                               : number(static_cast<double>(yield.firstPass) / static_cast<double>(yield.devices))) +
           ",\"hours\":[";
    bool comma = false;
    for (const auto& [start, counts] : hours) {
        if (comma) out += ',';
        comma = true;
        out += "{\"start_ms\":" + std::to_string(start) + ",\"devices\":" + std::to_string(counts.first) +
               ",\"first_pass\":" + std::to_string(counts.second) +
               ",\"first_pass_yield\":" + number(static_cast<double>(counts.second) / counts.first) + "}";
    }
    out += "]}";
}

void appendPareto(std::string& out, const std::vector<DutEntry>& passes) {
    std::vector<radctl::StepFailures> sorted = radctl::failPareto(passes);
    out += "\"pareto\":[";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        // An empty step name is sent as null.
        out += "{\"step\":" + (sorted[i].step.empty() ? std::string("null") : jsonQuoted(sorted[i].step)) +
               ",\"failures\":" + std::to_string(sorted[i].failures) + "}";
    }
    out += "]";
}

struct Spread {
    double mean = 0;
    double sd = 0;
    double min = 0;
    double max = 0;
};

Spread spreadOf(const std::vector<double>& samples) {
    // Needs at least one sample; min and max start at the first one.
    Spread s{0, 0, samples.front(), samples.front()};
    double m2 = 0;
    std::size_t n = 0;
    for (double x : samples) {  // Welford: steady for values far from zero
        ++n;
        double delta = x - s.mean;
        s.mean += delta / n;
        m2 += delta * (x - s.mean);
        s.min = std::min(s.min, x);
        s.max = std::max(s.max, x);
    }
    // Sample deviation over n−1: for 1 and 3 the mean is 2, m2 is 2 and sd is sqrt(2) ≈ 1.414. A
    // single sample gives 0, which leaves cpk empty.
    s.sd = n > 1 ? std::sqrt(m2 / (n - 1)) : 0;
    return s;
}

// Against the limits that are set; nothing without a limit or a spread.
std::optional<double> cpkOf(const Spread& s, const ValueLimit* limit) {
    if (limit == nullptr || s.sd <= 0) return std::nullopt;
    double cpk = INFINITY;
    // Each set limit's distance in units of 3 sd, and the nearer side wins. Mean 10, sd 1 and
    // limits 4..13 give 1 on the high side and 2 on the low side, so cpk is 1.
    if (limit->high) cpk = std::min(cpk, (*limit->high - s.mean) / (3 * s.sd));
    if (limit->low) cpk = std::min(cpk, (s.mean - *limit->low) / (3 * s.sd));
    // A limit with neither side set leaves infinity, which is reported as no cpk.
    return std::isfinite(cpk) ? std::optional<double>(cpk) : std::nullopt;
}

void appendHistogram(std::string& out, const std::vector<double>& samples, const Spread& s, const ValueLimit* limit) {
    double low = s.min;
    double high = s.max;
    // The range widens to take in the limits so they fall on the chart.
    if (limit != nullptr && limit->low) low = std::min(low, *limit->low);
    if (limit != nullptr && limit->high) high = std::max(high, *limit->high);
    // When all samples are equal and there is no wider limit, a unit range around the value keeps
    // width above zero.
    if (high <= low) {
        low -= 0.5;
        high += 0.5;
    }
    double width = (high - low) / kHistogramBins;
    std::vector<std::size_t> counts(kHistogramBins, 0);
    for (double x : samples) {
        // With low 0 and width 0.5, x = 1.2 lands in bin 2. The clamp puts x equal to high (bin
        // 20) into the last bin.
        int bin = static_cast<int>((x - low) / width);
        ++counts[std::clamp(bin, 0, kHistogramBins - 1)];
    }
    out += ",\"histogram\":{\"low\":" + number(low) + ",\"width\":" + number(width) + ",\"counts\":[";
    for (int i = 0; i < kHistogramBins; ++i) {
        if (i > 0) out += ',';
        out += std::to_string(counts[i]);
    }
    out += "]}";
}

void appendValues(std::string& out, const StationStore& store) {
    out += "\"values\":[";
    bool comma = false;
    for (const auto& [series, samples] : store.samples) {
        if (samples.empty()) continue;
        auto found = store.limits.find(series);
        // A series without limits still reports its spread, with null limits and cpk.
        const ValueLimit* limit = found == store.limits.end() ? nullptr : &found->second;
        Spread s = spreadOf(samples);
        if (comma) out += ',';
        comma = true;
        out += "{\"measure\":" + jsonQuoted(series.key.measure) + ",\"freq\":" + jsonQuoted(series.key.freq) +
               ",\"value\":" + jsonQuoted(series.value) + ",\"count\":" + std::to_string(samples.size()) +
               ",\"mean\":" + number(s.mean) + ",\"sd\":" + number(s.sd) + ",\"min\":" + number(s.min) +
               ",\"max\":" + number(s.max) + ",\"low_limit\":" + optionalNumber(limit ? limit->low : std::nullopt) +
               ",\"high_limit\":" + optionalNumber(limit ? limit->high : std::nullopt) +
               ",\"cpk\":" + optionalNumber(cpkOf(s, limit));
        appendHistogram(out, samples, s, limit);
        out += '}';
    }
    out += "]";
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void openStationStore(StationStore* store, const std::string& logDir) {
    store->results.path = logDir + "/" + kResultsFileName;
    store->duts.path = logDir + "/" + kDutsFileName;
    // Reads everything already in the logs.
    refreshStationStore(store);
}

void refreshStationStore(StationStore* store) {
    readNewLines(&store->results, [store](std::string_view line) {
        if (std::optional<ParsedTask> entry = parseTaskEntry(line)) {
            addTask(store, std::move(*entry));
        } else {
            // Lines that parse as no record are counted rather than stopping the read.
            ++store->skippedLines;
        }
    });
    readNewLines(&store->duts, [store](std::string_view line) {
        if (std::optional<DutEntry> entry = parseDutEntry(line)) {
            addPass(store, std::move(*entry));
        } else {
            ++store->skippedLines;
        }
    });
}

std::string resultsJson(const StationStore& store, const ResultsQuery& query) {
    std::vector<const TaskEntry*> picked;
    // Walks newest first so that `last` keeps the most recent matching records.
    for (auto it = store.tasks.rbegin(); it != store.tasks.rend() && picked.size() < query.last; ++it) {
        if (!query.session.empty() && it->session != query.session) continue;
        if (!query.task.empty() && it->task != query.task) continue;
        picked.push_back(&*it);
    }
    // total counts all kept tasks, not just the matches.
    std::string out = "{\"total\":" + std::to_string(store.tasks.size()) + ",\"records\":[";
    // Reversed again so the answer lists the oldest first.
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
        if (it != picked.rbegin()) out += ',';
        out += "{\"verdict\":\"";
        out += (*it)->verdict;
        out += "\",\"record\":" + (*it)->json + "}";
    }
    return out + "]}";
}

std::string dutsJson(const StationStore& store, const DutsQuery& query) {
    std::vector<const DutEntry*> picked;
    for (auto it = store.passes.rbegin(); it != store.passes.rend() && picked.size() < query.last; ++it) {
        // A pass that started before sinceMs is skipped, and the scan goes on past it.
        if (it->startMs >= query.sinceMs) picked.push_back(&*it);
    }
    std::string out = "{\"total\":" + std::to_string(store.passes.size()) + ",\"records\":[";
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
        if (it != picked.rbegin()) out += ',';
        out += (*it)->json;
    }
    return out + "]}";
}

std::string summaryJson(const StationStore& store) {
    std::string out = "{\"tasks\":" + std::to_string(store.tasks.size()) +
                      ",\"skipped_lines\":" + std::to_string(store.skippedLines) + ",";
    appendYield(out, store.passes);
    out += ',';
    appendPareto(out, store.passes);
    out += ',';
    appendValues(out, store);
    return out + "}";
}
