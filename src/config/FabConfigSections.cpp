/*
 * Reads the test sections of the settings (rssi, tssi, sensitivity, flatness, aging, freqBias and
 * phaseNoise) from the parsed JSON object into a FabConfig. parseFabSections walks kSections, and
 * for each section present it warns about unknown members. It then hands a fresh SectionReader to
 * that section's parse function, which reads each member with readInt, readRange, readBounded or
 * readGain. These helpers print every refusal and clear the reader's ok flag without stopping, and
 * each parse function ends with its validity check from FabConfig.cpp.
 */
#include "config/FabConfigSections.h"

#include <cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "config/CJsonTool.h"
#include "config/FabConfigReport.h"

namespace {

// Every integer in a section is a JSON string, as in "freq": "2400"; a bare number does not pass.
constexpr std::string_view kIntegerRule = "must be an integer written as a string";
constexpr std::string_view kRangeRule = "must be two numbers written as a string \"low,high\"";

// One section's members as they are read: a member that refuses the file
// clears `ok`, and reading goes on so that every refusal is shown.
struct SectionReader {
    const char* section;
    const cJSON* object;
    bool ok;
};

FixedText<96> memberPath(const SectionReader* in, const char* name) { return joinMemberPath(in->section, name); }

void refuseMember(SectionReader* in, const char* name, const cJSON* item, std::string_view rule) {
    printRefusal(memberPath(in, name).view(), rule, describeJsonValue(item).view());
    in->ok = false;
}

enum class Need { Required, Optional };

// Reads an integer member written as a decimal string; true when a value was
// read. A member of another type is ignored as if absent: a required one is
// then missing and refuses the file, an optional one keeps its default.
bool readInt(SectionReader* in, const char* name, Need need, int32_t* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(in->object, name);
    if (!cJSON_IsString(item)) {
        if (need == Need::Required) {
            refuseMember(in, name, item, kIntegerRule);
        } else if (item != nullptr) {
            printIgnored(memberPath(in, name).view(), "ignored", kIntegerRule, describeJsonValue(item).view());
        }
        return false;
    }
    // A result equal to kFabUnset counts as unreadable. A present string that does not convert
    // therefore refuses the file even for an optional member, and *value is left unchanged.
    int32_t read = cJsonString2Int(item, kFabUnset);
    if (read == kFabUnset) {
        refuseMember(in, name, item, kIntegerRule);
        return false;
    }
    *value = read;
    return true;
}

// Both ends must come out set. An absent member, a non-string, or a string that does not give two
// numbers leaves an end at kFabUnsetReal (set by initFabConfig) and refuses the file.
void readRange(SectionReader* in, const char* name, float range[2]) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(in->object, name);
    if (cJSON_IsString(item)) cJsonString2FloatRange(item, &range[0], &range[1], kFabUnsetReal);
    if (range[0] == kFabUnsetReal || range[1] == kFabUnsetReal) refuseMember(in, name, item, kRangeRule);
}

// An optional integer member that is kept only inside [low, high].
void readBounded(SectionReader* in, const char* name, int32_t low, int32_t high, int32_t* value) {
    // Starts from the current value, so a failed read leaves the default in place. Example:
    // codeAmend "60" is outside -50..50, so the warning says "kept at 0" and the field stays 0.
    int32_t read = *value;
    if (!readInt(in, name, Need::Optional, &read)) return;
    if (read >= low && read <= high) {
        *value = read;
        return;
    }
    FixedText<48> outcome;
    outcome.format("kept at %d", *value);
    FixedText<48> rule;
    rule.format("must be from %d to %d", low, high);
    printIgnored(memberPath(in, name).view(), outcome.view(), rule.view(),
                 describeJsonValue(cJSON_GetObjectItemCaseSensitive(in->object, name)).view());
}

// Gains are given relative to the device's zero and stored offset by 12;
// a value already at the top of the range stays there.
constexpr int32_t kGainOffset = 12;

// Example: "-1" is stored as 11 and "0" as 12; anything above INT32_MAX - 12 saturates instead of
// overflowing.
int32_t withGainOffset(int32_t gain) {
    return gain > INT32_MAX - kGainOffset ? INT32_MAX : gain + kGainOffset;
}

