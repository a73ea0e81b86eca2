/*
 * Runs ping as a child process with its output piped back, finds the packet-loss figure in ping's
 * summary, and turns the outcome into the refusal that `add` reports. probeReachability calls
 * through the gProbe function pointer. It starts as measurePingLoss, and setReachabilityProbe can
 * swap in a test probe without touching the callers. Parsing is kept in parsePingLoss so a summary
 * line can be checked without running ping.
 */
#include "proxy/Reachability.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/StringUtil.h"
#include "util/UniqueFd.h"

namespace {

// The text that follows the number in ping's summary; parsePingLoss scans backwards from where it
// starts.
constexpr std::string_view kLossMarker = "% packet loss";

// ping's summary is read in the C locale whatever the station's settings.
char kLocale[] = "LC_ALL=C";
// The environment given to ping replaces the server's own entirely, so this fixed PATH is what
// posix_spawnp searches for "ping".
char kPath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
char* const kPingEnvironment[] = {kLocale, kPath, nullptr};

ReachabilityProbe gProbe = measurePingLoss;

}  // namespace

// A measured loss passes only up to the limit: loss 25 with a limit of 20 gives "add fail", while
// 0 with a limit of 20 gives nullptr.
const char* pingRefusal(PingOutcome outcome, int lossPercent, int maxLossPercent) {
    switch (outcome) {
        case PING_MEASURED:
            return lossPercent > maxLossPercent ? "add fail" : nullptr;
        case PING_NO_SUMMARY:  // no route, or ping gave up before its summary
            return "add fail";
        case PING_NOT_STARTED:
            return "add fail: cannot run ping";
    }
    // Reached only for an outcome value outside the three enumerators.
    return "add fail";
}

// For "4 packets transmitted, 3 received, 25% packet loss" the marker starts at '%', the scan back
// stops after the space, lossPercent gets 25, and lossText gets "25%" because the +1 keeps the
// percent sign.
bool parsePingLoss(const char* line, int* lossPercent, FixedText<64>* lossText) {
    std::string_view text(line);
    std::size_t marker = text.find(kLossMarker);
    if (marker == std::string_view::npos) return false;
    std::size_t start = marker;
    while (start > 0 && text[start - 1] != ' ' && text[start - 1] != ',') --start;
    std::string_view number = text.substr(start, marker - start);
    if (!readLeadingInt(number, *lossPercent)) return false;
    lossText->assign(text.substr(start, marker - start + 1));
    return true;
}

// The pipe is created close-on-exec so the child does not inherit the read end; the dup2 onto
// stdout gives ping a copy without that flag.
PingOutcome measurePingLoss(const char* address, int* lossPercent, FixedText<64>* lossText) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return PING_NOT_STARTED;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    // ping's error messages go to /dev/null rather than the console; only stdout is read.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char ping[] = "ping";
    char count[] = "-c";
    char four[] = "4";
    char target[64];
    // argv needs writable strings, so the address is copied and cut to 63 characters.
    std::snprintf(target, sizeof target, "%s", address);
    char* const argv[] = {ping, count, four, target, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "ping", &actions, nullptr, argv, kPingEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or fgets would never see end of file
    // after ping exits.
    writeEnd.reset();
    if (spawned != 0) return PING_NOT_STARTED;

    PingOutcome outcome = PING_NO_SUMMARY;
    char line[1024];
    FILE* output = fdopen(readEnd.release(), "r");
    if (output != nullptr) {
        while (std::fgets(line, sizeof line, output) != nullptr) {
            // Only the first line that parses counts; later lines are still read so ping is never
            // blocked on a full pipe.
            if (outcome == PING_NO_SUMMARY && parsePingLoss(line, lossPercent, lossText)) outcome = PING_MEASURED;
        }
        std::fclose(output);
    }
    int status = 0;
    // Reaps the child. Its exit status is not used: the outcome rests only on whether a summary
    // line was printed.
    waitpid(pid, &status, 0);
    return outcome;
}

void setReachabilityProbe(ReachabilityProbe probe) { gProbe = probe != nullptr ? probe : measurePingLoss; }

PingOutcome probeReachability(const char* address, int* lossPercent, FixedText<64>* lossText) {
    return gProbe(address, lossPercent, lossText);
}
