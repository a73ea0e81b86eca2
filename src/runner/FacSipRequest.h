#pragma once
// The factory test service's request: a parameter text of attribute words
// (type="3" trx="tx") and positional values, read into the test type, its
// binary payload and the console line that announces it.

#include <cstddef>
#include <cstdint>

#include "util/FixedText.h"

inline constexpr std::size_t kFacSipTextMax = 255;
inline constexpr std::size_t kOtaRecordSize = 229;
inline constexpr uint8_t kFacSipRamOta = 1;
inline constexpr uint8_t kFacSipRomOta = 4;
inline constexpr uint32_t kFacSipSecretKeyCmd = 14;

struct FacSipRequest {
    uint8_t type;  // 0: none
    uint8_t payload[kOtaRecordSize];
    std::size_t length;
    bool readsSecret;       // the answer is the device's secret key
    FixedText<512> line;    // the console line, when the request can be sent
    FixedText<128> error;   // why it cannot be sent
};

// False, with `error` set, when the text names no type or lacks what its
// type needs, or holds a value that does not fit its field: a text longer
// than the field, a number outside its range, a non-number where a number
// goes, a quoted value with a quote inside. Nothing is ever cut or wrapped:
// the device would be given another value than the operator's.
[[nodiscard]] bool buildFacSipRequest(const char* text, long nowMs, FacSipRequest* request);