void readGain(SectionReader* in, const char* name, Need need, int32_t* gain) {
    // Writes the gain only when a value was read, so an absent optional gain keeps its default,
    // with no offset added.
    int32_t read = 0;
    if (readInt(in, name, need, &read)) *gain = withGainOffset(read);
}

bool parseRssiSection(SectionReader* in, RssiConfig* rssi) {
    readInt(in, "initPower", Need::Required, &rssi->initPower);
    readInt(in, "refRssi", Need::Required, &rssi->refRssi);
    readInt(in, "minPower", Need::Required, &rssi->minPower);
    readInt(in, "maxPower", Need::Required, &rssi->maxPower);
    // The order check runs only once all four members were read, so a missing member is reported
    // once and not also as an order failure.
    if (!in->ok) return false;
    if (isValidRssiConfig(rssi)) return true;
    FixedText<96> values;
    values.format("%d < %d < %d", rssi->minPower, rssi->refRssi, rssi->maxPower);
    printRefusal("rssi", "minPower < refRssi < maxPower", values.view());
    return false;
}

bool parseTssiSection(SectionReader* in, TssiConfig* tssi) {
    readGain(in, "initGainA", Need::Optional, &tssi->initGainA);
    readGain(in, "initGainB", Need::Optional, &tssi->initGainB);
    readInt(in, "closeMaxGain", Need::Optional, &tssi->closeMaxGain);
    readRange(in, "rangeA", tssi->rangeA);
    readRange(in, "rangeB", tssi->rangeB);
    readBounded(in, "codeAmend", -50, 50, &tssi->codeAmend);
    readBounded(in, "openObserve", 4, 99, &tssi->openObserve);
    readBounded(in, "observeWinA", 4, 99, &tssi->observeWinA);
    readBounded(in, "observeWinB", 4, 99, &tssi->observeWinB);
    readBounded(in, "averageWinA", 4, 99, &tssi->averageWinA);
    readBounded(in, "averageWinB", 4, 99, &tssi->averageWinB);
    // A present optional member that fails still clears ok, so the whole section fails.
    return in->ok && isValidTssiConfig(tssi);
}

bool parseSenseSection(SectionReader* in, SenseConfig* sense) {
    readInt(in, "badCount", Need::Required, &sense->badCount);
    readInt(in, "goodCount", Need::Required, &sense->goodCount);
    readInt(in, "freq", Need::Required, &sense->freq);
    readInt(in, "initPower", Need::Required, &sense->initPower);
    return in->ok && isValidSenseConfig(sense);
}

bool parseFlatnessSection(SectionReader* in, SpectrumCtrl* flatness) {
    readInt(in, "freq", Need::Required, &flatness->freq);
    readInt(in, "power", Need::Required, &flatness->power);
    readInt(in, "duty", Need::Required, &flatness->duty);
    return in->ok && isValidSpectrumCtrl(flatness);
}

bool parseAgingSection(SectionReader* in, AgingCtrl* aging) {
    readInt(in, "freq", Need::Required, &aging->freq);
    readInt(in, "maxGain", Need::Required, &aging->maxGain);
    readInt(in, "duty", Need::Required, &aging->duty);
    return in->ok && isValidAgingCtrl(aging);
}

bool parseToneSection(SectionReader* in, ToneCtrl* tone) {
    readInt(in, "freq", Need::Required, &tone->freq);
    readInt(in, "maxGain", Need::Required, &tone->maxGain);
    readGain(in, "gainA", Need::Required, &tone->gainA);
    readGain(in, "gainB", Need::Required, &tone->gainB);
    return in->ok && isValidToneCtrl(tone);
}

constexpr const char* kRssiMembers[] = {"initPower", "refRssi", "minPower", "maxPower"};
constexpr const char* kTssiMembers[] = {"initGainA",   "initGainB",   "closeMaxGain", "rangeA",
                                        "rangeB",      "codeAmend",   "openObserve",  "observeWinA",
                                        "observeWinB", "averageWinA", "averageWinB"};
constexpr const char* kSenseMembers[] = {"freq", "initPower", "badCount", "goodCount"};
constexpr const char* kSpectrumMembers[] = {"freq", "power", "duty"};
constexpr const char* kAgingMembers[] = {"freq", "maxGain", "duty"};
constexpr const char* kToneMembers[] = {"freq", "maxGain", "gainA", "gainB"};

