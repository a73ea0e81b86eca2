#pragma once
// Conversions from cJSON items, and an owner for parsed trees.

#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct CJsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using CJsonTree = std::unique_ptr<cJSON, CJsonDeleter>;

int cJson2Int(const cJSON* item, int defaultValue);
// Copies a string item (at most size - 1 characters); 1 when it was a string.
int cJson2String(const cJSON* item, char* buffer, std::size_t size);
int cJsonKey2Int(const cJSON* item, int defaultValue);
int cJsonString2Int(const cJSON* item, int defaultValue);
float cJsonString2Float(const cJSON* item, float defaultValue);
void cJsonString2FloatRange(const cJSON* item, float* low, float* high, float defaultValue);

// One integer member of a JSON object to read, and where it goes.
struct CJsonIntKey {
    const char* name;
    int32_t* out;
};

// Parses `json` and reads each key as a number, held inside the 32-bit
// range; a missing or non-numeric key gets `unset`. 1 when the text is JSON
// holding every key as a number, else 0.
int cJsonReadIntKeys(const char* json, const CJsonIntKey* keys, std::size_t count, int32_t unset);
