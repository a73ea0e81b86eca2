// Reads each input as the text of a test plan, with one --set override.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RadctlPlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t length = size < radctl::kPlanFileMaxBytes ? size : radctl::kPlanFileMaxBytes;
    std::string_view text(reinterpret_cast<const char*>(data), length);
    std::string_view settings[] = {"freq=5200"};
    std::string error;
    std::optional<radctl::Plan> plan = radctl::parsePlan(text, settings, error);
    if (plan) {
        for (const radctl::PlanStep& step : plan->steps) {
            for (const radctl::PlanLimit& limit : step.limits) (void)radctl::formatRange(limit);
        }
    }
    return 0;
}
