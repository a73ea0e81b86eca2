/*
 * Sorts an answer by its prefix, tried in the order OK, ERROR:, VALUE:. The record is cleared
 * first, so fields an answer does not set stay zero or empty. An ERROR answer returns 1 with ok
 * still 0.
 */
#include "util/TestResponse.h"

#include <cstring>
#include <string_view>

#include "util/StringUtil.h"

int parseTestResponse(const char* text, TestResponse* result) {
    *result = TestResponse{};
    if (text == nullptr) return 0;
    std::string_view answer(text);

    if (startsWith(answer, "OK")) {
        result->ok = 1;
        return 1;
    }
    if (startsWith(answer, "ERROR:")) {
        result->error.assign(answer.substr(6));
        return 1;
    }
    if (!startsWith(answer, "VALUE:")) return 0;

    std::string_view value = answer.substr(6);
    // Only a VALUE is cut at a carriage return: "VALUE:42\r\n" gives 42, while an ERROR keeps its
    // text whole.
    value = value.substr(0, value.find('\r'));
    if (startsWith(value, "{")) {
        result->json.assign(value);
        result->ok = 1;
        return 1;
    }
    int number = 0;
    if (!readLeadingInt(value, number)) return 0;
    result->value = number;
    result->ok = 1;
    return 1;
}
