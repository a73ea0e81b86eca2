/*
 * Holds the measured values a runner record carries, in a fixed list of at most kTaskValuesMax
 * items. Each setter first empties the list and then appends its task's values in the order of its
 * name table, so item i bears name i of that table. taskValueNames maps a command word and
 * sub-word to the same tables, so a reader can know the names before any record exists.
 */
#include "runner/TaskValues.h"

#include "runner/TxObserve.h"

void clearTaskValues(TaskValues* values) { values->count = 0; }

void addTaskValue(TaskValues* values, const char* name, double value, int32_t decimals) {
    // A count outside 0..kTaskValuesMax-1 drops the value, so a negative count never indexes
    // before items and a ninth value is lost instead of overrunning. setTssiValues adds exactly
    // eight, which fills the array.
    if (values->count < 0 || values->count >= kTaskValuesMax) return;
    values->items[values->count++] = TaskValue{name, value, decimals};
}

void setRssiValues(TaskValues* values, int32_t r, int32_t snr) {
    clearTaskValues(values);
    // Integer readings are stored as doubles with zero decimals, so they are written without a
    // point.
    addTaskValue(values, kRssiValueNames[0], r, 0);
    addTaskValue(values, kRssiValueNames[1], snr, 0);
}

void setSenseValues(TaskValues* values, int32_t level) {
    clearTaskValues(values);
    addTaskValue(values, kSenseValueNames[0], level, 0);
}

// The readings keep the six decimals of the reply.
void setTssiValues(TaskValues* values, int32_t power, const TxControl& control, float low, float high) {
    clearTaskValues(values);
    addTaskValue(values, kTssiValueNames[0], power, 0);
    addTaskValue(values, kTssiValueNames[1], control.maxRf, 0);
    addTaskValue(values, kTssiValueNames[2], control.initGain, 0);
    addTaskValue(values, kTssiValueNames[3], control.refCode, 0);
    addTaskValue(values, kTssiValueNames[4], control.aGain, 0);
    addTaskValue(values, kTssiValueNames[5], control.bGain, 0);
    addTaskValue(values, kTssiValueNames[6], low, 6);
    addTaskValue(values, kTssiValueNames[7], high, 6);
}

// noise must point to at least three doubles; all four values keep two decimals.
void setPhaseNoiseValues(TaskValues* values, double carrier, const double noise[3]) {
    clearTaskValues(values);
    addTaskValue(values, kPhaseNoiseValueNames[0], carrier, 2);
    addTaskValue(values, kPhaseNoiseValueNames[1], noise[0], 2);
    addTaskValue(values, kPhaseNoiseValueNames[2], noise[1], 2);
    addTaskValue(values, kPhaseNoiseValueNames[3], noise[2], 2);
}

std::span<const char* const> taskValueNames(std::string_view command, std::string_view function) {
    if (command != "measure") return {};
    if (function == "rssiA" || function == "rssiB") return kRssiValueNames;
    if (function == "senseA" || function == "senseB") return kSenseValueNames;
    // Every sub-word beginning with "tssi" (tssiA, tssiB, tssiChPA, tssiChPB) shares the eight
    // tssi names.
    if (function.starts_with("tssi")) return kTssiValueNames;
    if (function == "phaseNoise") return kPhaseNoiseValueNames;
    // Other measure sub-words, like every non-measure command, report no values.
    return {};
}
