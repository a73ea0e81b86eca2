#pragma once
// The device's one-line answer to a test operation: "OK", "ERROR:<text>",
// "VALUE:<integer>" or "VALUE:{json}".

#include <cstdint>

#include "util/FixedText.h"

struct TestResponse {
    uint8_t ok;
    int32_t value;
    FixedText<256> error;
    FixedText<512> json;
};

// 1 when the text is a well-formed answer (the record tells success or
// failure), 0 when it cannot be understood.
int parseTestResponse(const char* text, TestResponse* result);
