/*
 * Turns a JSON plan text into a checked Plan, or into one "PATH: what" message that names the
 * first member at fault. parsePlan parses the text with cJSON and hands the tree to readPlan.
 * readPlan reads the top members and the variables, applies the --set overrides, and only then
 * reads each step, because a step's command is expanded with the variables as overridden. Each
 * step's expanded words are matched against the command guide, measured against the engine's
 * request size, and used to pick the value names its limits may use. Every reader returns a
 * Checked, which is empty on success, and the first fault ends the whole read.
 */
#include "RadctlPlan.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>

#include "RadctlProtocol.h"
#include "proxy/CommandGuide.h"
#include "runner/TaskValues.h"

namespace radctl {

namespace {

// Lets a unique_ptr own a parsed tree and free all of it with cJSON_Delete when it goes out of
// scope.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// A fault of the plan: where it is and what.
struct Fault {
    // The JSON path of the member at fault, such as "steps[0].limits.SNR". It is "(top)" for the
    // document itself, or the setting as given, such as "--set freq=5200".
    std::string path;
    std::string what;
};

using Checked = std::optional<Fault>;

// An empty parent means a top member, so memberPath("", "name") gives "name" and
// memberPath("steps[0]", "limits") gives "steps[0].limits".
std::string memberPath(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// indexPath("steps", 2) gives "steps[2]".
std::string indexPath(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// JSON names may hold anything; a path shows them on one line.
std::string shownKey(const cJSON* item) {
    // A member without a name, such as an array item, shows as empty. Every byte below 0x20, such
    // as a line feed, becomes '?' so that the fault message stays on one line.
    std::string key = item->string != nullptr ? item->string : "";
    for (char& c : key) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return key;
}

// cJSON keeps a repeated name twice and finds only the first.
Checked noRepeatedMember(const cJSON* object, const std::string& path) {
    const cJSON* member = nullptr;
    // Compares every member with each one after it, so each pair is checked once. The first
    // repeated name found is the fault, reported at the path of its first copy.
    cJSON_ArrayForEach(member, object) {
        for (const cJSON* other = member->next; other != nullptr; other = other->next) {
            if (other->string != nullptr && member->string != nullptr && std::strcmp(member->string, other->string) == 0) {
                return Fault{memberPath(path, shownKey(member)), "given twice"};
            }
        }
    }
    return std::nullopt;
}

Checked onlyKnownMembers(const cJSON* object, const std::string& path, std::initializer_list<std::string_view> known) {
    const cJSON* member = nullptr;
    // Names are checked against the list before repeats are looked for, so an unknown member is
    // reported even when a known one is also repeated.
    cJSON_ArrayForEach(member, object) {
        std::string key = shownKey(member);
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            return Fault{memberPath(path, key), "unknown member"};
        }
    }
    return noRepeatedMember(object, path);
}

Checked readText(const cJSON* object, const std::string& path, const char* key, bool required, std::string& out) {
    // Looks the member up by exact case. An absent optional member is no fault and leaves `out` as
    // it was. A present member of any other type is a fault whether it is required or not, and a
    // required text must also be non-empty.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (item == nullptr) return required ? Checked(Fault{memberPath(path, key), "missing"}) : std::nullopt;
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return Fault{memberPath(path, key), "must be a text"};
    out = item->valuestring;
    if (required && out.empty()) return Fault{memberPath(path, key), "must not be empty"};
    return std::nullopt;
}

bool isIdentifier(std::string_view name) {
    // An empty name, or one led by a digit, is refused. Every other character must be a letter or
    // digit as std::isalnum sees it, or '_'. So "freq_2" passes, while "2g" and "a-b" do not.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

Checked readVariables(const cJSON* root, Plan& plan) {
    // An absent "variables" member is no fault and leaves the plan without variables.
    const cJSON* variables = cJSON_GetObjectItemCaseSensitive(root, "variables");
    if (variables == nullptr) return std::nullopt;
    if (!cJSON_IsObject(variables)) return Fault{"variables", "must be an object"};
    // Repeats are refused first, so each name appears once in plan.variables and every lookup by
    // name finds a single entry.
    if (Checked fault = noRepeatedMember(variables, "variables")) return fault;
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, variables) {
        std::string name = shownKey(member);
        std::string path = memberPath("variables", name);
        if (!isIdentifier(name)) return Fault{path, "a variable name is letters, digits and _, not led by a digit"};
        // Values are kept as text in file order. A finite number is written with formatNumber, so
        // 5180 becomes "5180" and 0.5 becomes "0.5". true, null, arrays and objects are refused.
        if (cJSON_IsString(member)) {
            plan.variables.emplace_back(name, member->valuestring);
        } else if (cJSON_IsNumber(member) && std::isfinite(member->valuedouble)) {
            plan.variables.emplace_back(name, formatNumber(member->valuedouble));
        } else {
            return Fault{path, "must be a text or a number"};
        }
    }
    return std::nullopt;
}

Checked applySettings(std::span<const std::string_view> settings, Plan& plan) {
    // Each setting is split at its first '=', so "path=a=b" sets the variable path to "a=b". The
    // name must already be a plan variable, and a later setting for the same name overwrites an
    // earlier one.
    for (std::string_view setting : settings) {
        std::size_t equals = setting.find('=');
        std::string name(setting.substr(0, equals));
        std::string path = "--set " + std::string(setting);
        if (equals == setting.npos) return Fault{path, "must be name=value"};
        auto found = std::find_if(plan.variables.begin(), plan.variables.end(),
                                  [&](const auto& variable) { return variable.first == name; });
        if (found == plan.variables.end()) return Fault{path, "the plan has no variable '" + name + "'"};
        found->second = setting.substr(equals + 1);
    }
    return std::nullopt;
}

// The command with each {name} replaced by the variable's value.
Checked expand(const std::string& command, const Plan& plan, const std::string& path, std::string& out) {
    // Scans left to right, copying plain characters and replacing each "{name}" with that
    // variable's value. With freq=5180, "measure rssiA {freq}" gives "measure rssiA 5180".
    out.clear();
    for (std::size_t i = 0; i < command.size(); ++i) {
        // A '}' reached outside a pair is a fault. The '}' that closes a pair is never seen here,
        // because the index jumps past it.
        if (command[i] == '}') return Fault{path, "a } without its {"};
        if (command[i] != '{') {
            out += command[i];
            continue;
        }
        std::size_t close = command.find('}', i);
        if (close == command.npos) return Fault{path, "a { without its }"};
        // The name is the exact text between the braces. So "{ freq}" matches no variable, and
        // neither does "{}", since every variable name is a non-empty identifier; both are faults.
        std::string name = command.substr(i + 1, close - i - 1);
        auto found = std::find_if(plan.variables.begin(), plan.variables.end(),
                                  [&](const auto& variable) { return variable.first == name; });
        if (found == plan.variables.end()) return Fault{path, "unknown variable '" + name + "'"};
        out += found->second;
        // Resumes after the '}', and values go to `out` rather than back into `command`. A value
        // that itself holds braces is therefore inserted as it is and never expanded again.
        i = close;
    }
    return std::nullopt;
}

// The engine splits a request at blanks, line feeds and carriage returns.
std::vector<std::string> splitRequest(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tabs split words too. A run of separators counts as one, and leading or trailing ones
        // give no empty words, so "  a\t b\n" gives {"a", "b"} and an all-blank text gives none.
        std::size_t start = text.find_first_not_of(" \t\r\n", i);
        if (start == text.npos) break;
        std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        i = end;
    }
    return words;
}

// Whether a form of the command guide begins `words`.
bool isKnownCommand(const std::vector<std::string>& words) {
    // A form matches when its own words are a prefix of the request, so a form "measure rssiA"
    // accepts "measure rssiA 5180". A request shorter than the form never matches it.
    return std::ranges::any_of(uiCommandForms(), [&](const UiCommandForm& form) {
        std::vector<std::string> own = splitRequest(form.words);
        return own.size() <= words.size() && std::equal(own.begin(), own.end(), words.begin());
    });
}

std::string joinNames(std::span<const char* const> names) {
    // Joins with ", ", as in "R, SNR", for the list of reportable values in a fault.
    std::string joined;
    for (const char* name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

Checked readBound(const cJSON* item, const std::string& path, std::optional<double>& bound) {
    // A JSON null leaves the bound empty, which makes that end open.
    if (cJSON_IsNull(item)) return std::nullopt;
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return Fault{path, "must be a number or null"};
    bound = item->valuedouble;
    return std::nullopt;
}

Checked readLimits(const cJSON* step, const std::string& stepPath, PlanStep& out) {
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(step, "limits");
    // Limits are optional; a step without them is judged only by its final reply.
    if (limits == nullptr) return std::nullopt;
    std::string path = memberPath(stepPath, "limits");
    if (!cJSON_IsObject(limits)) return Fault{path, "must be an object"};
    if (Checked fault = noRepeatedMember(limits, path)) return fault;
    // The value names a command reports are looked up by its first word and its second word, or by
    // an empty second word for a one-word command. readStep has already made sure that words is
    // non-empty.
    std::span<const char* const> reported =
        taskValueNames(out.words.front(), out.words.size() > 1 ? std::string_view(out.words[1]) : "");
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, limits) {
        PlanLimit limit;
        limit.value = shownKey(member);
        std::string limitPath = memberPath(path, limit.value);
        // Every limit must name a value the command reports. The fault lists the values it does
        // report, or says it reports none.
        if (std::ranges::find(reported, limit.value) == reported.end()) {
            std::string command = out.words.front() + (out.words.size() > 1 ? " " + out.words[1] : "");
            return Fault{limitPath, reported.empty()
                                        ? "'" + command + "' reports no values"
                                        : "'" + command + "' never reports it; it reports " + joinNames(reported)};
        }
        if (!cJSON_IsArray(member) || cJSON_GetArraySize(member) != 2) {
            return Fault{limitPath, "must be [low, high], null for an open end"};
        }
        if (Checked fault = readBound(cJSON_GetArrayItem(member, 0), indexPath(limitPath, 0), limit.low)) return fault;
        if (Checked fault = readBound(cJSON_GetArrayItem(member, 1), indexPath(limitPath, 1), limit.high)) return fault;
        // At least one end must be given. low may equal high but not exceed it: [8, -8] is
        // refused, while [5, 5] accepts only 5.
        if (!limit.low && !limit.high) return Fault{limitPath, "both ends open: no limit at all"};
        if (limit.low && limit.high && *limit.low > *limit.high) {
            return Fault{limitPath, "low end " + formatNumber(*limit.low) + " above high end " +
                                        formatNumber(*limit.high)};
        }
        out.limits.push_back(std::move(limit));
    }
    return std::nullopt;
}

Checked readStepOptions(const cJSON* step, const std::string& path, PlanStep& out) {
    // Each option is checked only when present, so an absent one keeps the PlanStep default.
    if (const cJSON* retries = cJSON_GetObjectItemCaseSensitive(step, "retries")) {
        // A non-number becomes -1 so that it fails the range test. NaN fails too, since every
        // comparison with it is false. 2.5 is refused because floor(2.5) is 2, while 3 is taken as
        // three retries.
        double value = cJSON_IsNumber(retries) ? retries->valuedouble : -1;
        if (!(value >= 0 && value <= kPlanRetriesMax) || value != std::floor(value)) {
            return Fault{memberPath(path, "retries"), "must be a whole number from 0 to " +
                                                          std::to_string(kPlanRetriesMax)};
        }
        out.retries = static_cast<int>(value);
    }
    if (const cJSON* timeout = cJSON_GetObjectItemCaseSensitive(step, "timeout_s")) {
        // A non-number becomes 0, which the test refuses, just as it refuses 0 itself and anything
        // above 86400 seconds.
        double value = cJSON_IsNumber(timeout) ? timeout->valuedouble : 0;
        if (!(value > 0 && value <= kPlanStepTimeoutMaxS)) {
            return Fault{memberPath(path, "timeout_s"), "must be a number of seconds above 0, at most " +
                                                            formatNumber(kPlanStepTimeoutMaxS)};
        }
        out.timeoutS = value;
    }
    if (const cJSON* stop = cJSON_GetObjectItemCaseSensitive(step, "stop_on_fail")) {
        if (!cJSON_IsBool(stop)) return Fault{memberPath(path, "stop_on_fail"), "must be true or false"};
        out.stopOnFail = cJSON_IsTrue(stop);
    }
    return std::nullopt;
}

Checked readStep(const cJSON* step, const std::string& path, const Plan& plan, PlanStep& out) {
    if (!cJSON_IsObject(step)) return Fault{path, "must be an object"};
    if (Checked fault = onlyKnownMembers(
            step, path, {"name", "description", "command", "limits", "retries", "timeout_s", "stop_on_fail"})) {
        return fault;
    }
    // The description is read only to make sure it is text, then dropped.
    std::string description;
    if (Checked fault = readText(step, path, "name", true, out.name)) return fault;
    if (Checked fault = readText(step, path, "description", false, description)) return fault;
    if (Checked fault = readText(step, path, "command", true, out.command)) return fault;
    std::string commandPath = memberPath(path, "command");
    std::string expanded;
    // Expansion sees plan.variables as they are after --set, because readPlan applies the settings
    // before reading any step.
    if (Checked fault = expand(out.command, plan, commandPath, expanded)) return fault;
    out.words = splitRequest(expanded);
    // A command of blanks only, or one whose variables fill in to blanks, leaves no words.
    if (out.words.empty()) return Fault{commandPath, "no command once its variables are filled in"};
    if (!isKnownCommand(out.words)) {
        return Fault{commandPath, "'" + expanded + "' is no engine command (radctl help lists them)"};
    }
    // The request is framed with a session of the longest allowed length, kMaxSessionBytes, so a
    // step that fits here fits under any session name.
    if (formatRequest(std::string(kMaxSessionBytes, 'S'), out.words).size() > kMaxRequestBytes) {
        return Fault{commandPath, "longer than the engine reads"};
    }
    // Limits are read after the words are known, since the value names they may use depend on the
    // command.
    if (Checked fault = readLimits(step, path, out)) return fault;
    return readStepOptions(step, path, out);
}

Checked readPlan(const cJSON* root, std::span<const std::string_view> settings, Plan& plan) {
    if (!cJSON_IsObject(root)) return Fault{"(top)", "must be an object"};
    // Top members have an empty parent path, so their faults read "name: missing" and the like.
    if (Checked fault = onlyKnownMembers(root, "", {"name", "description", "variables", "steps"})) return fault;
    std::string description;
    if (Checked fault = readText(root, "", "name", true, plan.name)) return fault;
    if (Checked fault = readText(root, "", "description", false, description)) return fault;
    if (Checked fault = readVariables(root, plan)) return fault;
    // Overrides are applied after the variables are read and before any step. The steps therefore
    // see the overridden values, and a setting for an unknown variable is refused before any step
    // is checked.
    if (Checked fault = applySettings(settings, plan)) return fault;
    const cJSON* steps = cJSON_GetObjectItemCaseSensitive(root, "steps");
    if (steps == nullptr) return Fault{"steps", "missing"};
    // An empty list is refused as well as a non-list.
    if (!cJSON_IsArray(steps) || cJSON_GetArraySize(steps) == 0) return Fault{"steps", "must be a list of steps"};
    std::size_t index = 0;
    const cJSON* step = nullptr;
    cJSON_ArrayForEach(step, steps) {
        std::string path = indexPath("steps", index++);
        PlanStep read;
        if (Checked fault = readStep(step, path, plan, read)) return fault;
        // Step names must be unique across the plan. A repeat is reported at the later step, as in
        // "steps[3].name: 'rssiA' names an earlier step too".
        bool taken = std::ranges::any_of(plan.steps, [&](const PlanStep& other) { return other.name == read.name; });
        if (taken) return Fault{memberPath(path, "name"), "'" + read.name + "' names an earlier step too"};
        plan.steps.push_back(std::move(read));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Plan> parsePlan(std::string_view text, std::span<const std::string_view> settings, std::string& error) {
    const char* end = nullptr;
    // Parses with the text's length and without needing a closing NUL; `end` is left where the
    // parser stopped.
    Json root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
    // Only whitespace may follow the value. Anything else after it, such as a second object, is
    // reported as invalid JSON.
    bool trailing = root && end != nullptr &&
                    std::any_of(end, text.data() + text.size(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
    if (!root || trailing) {
        std::size_t offset = end != nullptr && end >= text.data() ? static_cast<std::size_t>(end - text.data()) : 0;
        std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
        error = "(top): not valid JSON at line " + std::to_string(line);
        return std::nullopt;
    }
    Plan plan;
    if (Checked fault = readPlan(root.get(), settings, plan)) {
        // Joins the fault as "PATH: what", such as "steps[0].retries: must be a whole number from
        // 0 to 100".
        error = fault->path + ": " + fault->what;
        return std::nullopt;
    }
    return plan;
}

bool withinLimit(const PlanLimit& limit, double value) {
    // An absent end imposes nothing, and both ends are inclusive: with [20, -] the value 20 passes
    // and 19.9 fails.
    return (!limit.low || value >= *limit.low) && (!limit.high || value <= *limit.high);
}

std::string formatRange(const PlanLimit& limit) {
    std::string text("[");
    // An open end prints as "-", so low 20 with no high gives "[20, -]".
    text.append(limit.low ? formatNumber(*limit.low) : "-").append(", ");
    text.append(limit.high ? formatNumber(*limit.high) : "-").append("]");
    return text;
}

std::string formatNumber(double value) {
    char text[32];
    // %.15g gives at most 15 significant digits and drops trailing zeros, so 5180.0 prints as
    // "5180" and 0.1 as "0.1". 32 bytes hold any such output, exponent included.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace radctl
