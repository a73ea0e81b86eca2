/*
 * Writes one task record as a single JSON line into a caller's buffer without passing its
 * capacity. A LineWriter tracks bytes used against a limit and latches overflow, so once one
 * append fails the later ones do nothing. formatTaskRecord renders the values object and the
 * numbers first and sums what the line needs besides its texts. Each text then gets only the room
 * that leaves, truncated on whole characters. appendJsonString adds one escaped string to an
 * existing C string.
 */
#include "runner/TaskRecord.h"

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct LineWriter {
    char* data;
    // The limit excludes the terminator, so out[used] can always take the final '\0'.
    std::size_t limit;  // bytes that may be used, the terminator excluded
    std::size_t used;
    bool overflow;
};

void appendRaw(LineWriter* w, std::string_view text) {
    // Written as size > limit - used so that no sum can overflow; used never exceeds limit. Once
    // overflow is set it stays set.
    if (w->overflow || text.size() > w->limit - w->used) {
        w->overflow = true;
        return;
    }
    std::memcpy(w->data + w->used, text.data(), text.size());
    w->used += text.size();
}

// Output that would not fit the 64-byte scratch sets overflow instead of appending a cut-off
// number.
__attribute__((format(printf, 2, 3))) void appendFormat(LineWriter* w, const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
        w->overflow = true;
        return;
    }
    appendRaw(w, std::string_view(text, static_cast<std::size_t>(n)));
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Worked: E2 82 AC gives 3. E0 80 80 gives 0, since its second byte is below A0. A lead of C0,
    // C1, 80 or F5 gives 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// A JSON string of `text`; each character goes in whole or, with what
// follows, not at all, so that `reserve` bytes stay free after the quote.
void appendString(LineWriter* w, std::string_view text, std::size_t reserve) {
    appendRaw(w, "\"");
    // Fails when the reserve plus the closing quote would not fit even for an empty string.
    if (w->overflow || reserve + 1 > w->limit - w->used) {
        w->overflow = true;
        return;
    }
    // Worked: limit 20 and used 5 after the opening quote, with reserve 10, leaves room 4.
    std::size_t room = w->limit - w->used - reserve - 1;  // the closing quote
    while (!text.empty()) {
        char escaped[8];
        std::string_view piece;
        std::size_t consumed = 1;
        auto c = static_cast<unsigned char>(text[0]);
        if (c == '"' || c == '\\') {
            escaped[0] = '\\';
            escaped[1] = static_cast<char>(c);
            piece = std::string_view(escaped, 2);
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            piece = std::string_view(escaped, 6);
        } else {
            consumed = utf8SequenceLength(text);
            piece = consumed != 0 ? text.substr(0, consumed) : std::string_view("\\ufffd");
            if (consumed == 0) consumed = 1;
        }
        // A piece that does not fit ends the string instead of being split. Overflow is not set;
        // the text is simply shorter.
        if (piece.size() > room) break;
        std::memcpy(w->data + w->used, piece.data(), piece.size());
        w->used += piece.size();
        room -= piece.size();
        text.remove_prefix(consumed);
    }
    // This quote always fits, because room held back one byte for it.
    appendRaw(w, "\"");
}

// JSON has no NaN or infinity.
void appendNumber(LineWriter* w, double value, int32_t decimals) {
    if (!std::isfinite(value)) {
        appendRaw(w, "null");
        return;
    }
    // From 1e15 up, %.17g is used and may print exponent form. Below that, fixed notation with 0
    // to 9 decimals.
    if (std::fabs(value) >= 1e15) {
        appendFormat(w, "%.17g", value);
        return;
    }
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    appendFormat(w, "%.*f", static_cast<int>(decimals), value);
}

void appendValues(LineWriter* w, const TaskValues* values) {
    appendRaw(w, "{");
    // Null values give {}. A negative count writes no items, and a count above kTaskValuesMax is
    // capped.
    int32_t count = values != nullptr ? values->count : 0;
    if (count > kTaskValuesMax) count = kTaskValuesMax;
    for (int32_t i = 0; i < count; ++i) {
        const TaskValue& item = values->items[i];
        if (i > 0) appendRaw(w, ",");
        // A null name is written as an empty string. No reserve is needed because this buffer's
        // overflow is checked once, at the end.
        appendString(w, item.name != nullptr ? item.name : "", 0);
        appendRaw(w, ":");
        appendNumber(w, item.value, item.decimals);
    }
    appendRaw(w, "}");
}

}  // namespace

