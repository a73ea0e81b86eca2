/*
 * Loads the station's settings from a JSON file into a FabConfig record and answers lookups on it
 * afterwards. A load reads at most kFabFileMaxBytes of text and parses it with cJSON. It then
 * resets the record to its defaults and unset marks, and fills the top-level strings, the
 * registration key, the UI clients, the test sections (through parseFabSections) and the four pair
 * tables. Each reader prints its own faults and reading goes on, so one run shows every problem.
 * The file is usable only when no reader refused it and every required setting ended up set.
 */
#include "config/FabConfig.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "config/CJsonTool.h"
#include "config/FabConfigReport.h"
#include "config/FabConfigSections.h"

namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr close the file on every return path of readConfigText.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// True only when none of the values still holds kFabUnset; an empty list counts as all set.
bool allSet(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v == kFabUnset) return false;
    }
    return true;
}

// Appends without looking for an existing key: a duplicate key is stored twice and lookupPair
// finds the first one. Once kFabTableCapacity (256) pairs are held, further pairs are dropped
// without a message.
template <typename Table, typename Value>
void insertPair(Table* table, int32_t key, Value value) {
    if (table->count >= kFabTableCapacity) return;
    table->keys[table->count] = key;
    table->values[table->count] = value;
    ++table->count;
}

// Linear search in insertion order; the loop is also bounded by the capacity, so a count above 256
// cannot read past the arrays. On a miss it returns 0 and leaves *value unchanged.
template <typename Table, typename Value>
int lookupPair(const Table* table, int32_t key, Value* value) {
    for (int32_t i = 0; i < table->count && i < kFabTableCapacity; ++i) {
        if (table->keys[i] == key) {
            *value = table->values[i];
            return 1;
        }
    }
    return 0;
}

// What a table's members must be, and what a table without any means.
struct TableRule {
    const char* name;
    // Shown as the rule when a member of the table is skipped.
    const char* memberRule;
    const char* withoutEntries;  // what an empty table means for the tests
};

// The rx table and both dBc tables take integer values; only the tx table takes real values, read
// by readRealTable.
constexpr TableRule kRxPathsRule{"rxPaths", "must be \"<MHz>\": \"<integer dB>\"",
                                 "the rssi and sense tests refuse every frequency"};
constexpr TableRule kTxPathsRule{"txPaths", "must be \"<MHz>\": \"<dB>\"",
                                 "the tssi and flatness tests refuse every frequency"};
constexpr TableRule kMinDbcsRule{"minDBCs", "must be \"<dBm>\": \"<integer dBc>\"",
                                 "the tssi tests refuse every power"};
constexpr TableRule kMaxDbcsRule{"maxDBCs", "must be \"<dBm>\": \"<integer dBc>\"",
                                 "the tssi tests refuse every power"};

// An empty table only warns: the file still loads, and every lookup in that table then returns 0.
template <typename Table>
void warnIfEmpty(const TableRule& rule, const Table* table) {
    if (table->count == 0) std::printf("  WARN: %s: no entries: %s\n", rule.name, rule.withoutEntries);
}

// The member's own key names it, for example "rxPaths.2400", cut and cleaned by joinMemberPath.
void warnSkippedPair(const TableRule& rule, const cJSON* member) {
    printIgnored(joinMemberPath(rule.name, member->string).view(), "skipped", rule.memberRule,
                 describeJsonValue(member).view());
}

// A table that is not an object is ignored, as is a member that does not
// convert; both are said on the console.
const cJSON* tableObject(const cJSON* json, const TableRule& rule) {
    const cJSON* table = cJSON_GetObjectItemCaseSensitive(json, rule.name);
    if (table != nullptr && !cJSON_IsObject(table)) {
        printIgnored(rule.name, "ignored", "must be a JSON object", describeJsonValue(table).view());
    }
    // An absent table is silent here. Both an absent and a wrongly typed table yield nullptr,
    // which cJSON_ArrayForEach walks as empty, so warnIfEmpty then reports the empty table.
    return cJSON_IsObject(table) ? table : nullptr;
}

