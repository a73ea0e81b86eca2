/*
 * Fills an RxObserve from the device's JSON reading by binding each of the six keys to its field
 * and reading them together.
 */
#include "runner/RxObserve.h"

#include <iterator>

#include "config/CJsonTool.h"

int parseRxObserve(const char* json, RxObserve* observe) {
    const CJsonIntKey keys[] = {
        {"fch", &observe->fch},       {"snr", &observe->snr},     {"rssi_a", &observe->rssi_a},
        {"rssi_b", &observe->rssi_b}, {"wrong", &observe->wrong}, {"total", &observe->total},
    };
    return cJsonReadIntKeys(json, keys, std::size(keys), kRxObserveUnset);
}
