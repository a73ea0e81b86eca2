#pragma once
// Appending one record line to a log file so that a power cut or a crash
// costs at most that line: the line goes out in one write on a file opened
// for appending, and a line an earlier crash cut short is ended first so
// that it does not swallow the new one.

#include <string_view>

struct LineAppendResult {
    bool written;
    bool opened;  // false: the file could not be opened or created
    int error;    // errno of the failure; 0 for a short write
};

// Appends `line` (which ends in '\n') to `path`; when the file's directory
// `directory` is missing and not null, it is created first.
LineAppendResult appendWholeLine(const char* path, const char* directory, std::string_view line);
