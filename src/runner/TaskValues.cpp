#include "runner/TaskValues.h"

#include "runner/TxObserve.h"

void clearTaskValues(TaskValues* values) { values->count = 0; }

void addTaskValue(TaskValues* values, const char* name, double value, int32_t decimals) {
    if (values->count < 0 || values->count >= kTaskValuesMax) return;
    values->items[values->count++] = TaskValue{name, value, decimals};
}

void setRssiValues(TaskValues* values, int32_t r, int32_t snr) {
    clearTaskValues(values);
    addTaskValue(values, "R", r, 0);
    addTaskValue(values, "SNR", snr, 0);
}

void setSenseValues(TaskValues* values, int32_t level) {
    clearTaskValues(values);
    addTaskValue(values, "level_dbm", level, 0);
}

// The readings keep the six decimals of the reply.
void setTssiValues(TaskValues* values, int32_t power, const TxControl& control, float low, float high) {
    clearTaskValues(values);
    addTaskValue(values, "power_dbm", power, 0);
    addTaskValue(values, "max_gain", control.maxRf, 0);
    addTaskValue(values, "init_gain", control.initGain, 0);
    addTaskValue(values, "code", control.refCode, 0);
    addTaskValue(values, "gain_a", control.aGain, 0);
    addTaskValue(values, "gain_b", control.bGain, 0);
    addTaskValue(values, "adjacent_low_dbc", low, 6);
    addTaskValue(values, "adjacent_high_dbc", high, 6);
}

void setPhaseNoiseValues(TaskValues* values, double carrier, const double noise[3]) {
    clearTaskValues(values);
    addTaskValue(values, "carrier", carrier, 2);
    addTaskValue(values, "noise_point_9", noise[0], 2);
    addTaskValue(values, "noise_point_13", noise[1], 2);
    addTaskValue(values, "noise_point_17", noise[2], 2);
}
