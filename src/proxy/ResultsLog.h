#pragma once
// The results log: one JSON line per finished task (see runner/TaskRecord.h)
// appended to "<logDir>/results.jsonl". Each line goes out in one write on a
// file opened for appending, so a power cut loses at most that line.

#include <string_view>

struct ProxyServer;
struct Runner;

inline constexpr const char* kResultsFileName = "results.jsonl";

// Records the current task, whose final reply is `reply`. A record that
// cannot be written costs one console line and nothing else.
void recordFinishedTask(ProxyServer* server, const Runner* runner, std::string_view reply);

// Appends one complete line to "<directory>/results.jsonl", creating the
// directory when it is missing; false, with a console line, when it fails.
bool appendResultsLine(const char* directory, std::string_view line);