void readIntTable(const cJSON* json, const TableRule& rule, IntPairTable* table) {
    const cJSON* object = tableObject(json, rule);
    const cJSON* member = nullptr;
    // The key comes from the member's name and the value from its string. A member whose value is
    // not a string is skipped without conversion. A key or value that converts to kFabUnset
    // (10000) is taken as unreadable and skipped too.
    cJSON_ArrayForEach(member, object) {
        int32_t key = cJsonKey2Int(member, kFabUnset);
        int32_t value = cJSON_IsString(member) ? cJsonString2Int(member, kFabUnset) : kFabUnset;
        if (key == kFabUnset || value == kFabUnset) {
            warnSkippedPair(rule, member);
            continue;
        }
        insertPair(table, key, value);
    }
    warnIfEmpty(rule, table);
}

void readRealTable(const cJSON* json, const TableRule& rule, RealPairTable* table) {
    const cJSON* object = tableObject(json, rule);
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, object) {
        int32_t key = cJsonKey2Int(member, kFabUnset);
        // kFabUnsetReal plays the same part for real values, so a value that reads as 10000.0 is
        // skipped.
        float value = cJSON_IsString(member) ? cJsonString2Float(member, kFabUnsetReal) : kFabUnsetReal;
        if (key == kFabUnset || value == kFabUnsetReal) {
            warnSkippedPair(rule, member);
            continue;
        }
        insertPair(table, key, value);
    }
    warnIfEmpty(rule, table);
}

// Stores an absolute path, or leaves the text empty when it does not fit:
// a cut path would point somewhere else.
bool storePath(FixedText<256>* out, const fs::path& path, const char* what) {
    const std::string& text = path.native();
    if (text.size() > out->capacity) {
        std::printf("  ERR: %s path is longer than %zu characters: %s\n", what, out->capacity, text.c_str());
        // Clearing makes the failed path read as empty, which for logDir then fails its check in
        // kSettingChecks.
        out->clear();
        return false;
    }
    out->assign(text);
    return true;
}

void resolveLogDir(FabConfig* config, const char* text) {
    // The result of storePath is not used here: a path that is too long leaves logDir empty, and
    // reportUnsetSettings then refuses the file.
    storePath(&config->logDir, fs::path(resolveFabLogDir(config->path.c_str(), text)), "log dir");
    std::printf("  log to %s\n", config->logDir.c_str());
}