// Returns the line's length with out terminated, or 0 with out left empty.
std::size_t formatTaskRecord(const TaskRecord& record, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return 0;
    out[0] = '\0';

    // The values come last but are written first, into the buffer's end, so
    // that the texts know how much they must leave free.
    char values[1024];
    LineWriter v{values, sizeof values, 0, false};
    appendValues(&v, record.values);
    // Values longer than 1024 bytes make the whole record fail; out is already empty.
    if (v.overflow) return 0;
    std::string_view valuesText(values, v.used);

    char start[24];
    char end[24];
    char result[16];
    char duration[24];
    std::snprintf(start, sizeof start, "%" PRId64, record.startMs);
    std::snprintf(end, sizeof end, "%" PRId64, record.endMs);
    std::snprintf(result, sizeof result, "%" PRId32, record.result);
    std::snprintf(duration, sizeof duration, "%" PRId64, record.durationMs);

    // Every key, separator and number, the values and the closing "}\n":
    // what the line holds besides the texts.
    constexpr std::string_view kKeys =
        "{\"start_ms\":,\"end_ms\":,\"session\":\"\",\"task\":\"\",\"target\":\"\",\"device_sn\":\"\","
        "\"board_sn\":\"\",\"result\":,\"reply\":\"\",\"values\":,\"command\":\"\",\"duration_ms\":}\n";
    const std::size_t skeleton = kKeys.size() + std::strlen(start) + std::strlen(end) + std::strlen(result) +
                                 valuesText.size() + std::strlen(duration);
    // Capacity is at least 1 here, so capacity - 1 cannot wrap; the spare byte is for the
    // terminator.
    if (capacity - 1 < skeleton) return 0;

    LineWriter w{out, capacity - 1, 0, false};
    std::size_t textBytes = 0;  // written inside the quotes of the texts
    // Each text leaves free what the skeleton still needs after it.
    auto text = [&](std::string_view value) {
        std::size_t before = w.used;
        // Counts the non-text bytes written so far plus this text's two quotes. The reserve is
        // then exactly what the rest of the skeleton still needs.
        std::size_t skeletonWritten = w.used - textBytes + 2;  // its own quotes
        appendString(&w, value, skeleton > skeletonWritten ? skeleton - skeletonWritten : 0);
        // Only the bytes between the quotes are added. After an overflow nothing is added, and the
        // final check returns 0.
        if (!w.overflow) textBytes += w.used - before - 2;
    };
    appendRaw(&w, "{\"start_ms\":");
    appendRaw(&w, start);
    appendRaw(&w, ",\"end_ms\":");
    appendRaw(&w, end);
    appendRaw(&w, ",\"session\":");
    text(record.session);
    appendRaw(&w, ",\"task\":");
    text(record.task);
    appendRaw(&w, ",\"target\":");
    text(record.target);
    appendRaw(&w, ",\"device_sn\":");
    text(record.deviceSn);
    appendRaw(&w, ",\"board_sn\":");
    text(record.boardSn);
    appendRaw(&w, ",\"result\":");
    appendRaw(&w, result);
    appendRaw(&w, ",\"reply\":");
    text(record.reply);
    appendRaw(&w, ",\"values\":");
    appendRaw(&w, valuesText);
    appendRaw(&w, ",\"command\":");
    text(record.command);
    appendRaw(&w, ",\"duration_ms\":");
    appendRaw(&w, duration);
    appendRaw(&w, "}\n");
    if (w.overflow) {
        out[0] = '\0';
        return 0;
    }
    out[w.used] = '\0';
    return w.used;
}

std::size_t appendJsonString(char* out, std::size_t capacity, std::string_view text) {
    if (out == nullptr || capacity == 0) return 0;
    // The existing text is measured within capacity - 1, so an unterminated buffer counts as full.
    std::size_t used = strnlen(out, capacity - 1);
    LineWriter w{out, capacity - 1, used, false};
    appendString(&w, text, 0);
    // On overflow the appended part is dropped, and out ends where it did before the call.
    if (w.overflow) w.used = used;
    out[w.used] = '\0';
    return w.used;
}
