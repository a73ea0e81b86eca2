/*
 * Reads typed values from cJSON items with a fallback: a missing or wrongly typed item, or text
 * that does not parse, gives the caller's default. Strings are cut before parsing, and integer
 * keys from a JSON text are clamped into int32 range.
 */
#include "config/CJsonTool.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "util/StringUtil.h"

namespace {

// A null, non-string or valueless item gives an empty view; longer text is cut to maxChars, and
// callers pass 63.
std::string_view stringValue(const cJSON* item, std::size_t maxChars) {
    if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr) return {};
    std::string_view text(item->valuestring);
    return text.substr(0, maxChars);
}

}  // namespace

int cJson2Int(const cJSON* item, int defaultValue) {
    if (item == nullptr || !cJSON_IsNumber(item)) return defaultValue;
    return item->valueint;
}

// Copies at most size-1 bytes and always terminates, so longer strings are silently truncated but
// still return 1; on a 0 result the buffer is empty.
int cJson2String(const cJSON* item, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr) return 0;
    std::size_t n = strnlen(item->valuestring, size - 1);
    std::memcpy(buffer, item->valuestring, n);
    buffer[n] = '\0';
    return 1;
}

// Parses the item's key name, not its value.
int cJsonKey2Int(const cJSON* item, int defaultValue) {
    int value = defaultValue;
    if (item == nullptr || item->string == nullptr) return defaultValue;
    return readLeadingInt(item->string, value) ? value : defaultValue;
}

int cJsonString2Int(const cJSON* item, int defaultValue) {
    int value = defaultValue;
    return readLeadingInt(stringValue(item, 63), value) ? value : defaultValue;
}

float cJsonString2Float(const cJSON* item, float defaultValue) {
    float value = defaultValue;
    return readLeadingFloat(stringValue(item, 63), value) ? value : defaultValue;
}

// Both bounds keep the default unless parseFloatList reports exactly two numbers; "1.5,3" gives
// 1.5 and 3.
void cJsonString2FloatRange(const cJSON* item, float* low, float* high, float defaultValue) {
    *low = defaultValue;
    *high = defaultValue;
    char text[128];
    if (!cJson2String(item, text, sizeof text)) return;
    double bounds[2];
    if (parseFloatList(text, ',', bounds) == 2) {
        *low = static_cast<float>(bounds[0]);
        *high = static_cast<float>(bounds[1]);
    }
}

// Every output is set to unset first, so after unparsable JSON each one reads unset; the result is
// 1 only when every key held a number.
int cJsonReadIntKeys(const char* json, const CJsonIntKey* keys, std::size_t count, int32_t unset) {
    for (std::size_t i = 0; i < count; ++i) *keys[i].out = unset;
    if (json == nullptr) return 0;
    CJsonTree tree(cJSON_Parse(json));
    if (!tree) return 0;
    bool complete = true;
    for (std::size_t i = 0; i < count; ++i) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree.get(), keys[i].name);
        if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) {
            complete = false;
            continue;
        }
        // Values beyond int32 clamp, including infinities, and fractions truncate toward zero: 3e9
        // gives INT32_MAX, and -2.7 gives -2.
        double value = item->valuedouble;
        *keys[i].out = value >= 2147483647.0    ? INT32_MAX
                       : value <= -2147483648.0 ? INT32_MIN
                                                : static_cast<int32_t>(value);
    }
    return complete ? 1 : 0;
}
