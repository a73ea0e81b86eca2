#pragma once
// `check target`: finds the device under test by mDNS, adds it to the device
// table and answers with its address once its session has identified it.

#include "runner/Runner.h"

struct UmpManager;

inline constexpr const char* kSearchServiceName = "_mesh._udp.local.";

struct SearchRunner {
    Runner runner;
    UmpManager* manager;
};

void initSearchRunner(SearchRunner* runner, UmpManager* manager);
void startSearchRunner(SearchRunner* runner, const char* session);
int searchRunnerOnTimer(SearchRunner* self);
int searchRunnerOnDeviceFound(SearchRunner* self, const MdnsFoundDevice* found);
