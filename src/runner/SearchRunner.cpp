/*
 * Looks for the device under test in rounds. Each round empties the device table and restarts an
 * mDNS query. On every tick it counts the ready devices in the table. An answer whose name has an
 * accepted prefix is added to the table and ends the query. One ready device answers OK with its
 * list. After a round's ticks, several ready devices end the task with an error, and repeated
 * empty rounds end it as not found. The round counter is file-level state that startSearchRunner
 * resets.
 */
#include "runner/SearchRunner.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

#include "device/UmpManager.h"
#include "discovery/MdnsTool.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

// Both limits are compared against runner->ticks in checkRound.
constexpr struct {
    int32_t roundTicks = ticksFromMs(8000);  // a round asks and waits this long, at least
    int32_t maxEmptyRounds = 3;
} kRules;

enum SearchStatus : uint32_t {
    SEARCH_START_ROUND = 0,
    SEARCH_WAIT_READY = 1,
};

constexpr int32_t kErrNotFound = RUNNER_ERR_INSTRUMENT;  // -11
constexpr int32_t kErrSeveralDevices = RUNNER_ERR_TIMEOUT;  // -12
constexpr std::string_view kAcceptedPrefixes[] = {"vexar", "VEXAR", "VR", "QM"};

// Rounds that ended with no ready device, for the whole task.
int num = 0;

bool hasAcceptedPrefix(std::string_view name) {
    for (std::string_view prefix : kAcceptedPrefixes) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

// Runs on the tick after the status becomes SEARCH_START_ROUND, then moves straight to waiting.
void startRound(SearchRunner* self) {
    clearUmpClients(self->manager);
    // Each round asks afresh on new sockets; nothing of an earlier round is
    // left open.
    if (isMdnsInSearch()) stopMdnsSearch();
    prepareMdnsSearch(kSearchServiceName);
    sendMdnsQuery();
    switchRunnerStatus(&self->runner, SEARCH_WAIT_READY);
    formatRunnerProgress(&self->runner, "round %d of %d", num + 1, kRules.maxEmptyRounds);
}

// A single ready device answers at once, even before the round's time is up. Several ready devices
// are only an error after roundTicks, so a slow second device cannot be missed by an early answer.
void checkRound(SearchRunner* self) {
    Runner* runner = &self->runner;
    char list[kUmpTargetListSize];
    int ready = checkUmpTarget(self->manager, list);
    if (ready == 1) {
        presetRunner(runner, RUNNER_OK, list);
        submitRunner(runner);
        return;
    }
    if (runner->ticks < kRules.roundTicks) return;
    if (ready > 1) {
        abortRunner(runner, kErrSeveralDevices, list);
        return;
    }
    ++num;
    std::printf("num = %d\n", num);
    // With maxEmptyRounds 3, the first two empty rounds each start a new round and the third ends
    // the task.
    if (num >= kRules.maxEmptyRounds) {
        abortRunner(runner, kErrNotFound, "未找到目标设备");
        return;
    }
    switchRunnerStatus(runner, SEARCH_START_ROUND);
}

}  // namespace

void startSearchRunner(SearchRunner* runner, const char* session) {
    initRunnerSession(&runner->runner, session, nullptr, "check target");
    num = 0;
}

int searchRunnerOnTimer(SearchRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == SEARCH_START_ROUND) {
        startRound(self);
    } else if (runner->status == SEARCH_WAIT_READY) {
        checkRound(self);
    }
    return runner->result;
}

// An address that does not parse becomes 0 and is not added. A name without an accepted prefix is
// ignored, and an address already in the table is skipped. The query is stopped after the first
// new device.
int searchRunnerOnDeviceFound(SearchRunner* self, const MdnsFoundDevice* found) {
    in_addr address{};
    if (inet_pton(AF_INET, found->ip.c_str(), &address) != 1) address.s_addr = 0;
    std::printf("dnsFound->ptr = %s\n", found->ptr.c_str());
    if (!hasAcceptedPrefix(found->ptr.view())) return self->runner.result;
    if (address.s_addr != 0 && !hasUmpClient(self->manager, address.s_addr)) {
        addUmpClient(self->manager, address.s_addr, UCS_INIT);
        std::printf("  found device %s @ %s\n", found->ptr.c_str(), found->ip.c_str());
        stopMdnsSearch();
    }
    return self->runner.result;
}

constexpr RunnerSlots kSearchSlots = {
    .onDeviceFound = runnerSlot<searchRunnerOnDeviceFound>,
    .onTimer = runnerSlot<searchRunnerOnTimer>,
};

// Zeroes the whole struct, then binds the timer and device-found handlers to this runner.
void initSearchRunner(SearchRunner* runner, UmpManager* manager) {
    *runner = SearchRunner{};
    runner->manager = manager;
    setRunnerSlots(&runner->runner, runner, kSearchSlots);
}
