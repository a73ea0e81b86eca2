/*
 * Reads the four integer keys of a TSSI reply in one table-driven pass, with kTxObserveUnset as
 * each key's fallback.
 */
#include "runner/TxObserve.h"

#include <iterator>

#include "config/CJsonTool.h"

int parseTxObserve(const char* json, TxObserve* observe) {
    const CJsonIntKey keys[] = {
        {"sar10", &observe->sar10},
        {"sar_avg", &observe->sar_avg},
        {"bb_ag", &observe->bb_ag},
        {"rf_ag", &observe->rf_ag},
    };
    return cJsonReadIntKeys(json, keys, std::size(keys), kTxObserveUnset);
}
