/*
 * Keeps text in an inline array of N bytes: at most N-1 characters plus the terminator. assign and
 * append copy with memmove and cut at capacity, while format and appendFormat let vsnprintf do the
 * cutting, and only format reports whether the text fitted. size, view, == and append scan up to
 * the terminator, so clear, assign or format must run before anything reads or appends. Example:
 * FixedText<4> holds three characters, so assign("hello") leaves "hel".
 */
#pragma once
// A character array of fixed capacity that always holds a terminated text.
// Every write that does not fit is cut at capacity, never overflows.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

template <std::size_t N>
struct FixedText {
    static_assert(N >= 2, "room for one character and the terminator");
    static constexpr std::size_t capacity = N - 1;

    char data[N];

    void clear() { data[0] = '\0'; }
    bool empty() const { return data[0] == '\0'; }
    std::size_t size() const { return strnlen(data, N); }
    const char* c_str() const { return data; }
    std::string_view view() const { return {data, size()}; }
    bool operator==(std::string_view other) const { return view() == other; }

    void assign(std::string_view text) {
        std::size_t n = text.size() < capacity ? text.size() : capacity;
        // memmove, because text may point into data itself, such as a part of view().
        if (n != 0) std::memmove(data, text.data(), n);
        data[n] = '\0';
    }

    void append(std::string_view text) {
        std::size_t used = size();
        // used never exceeds capacity, so room cannot wrap; a full text takes nothing more.
        std::size_t room = capacity - used;
        std::size_t n = text.size() < room ? text.size() : room;
        if (n != 0) std::memmove(data + used, text.data(), n);
        data[used + n] = '\0';
    }

    // True when the whole text fitted.
    __attribute__((format(printf, 2, 3))) bool format(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int written = std::vsnprintf(data, N, fmt, args);
        va_end(args);
        // vsnprintf returns the length the whole text needed. With N = 4, "%d" of 12345 gives 5,
        // stores "123" and returns false.
        return written >= 0 && static_cast<std::size_t>(written) <= capacity;
    }

    __attribute__((format(printf, 2, 3))) void appendFormat(const char* fmt, ...) {
        std::size_t used = size();
        va_list args;
        va_start(args, fmt);
        // N - used is at least 1, so the terminator always fits; a cut here is not reported.
        std::vsnprintf(data + used, N - used, fmt, args);
        va_end(args);
    }
};