// Exactly 32 characters, each 0-9, a-f or A-F; the cast keeps isxdigit defined for bytes above
// 127.
bool isHexKey(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The key is a secret: a bad one is reported without its value.
bool readRegistrationKey(const cJSON* json, FabConfig* config) {
    const cJSON* key = cJSON_GetObjectItemCaseSensitive(json, "registrationKey");
    // The key is optional: an absent member keeps what initFabConfig left.
    if (key == nullptr) return true;
    if (!cJSON_IsString(key) || !isHexKey(key->valuestring)) {
        std::printf("  ERR: registrationKey must be 32 hexadecimal characters\n");
        return false;
    }
    // Copied only after the check, so a refused key leaves the field as it was reset.
    config->registrationKey.assign(key->valuestring);
    return true;
}

// Printed on each DBC lookup, listing every pair in table order.
void printDbcTable(const IntPairTable* table) {
    std::printf("    DBG: DBCs -");
    for (int32_t i = 0; i < table->count && i < kFabTableCapacity; ++i) {
        std::printf(" %d => %d", table->keys[i], table->values[i]);
    }
    std::printf("\n");
}

// The settings a usable file must give, in the order they are checked.
struct SettingCheck {
    const char* member;
    const char* message;
    const char* rule;  // what the member must be
    // Sections are parsed by parseFabSections, which reports their own faults; this flag lets
    // reportUnsetSettings stay silent for a section present in the file.
    bool isSection;
    // Decides from the parsed record alone, so the same checks serve both parsing and
    // isFabConfigValid.
    bool (*valid)(const FabConfig* config);
};

// The order here is the order of the console messages, and isFabConfigValid stops at the first
// entry that fails.
const SettingCheck kSettingChecks[] = {
    {"logDir", "  ERR: fab config NOT specified log dir\n", "must be the directory for runner logs", false,
     [](const FabConfig* c) { return !c->logDir.empty(); }},
    {"generatorIP", "  ERR: fab config NOT specified ip address of signal generator\n",
     "must be set to the signal generator's address", false,
     [](const FabConfig* c) { return !c->generatorIP.empty(); }},
    {"analyzerIP", "  ERR: fab config NOT specified ip address of signal analyzer\n",
     "must be set to the spectrum analyzer's address", false,
     [](const FabConfig* c) { return !c->analyzerIP.empty(); }},
    {"rssi", "  ERR: INVALID rssi test config\n", "must be an object with initPower, refRssi, minPower and maxPower",
     true, [](const FabConfig* c) { return isValidRssiConfig(&c->rssi) != 0; }},
    {"tssi", "  ERR: INVALID tssi test config\n", "must be an object with at least rangeA and rangeB", true,
     [](const FabConfig* c) { return isValidTssiConfig(&c->tssi) != 0; }},
    {"sensitivity", "  ERR: INVALID sensitivity test config\n",
     "must be an object with freq, initPower, badCount and goodCount", true,
     [](const FabConfig* c) { return isValidSenseConfig(&c->sensitivity) != 0; }},
    {"flatness", "  ERR: INVALID flatness test config\n", "must be an object with freq, power and duty", true,
     [](const FabConfig* c) { return isValidSpectrumCtrl(&c->flatness) != 0; }},
    {"aging", "  ERR: INVALID aging test config\n", "must be an object with freq, maxGain and duty", true,
     [](const FabConfig* c) { return isValidAgingCtrl(&c->aging) != 0; }},
    {"phaseNoise", "  ERR: INVALID phase noise test config\n", "must be an object with freq, maxGain, gainA and gainB",
     true, [](const FabConfig* c) { return isValidToneCtrl(&c->phaseNoise) != 0; }},
    {"freqBias", "  ERR: INVALID frequency bias test config\n",
     "must be an object with freq, maxGain, gainA and gainB", true,
     [](const FabConfig* c) { return isValidToneCtrl(&c->freqBias) != 0; }},
};

// The names warnUnknownMembers accepts at the top level; a new setting must be added here as well,
// or every file that uses it gets an unknown-member warning.
constexpr const char* kTopLevelMembers[] = {"logDir",     "generatorIP", "analyzerIP", "registrationKey",
                                            "uiClients",  "rssi",        "tssi",       "sensitivity",
                                            "flatness",   "aging",       "freqBias",   "phaseNoise",
                                            "rxPaths",    "txPaths",     "minDBCs",    "maxDBCs"};

// Every setting the file leaves unset, each with the value found; a section
// present in the file has been reported by its own parse already.
bool reportUnsetSettings(const FabConfig* config, const cJSON* json) {
    bool valid = true;
    for (const SettingCheck& check : kSettingChecks) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, check.member);
        // A section that is present but invalid was already refused by its own parse, so only
        // absent sections and unset plain settings are reported. Example: a file without "rssi"
        // prints "rssi: must be an object with initPower, refRssi, minPower and maxPower, got
        // nothing" and then the message.
        if (check.valid(config) || (check.isSection && item != nullptr)) continue;
        printRefusal(check.member, check.rule, describeJsonValue(item).view());
        std::printf("%s", check.message);
        valid = false;
    }
    return valid;
}

}  // namespace

// Resets every field, then puts the unset mark into each required number so the validity checks
// fail until the file sets them. The tssi gains and windows get working defaults instead, which
// their optional members may replace.
void initFabConfig(FabConfig* config) {
    *config = FabConfig{};
    setDefaultUiClients(&config->uiClients);
    config->rssi = {kFabUnset, kFabUnset, kFabUnset, kFabUnset};
    TssiConfig& tssi = config->tssi;
    tssi.initGainA = 11;
    tssi.initGainB = 11;
    tssi.closeMaxGain = 2;
    tssi.rangeA[0] = tssi.rangeA[1] = kFabUnsetReal;
    tssi.rangeB[0] = tssi.rangeB[1] = kFabUnsetReal;
    tssi.codeAmend = 0;
    tssi.openObserve = 5;
    tssi.observeWinA = 10;
    tssi.observeWinB = 8;
    tssi.averageWinA = 8;
    tssi.averageWinB = 4;
    config->sensitivity = {kFabUnset, kFabUnset, kFabUnset, kFabUnset};
    config->flatness = {kFabUnset, kFabUnset, kFabUnset};
    config->aging = {kFabUnset, kFabUnset, kFabUnset};
    config->phaseNoise = {kFabUnset, kFabUnset, kFabUnset, kFabUnset};
    config->freqBias = {kFabUnset, kFabUnset, kFabUnset, kFabUnset};
}

