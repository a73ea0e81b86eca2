#pragma once
// The test sections of fab.cfg ("rssi", "tssi", ...) and their members.

#include <span>

#include "config/FabConfig.h"

struct cJSON;

// Parses each section present in `json` into `config`; a failing section is
// reported and the others are still read, so that every fault is shown.
// False when any failed.
bool parseFabSections(const cJSON* json, FabConfig* config);

// Says on the console which members of `object` are not in `known` (a
// misspelt member reads as absent); `where` is the section, or empty for the
// top level.
void warnUnknownMembers(const cJSON* object, const char* where, std::span<const char* const> known);
