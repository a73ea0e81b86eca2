#pragma once
// Conversions from cJSON items, and an owner for parsed trees.

#include <cJSON.h>

#include <cstddef>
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
