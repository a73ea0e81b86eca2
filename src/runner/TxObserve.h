#pragma once
// The device's transmit settings and its TSSI reading.

#include <cstdint>

struct TxControl {
    int32_t open;      // 1 open loop, 0 closed loop
    int32_t maxRf;     // RF gain setting: smaller is stronger
    int32_t initGain;  // closed loop: the starting gain
    int32_t refCode;   // closed loop: the TSSI code the device regulates to
    int32_t aGain;
    int32_t bGain;
};

inline constexpr int32_t kTxObserveUnset = -99999;

// The device's answer to "test_get_tssi"; only sar_avg is used.
struct TxObserve {
    int32_t sar10;
    int32_t sar_avg;
    int32_t bb_ag;
    int32_t rf_ag;
};

// 1 when the text is a JSON object holding all four keys as numbers; else 0,
// with kTxObserveUnset in every missing or non-numeric field.
int parseTxObserve(const char* json, TxObserve* observe);