int parseFabConfig(const char* path, FabConfig* config, const char* text, std::size_t length) {
    const char* parseEnd = nullptr;
    // The final 0 lets text follow the JSON value. parseEnd, when cJSON sets it, marks where
    // parsing stopped and gives the error position.
    CJsonTree root(cJSON_ParseWithLengthOpts(text, length, &parseEnd, 0));
    if (!root) {
        // Without an end position, the text is shown from its start.
        const char* rest = parseEnd != nullptr ? parseEnd : text;
        TextPosition at = findTextPosition({text, length}, rest);
        std::printf("  ERR: %s: JSON syntax error at line %d, column %d\n", path, at.line, at.column);
        // Bounded by the given length, since only length bytes of text are assumed to be readable.
        std::printf("  ERR: fail to parse fab config at %.*s\n",
                    static_cast<int>(text + length - rest > 0 ? text + length - rest : 0), rest);
        return 0;
    }
    const cJSON* json = root.get();
    if (!cJSON_IsObject(json)) {
        printRefusal(path, "must hold one JSON object", describeJsonValue(json).view());
        return 0;
    }

    // The reset happens only after the text has parsed as an object, so a syntax error leaves the
    // record as it was; any later failure leaves it partly filled.
    initFabConfig(config);
    std::error_code error;
    // Made absolute and resolved through the directories that exist; when this reports an error,
    // the path is stored as given. It must be stored before logDir, which is resolved against it.
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    if (!storePath(&config->path, error ? fs::path(path) : canonical, "config")) return 0;
    std::printf("  DBG: fab config at %s\n", config->path.c_str());

    warnUnknownMembers(json, "", kTopLevelMembers);
    const cJSON* logDir = cJSON_GetObjectItemCaseSensitive(json, "logDir");
    // A value that is not a string leaves the setting unset, and reportUnsetSettings then shows
    // the value found.
    if (cJSON_IsString(logDir)) resolveLogDir(config, logDir->valuestring);
    const cJSON* generatorIP = cJSON_GetObjectItemCaseSensitive(json, "generatorIP");
    if (cJSON_IsString(generatorIP)) config->generatorIP.assign(generatorIP->valuestring);
    const cJSON* analyzerIP = cJSON_GetObjectItemCaseSensitive(json, "analyzerIP");
    if (cJSON_IsString(analyzerIP)) config->analyzerIP.assign(analyzerIP->valuestring);
    // Every fault is reported before the file is refused.
    bool ok = readRegistrationKey(json, config);
    // Each reader is called on the left of && so an earlier failure never skips a later reader.
    ok = readUiClients(json, &config->uiClients) && ok;
    ok = parseFabSections(json, config) && ok;

    // Faults in the tables only warn and never change the result.
    readIntTable(json, kRxPathsRule, &config->rxPaths);
    readRealTable(json, kTxPathsRule, &config->txPaths);
    readIntTable(json, kMinDbcsRule, &config->minDBCs);
    readIntTable(json, kMaxDbcsRule, &config->maxDBCs);

    // The unset report runs even when ok is already false, so all missing settings are listed
    // together.
    return reportUnsetSettings(config, json) && ok ? 1 : 0;
}

namespace {

// The file's text, terminated; 0 (and the reason on the console) when
// there is none.
std::size_t readConfigText(const char* path, char (&text)[kFabFileMaxBytes + 1]) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        std::printf("  ERR: fail to open %s\n", path);
        return 0;
    }
    // At most kFabFileMaxBytes are read, which leaves the last slot for the terminator. Reading
    // one more byte tells a file of exactly that size from a longer one; a longer file is cut with
    // a warning rather than refused.
    std::size_t length = std::fread(text, 1, kFabFileMaxBytes, file.get());
    const bool longer = length == kFabFileMaxBytes && std::fgetc(file.get()) != EOF;
    file.reset();
    if (length == 0) {
        std::printf("  ERR: %s is empty\n", path);
        return 0;
    }
    if (longer) {
        std::printf("  WARN: %s is longer than %zu bytes: only its first %zu bytes are read\n", path, kFabFileMaxBytes,
                    kFabFileMaxBytes);
    }
    text[length] = '\0';
    return length;
}

}  // namespace

