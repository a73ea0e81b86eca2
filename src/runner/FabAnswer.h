#pragma once
// The device's JSON answer to a fab operation: its "type" member and
// integer members.

#include "config/CJsonTool.h"
#include "runner/Runner.h"

enum class FabAnswerKind { kNotJson, kNoType, kTyped };

struct FabAnswer {
    FabAnswerKind kind;
    char type[32];  // at most 31 characters kept
    CJsonTree tree;
};

FabAnswer readFabAnswer(const char* text);
// A missing or non-numeric member reads as 0.
int fabAnswerInt(const FabAnswer& answer, const char* member);
// Ends the task for an answer that is not JSON (-1 "json parse error") or
// has no "type" (-1 "无法解析设备操作结果!"); true when it has a type.
bool acceptFabAnswer(Runner* runner, const FabAnswer& answer);
// True when the answer reports a failure: a JSON "result" other than 0, or
// a failure word anywhere ("error", "fail", "failed", "not ok", whole words
// in any case).
bool fabAnswerFails(const char* text);
// Prints the line every expected fab answer gets.
void printFabAnswer(const char* text);
