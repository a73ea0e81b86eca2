#pragma once
// One receive reading of the device, as its "test_get_rssi" answer gives it.

#include <cstdint>

inline constexpr int32_t kRxObserveUnset = -99999;

struct RxObserve {
    int32_t fch;  // 1: the reading is valid
    int32_t snr;
    int32_t rssi_a;
    int32_t rssi_b;
    int32_t wrong;  // packets received in error
    int32_t total;  // packets received
};

// 1 when the text is a JSON object holding all six keys as numbers; else 0,
// with kRxObserveUnset in every missing or non-numeric field.
int parseRxObserve(const char* json, RxObserve* observe);