int readFabConfigFile(FabConfig* config, const char* path) {
    // Static, so every call shares this buffer and it takes no stack space. On a readable file,
    // config is reset by the parse even when the file is then refused.
    static char text[kFabFileMaxBytes + 1];
    std::size_t length = readConfigText(path, text);
    // Short-circuits: an unreadable or empty file returns 0 without touching config.
    return length != 0 && parseFabConfig(path, config, text, length);
}

int loadFabConfig(FabConfig* config, const char* path) {
    char text[kFabFileMaxBytes + 1];
    std::size_t length = readConfigText(path, text);
    if (length == 0) return 0;

    // Parse into a scratch record first so that a bad file never replaces
    // settings that are in use.
    static FabConfig scratch;
    if (!parseFabConfig(path, &scratch, text, length)) return 0;
    // Only a file that passed on scratch is parsed into config. This second parse decides the
    // return value, and the file's console messages appear a second time.
    return parseFabConfig(path, config, text, length);
}

std::string resolveFabLogDir(const char* configPath, const char* text) {
    // An absolute text is returned unchanged, without normalising.
    if (text[0] == '/') return text;
    // The directory may not exist yet: runner logs create it later, so only
    // the part that exists is resolved through the file system.
    std::error_code error;
    // A config path that cannot be resolved is used as given, and its parent is then taken from
    // the text.
    fs::path config = fs::weakly_canonical(fs::absolute(configPath, error), error);
    if (error) config = configPath;
    fs::path joined = config.parent_path() / text;
    fs::path resolved = fs::weakly_canonical(joined, error);
    if (error) resolved = joined.lexically_normal();
    std::string native = resolved.native();
    // Drops a trailing '/' so "logs/" and "logs" give the same text; the root "/" (size 1) is
    // kept. Example, with no symlinks involved: config "/etc/fab/fab.cfg" with "../logs/" gives
    // "/etc/logs".
    if (native.size() > 1 && native.back() == '/') native.pop_back();
    return native;
}

int isFabConfigValid(const FabConfig* config) {
    // Unlike reportUnsetSettings, this stops at the first failing check and prints only that
    // check's message.
    for (const SettingCheck& check : kSettingChecks) {
        if (!check.valid(config)) {
            std::printf("%s", check.message);
            return 0;
        }
    }
    return 1;
}

// All four must be set and strictly ordered. Example: -90 < -60 < -20 passes; refRssi -95 with
// minPower -90 fails, and so do equal values.
int isValidRssiConfig(const RssiConfig* r) {
    return allSet({r->initPower, r->refRssi, r->minPower, r->maxPower}) && r->minPower < r->refRssi &&
           r->refRssi < r->maxPower;
}

// Only the two ranges are required here; every other tssi field has a default from initFabConfig.
int isValidTssiConfig(const TssiConfig* t) {
    return t->rangeA[0] != kFabUnsetReal && t->rangeA[1] != kFabUnsetReal && t->rangeB[0] != kFabUnsetReal &&
           t->rangeB[1] != kFabUnsetReal;
}

int isValidSenseConfig(const SenseConfig* s) { return allSet({s->freq, s->initPower, s->badCount, s->goodCount}); }
int isValidSpectrumCtrl(const SpectrumCtrl* s) { return allSet({s->freq, s->power, s->duty}); }
int isValidAgingCtrl(const AgingCtrl* a) { return allSet({a->freq, a->maxGain, a->duty}); }
int isValidToneCtrl(const ToneCtrl* t) { return allSet({t->freq, t->maxGain, t->gainA, t->gainB}); }

// Each lookup returns 1 and writes the matching entry, or returns 0 and leaves the output as it
// was; an empty table always gives 0.
int lookupRxLoss(const FabConfig* config, int freq, int* loss) { return lookupPair(&config->rxPaths, freq, loss); }
int lookupTxLoss(const FabConfig* config, int freq, float* loss) { return lookupPair(&config->txPaths, freq, loss); }

// Prints the whole table before each lookup.
int lookupMinDBC(const FabConfig* config, int power, int* dbc) {
    printDbcTable(&config->minDBCs);
    return lookupPair(&config->minDBCs, power, dbc);
}

int lookupMaxDBC(const FabConfig* config, int power, int* dbc) {
    printDbcTable(&config->maxDBCs);
    return lookupPair(&config->maxDBCs, power, dbc);
}
