#include "runner/RxObserve.h"

#include <cmath>

#include "config/CJsonTool.h"

namespace {

// Numbers beyond the 32-bit range are held at its ends.
int32_t toInt32(double value) {
    if (std::isnan(value)) return kRxObserveUnset;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool readKey(const cJSON* object, const char* key, int32_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item)) {
        *out = kRxObserveUnset;
        return false;
    }
    *out = toInt32(item->valuedouble);
    return true;
}

}  // namespace

int parseRxObserve(const char* json, RxObserve* observe) {
    *observe = RxObserve{kRxObserveUnset, kRxObserveUnset, kRxObserveUnset,
                         kRxObserveUnset, kRxObserveUnset, kRxObserveUnset};
    if (json == nullptr) return 0;
    CJsonTree tree(cJSON_Parse(json));
    if (!tree) return 0;
    const cJSON* root = tree.get();
    bool complete = readKey(root, "fch", &observe->fch);
    complete = readKey(root, "snr", &observe->snr) && complete;
    complete = readKey(root, "rssi_a", &observe->rssi_a) && complete;
    complete = readKey(root, "rssi_b", &observe->rssi_b) && complete;
    complete = readKey(root, "wrong", &observe->wrong) && complete;
    complete = readKey(root, "total", &observe->total) && complete;
    return complete ? 1 : 0;
}
