/*
 * Parses a fab answer once into a kind, its type text and an owned cJSON tree, which later member
 * reads and the accept check use; separately tests raw answer text for failure and logs it.
 */
#include "runner/FabAnswer.h"

#include <cstdio>
#include <string_view>

#include "runner/AnswerWords.h"
#include "util/TimeUtil.h"

FabAnswer readFabAnswer(const char* text) {
    // Null text parses as an empty string, which cJSON rejects, so the kind stays kNotJson.
    FabAnswer answer{FabAnswerKind::kNotJson, {}, CJsonTree(cJSON_Parse(text != nullptr ? text : ""))};
    if (!answer.tree) return answer;
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(answer.tree.get(), "type");
    answer.kind = cJson2String(type, answer.type, sizeof answer.type) ? FabAnswerKind::kTyped : FabAnswerKind::kNoType;
    return answer;
}

int fabAnswerInt(const FabAnswer& answer, const char* member) {
    if (!answer.tree) return 0;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(answer.tree.get(), member);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

bool acceptFabAnswer(Runner* runner, const FabAnswer& answer) {
    if (answer.kind == FabAnswerKind::kNotJson) {
        abortRunner(runner, RUNNER_ERR_PARSE, "json parse error");
        return false;
    }
    if (answer.kind == FabAnswerKind::kNoType) {
        abortRunner(runner, RUNNER_ERR_PARSE, "无法解析设备操作结果!");
        return false;
    }
    return true;
}

bool fabAnswerFails(const char* text) {
    std::string_view answer(text != nullptr ? text : "");
    // The word check runs on the raw text, so answers that are not JSON can fail too.
    if (readAnswerWords(answer).failure.found) return true;
    CJsonTree tree(cJSON_Parse(text != nullptr ? text : ""));
    const cJSON* result = tree ? cJSON_GetObjectItemCaseSensitive(tree.get(), "result") : nullptr;
    // Any nonzero number fails, 0.5 included; a string "0" or an absent result does not.
    return cJSON_IsNumber(result) && result->valuedouble != 0;
}

void printFabAnswer(const char* text) {
    std::printf("%ld: got response '%s'\n", static_cast<long>(currentMSecsSinceEpoch()), text);
}
