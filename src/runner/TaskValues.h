#pragma once
// The measured values a calibration answers with, kept in its Runner record
// for the results log. Member names, by task:
//   measure rssiA|rssiB      "R", "SNR"
//   measure senseA|senseB    "level_dbm" (generator level minus path loss)
//   measure tssi*            "power_dbm" (the target), "max_gain", "init_gain",
//                            "code", "gain_a", "gain_b" (the final settings),
//                            "adjacent_low_dbc", "adjacent_high_dbc" (the
//                            adjacent-channel readings of the last average)
//   measure phaseNoise       "carrier", "noise_point_9", "noise_point_13",
//                            "noise_point_17" (values of the analyzer's
//                            phase-noise trace)
// Every other task has none.

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr int kTaskValuesMax = 8;

struct TaskValue {
    const char* name;  // a string literal
    double value;
    int32_t decimals;  // digits after the point when written
};

struct TaskValues {
    int32_t count;
    TaskValue items[kTaskValuesMax];
};

struct TxControl;

inline constexpr const char* kRssiValueNames[] = {"R", "SNR"};
inline constexpr const char* kSenseValueNames[] = {"level_dbm"};
inline constexpr const char* kTssiValueNames[] = {"power_dbm", "max_gain", "init_gain", "code",
                                                  "gain_a", "gain_b", "adjacent_low_dbc", "adjacent_high_dbc"};
inline constexpr const char* kPhaseNoiseValueNames[] = {"carrier", "noise_point_9", "noise_point_13",
                                                        "noise_point_17"};

// The names of the values a command's record holds when it succeeds, from
// its command word and sub-word ("measure", "rssiA"); empty for a command
// that reports none.
std::span<const char* const> taskValueNames(std::string_view command, std::string_view function);

void clearTaskValues(TaskValues* values);
// A value beyond kTaskValuesMax is dropped.
void addTaskValue(TaskValues* values, const char* name, double value, int32_t decimals);

void setRssiValues(TaskValues* values, int32_t r, int32_t snr);
void setSenseValues(TaskValues* values, int32_t level);
void setTssiValues(TaskValues* values, int32_t power, const TxControl& control, float low, float high);
void setPhaseNoiseValues(TaskValues* values, double carrier, const double noise[3]);
