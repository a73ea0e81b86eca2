// radado-web's readers of the station's logs: each input is written as both
// results.jsonl and duts.jsonl, followed, and every API answer made from it;
// and radctl duts's report of the same passes.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "RadctlDuts.h"
#include "StationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzzsupport::makeScratchDir();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"/results.jsonl", "/duts.jsonl"}) {
        std::ofstream(dir + name, std::ios::binary | std::ios::trunc) << text;
    }
    StationStore store;
    openStationStore(&store, dir);
    // Once more with the input appended: a torn last line is completed.
    for (const char* name : {"/results.jsonl", "/duts.jsonl"}) {
        std::ofstream(dir + name, std::ios::binary | std::ios::app) << text << '\n';
    }
    refreshStationStore(&store);
    (void)resultsJson(store, ResultsQuery{});
    (void)resultsJson(store, ResultsQuery{"rssiA", "measure rssi", 3});
    (void)dutsJson(store, DutsQuery{5, 1768210860000});
    (void)summaryJson(store);
    (void)radctl::formatDutsReport(store.passes);
    return 0;
}