// A section's console texts, its known member names, and the parse function that fills its part of
// the record.
struct SectionRule {
    const char* name;
    const char* notObjectMessage;
    const char* failMessage;
    std::span<const char* const> members;
    bool (*parse)(SectionReader* in, FabConfig* config);
};

// The order decides the order of messages. flatness and aging share a not-object text, as do
// freqBias and phaseNoise, while each failure text names its own section.
const SectionRule kSections[] = {
    {"rssi", "  ERR: rssi config is NOT json object\n", "  ERR: fail to parse rssi config\n", kRssiMembers,
     [](SectionReader* in, FabConfig* c) { return parseRssiSection(in, &c->rssi); }},
    {"tssi", "  ERR: tssi config is NOT json object\n", "  ERR: fail to parse tssi config\n", kTssiMembers,
     [](SectionReader* in, FabConfig* c) { return parseTssiSection(in, &c->tssi); }},
    {"sensitivity", "  ERR: sensitivity config is NOT json object\n", "  ERR: fail to parse sensitivity config\n",
     kSenseMembers, [](SectionReader* in, FabConfig* c) { return parseSenseSection(in, &c->sensitivity); }},
    {"flatness", "  ERR: spectrum config is NOT json object\n", "  ERR: fail to parse flatness config\n",
     kSpectrumMembers, [](SectionReader* in, FabConfig* c) { return parseFlatnessSection(in, &c->flatness); }},
    {"aging", "  ERR: spectrum config is NOT json object\n", "  ERR: fail to parse aging config\n", kAgingMembers,
     [](SectionReader* in, FabConfig* c) { return parseAgingSection(in, &c->aging); }},
    {"freqBias", "  ERR: tone config is NOT json object\n", "  ERR: fail to parse freq bias config\n", kToneMembers,
     [](SectionReader* in, FabConfig* c) { return parseToneSection(in, &c->freqBias); }},
    {"phaseNoise", "  ERR: tone config is NOT json object\n", "  ERR: fail to parse phase noise config\n",
     kToneMembers, [](SectionReader* in, FabConfig* c) { return parseToneSection(in, &c->phaseNoise); }},
};

// Exact, case-sensitive comparison, as the members are looked up.
bool isOneOf(const char* name, std::span<const char* const> names) {
    for (const char* known : names) {
        if (std::strcmp(name, known) == 0) return true;
    }
    return false;
}

}  // namespace

// A misspelt member reads as absent; saying so points at the typo.
void warnUnknownMembers(const cJSON* object, const char* where, std::span<const char* const> known) {
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, object) {
        // Unnamed items are passed over.
        if (member->string == nullptr || isOneOf(member->string, known)) continue;
        FixedText<96> rule;
        // At the top level the rule names "fab config", inside a section it names the section.
        // This only warns: the member is simply never read.
        rule.format("%s has no such member", where[0] == '\0' ? "fab config" : where);
        printIgnored(joinMemberPath(where, member->string).view(), "ignored", rule.view(),
                     describeJsonValue(member).view());
    }
}

bool parseFabSections(const cJSON* json, FabConfig* config) {
    bool ok = true;
    for (const SectionRule& rule : kSections) {
        const cJSON* section = cJSON_GetObjectItemCaseSensitive(json, rule.name);
        // An absent section is not an error here; reportUnsetSettings reports it with the value
        // "nothing".
        if (section == nullptr) continue;
        if (!cJSON_IsObject(section)) {
            // A present section of the wrong type refuses the file. Its members are not read, but
            // the remaining sections still are.
            printRefusal(rule.name, "must be a JSON object", describeJsonValue(section).view());
            std::printf("%s", rule.notObjectMessage);
            ok = false;
            continue;
        }
        warnUnknownMembers(section, rule.name, rule.members);
        // A fresh reader for each section, so one section's failure does not mark the next as
        // failed.
        SectionReader in{rule.name, section, true};
        if (!rule.parse(&in, config)) {
            std::printf("%s", rule.failMessage);
            ok = false;
        }
    }
    return ok;
}
