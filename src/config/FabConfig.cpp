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

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Reads an integer member given as a decimal string. Returns false when the
// member is a string that does not convert; absent or non-string members
// leave the value as it was.
bool readIntMember(const cJSON* object, const char* name, int32_t* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (item == nullptr || !cJSON_IsString(item)) return true;
    *value = cJsonString2Int(item, kFabUnset);
    return *value != kFabUnset;
}

struct IntMember {
    const char* name;
    int32_t* value;
};

// Reads the members in order; stops at the first that does not convert.
bool readIntMembers(const cJSON* object, std::initializer_list<IntMember> members) {
    for (const IntMember& member : members) {
        if (!readIntMember(object, member.name, member.value)) return false;
    }
    return true;
}

bool readRangeMember(const cJSON* object, const char* name, float range[2]) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (item == nullptr || !cJSON_IsString(item)) return true;
    cJsonString2FloatRange(item, &range[0], &range[1], kFabUnsetReal);
    return range[0] != kFabUnsetReal && range[1] != kFabUnsetReal;
}

// Reads an integer member that is kept only inside [low, high].
bool readBoundedMember(const cJSON* object, const char* name, int32_t low, int32_t high, int32_t* value) {
    int32_t read = *value;
    if (!readIntMember(object, name, &read)) return false;
    if (read >= low && read <= high) *value = read;
    return true;
}

bool allSet(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v == kFabUnset) return false;
    }
    return true;
}

// Gains are given relative to the device's zero and stored offset by 12;
// a value already at the top of the range stays there.
constexpr int32_t kGainOffset = 12;

int32_t withGainOffset(int32_t gain) {
    return gain > INT32_MAX - kGainOffset ? INT32_MAX : gain + kGainOffset;
}

bool parseRssiSection(const cJSON* section, RssiConfig* rssi) {
    return readIntMembers(section, {{"initPower", &rssi->initPower},
                                    {"refRssi", &rssi->refRssi},
                                    {"minPower", &rssi->minPower},
                                    {"maxPower", &rssi->maxPower}}) &&
           isValidRssiConfig(rssi);
}

bool parseTssiSection(const cJSON* section, TssiConfig* tssi) {
    int32_t gainA = kFabUnset, gainB = kFabUnset;
    bool hasGainA = cJSON_IsString(cJSON_GetObjectItemCaseSensitive(section, "initGainA"));
    bool hasGainB = cJSON_IsString(cJSON_GetObjectItemCaseSensitive(section, "initGainB"));
    if (!readIntMember(section, "initGainA", &gainA) || !readIntMember(section, "initGainB", &gainB)) {
        return false;
    }
    if (hasGainA) tssi->initGainA = withGainOffset(gainA);
    if (hasGainB) tssi->initGainB = withGainOffset(gainB);
    bool ok = readIntMember(section, "closeMaxGain", &tssi->closeMaxGain) &&
              readRangeMember(section, "rangeA", tssi->rangeA) &&
              readRangeMember(section, "rangeB", tssi->rangeB) &&
              readBoundedMember(section, "codeAmend", -50, 50, &tssi->codeAmend) &&
              readBoundedMember(section, "openObserve", 4, 99, &tssi->openObserve) &&
              readBoundedMember(section, "observeWinA", 4, 99, &tssi->observeWinA) &&
              readBoundedMember(section, "observeWinB", 4, 99, &tssi->observeWinB) &&
              readBoundedMember(section, "averageWinA", 4, 99, &tssi->averageWinA) &&
              readBoundedMember(section, "averageWinB", 4, 99, &tssi->averageWinB);
    return ok && isValidTssiConfig(tssi);
}

bool parseSenseSection(const cJSON* section, SenseConfig* sense) {
    return readIntMembers(section, {{"badCount", &sense->badCount},
                                    {"goodCount", &sense->goodCount},
                                    {"freq", &sense->freq},
                                    {"initPower", &sense->initPower}}) &&
           isValidSenseConfig(sense);
}

bool parseFlatnessSection(const cJSON* section, SpectrumCtrl* flatness) {
    return readIntMembers(section, {{"freq", &flatness->freq}, {"power", &flatness->power}, {"duty", &flatness->duty}}) &&
           isValidSpectrumCtrl(flatness);
}

bool parseAgingSection(const cJSON* section, AgingCtrl* aging) {
    return readIntMembers(section, {{"freq", &aging->freq}, {"maxGain", &aging->maxGain}, {"duty", &aging->duty}}) &&
           isValidAgingCtrl(aging);
}

bool parseToneSection(const cJSON* section, ToneCtrl* tone) {
    if (!readIntMembers(section, {{"freq", &tone->freq},
                                  {"maxGain", &tone->maxGain},
                                  {"gainA", &tone->gainA},
                                  {"gainB", &tone->gainB}})) {
        return false;
    }
    if (tone->gainA != kFabUnset) tone->gainA = withGainOffset(tone->gainA);
    if (tone->gainB != kFabUnset) tone->gainB = withGainOffset(tone->gainB);
    return isValidToneCtrl(tone);
}

struct SectionRule {
    const char* name;
    const char* notObjectMessage;
    const char* failMessage;
    bool (*parse)(const cJSON* section, FabConfig* config);
};

const SectionRule kSections[] = {
    {"rssi", "  ERR: rssi config is NOT json object\n", "  ERR: fail to parse rssi config\n",
     [](const cJSON* s, FabConfig* c) { return parseRssiSection(s, &c->rssi); }},
    {"tssi", "  ERR: tssi config is NOT json object\n", "  ERR: fail to parse tssi config\n",
     [](const cJSON* s, FabConfig* c) { return parseTssiSection(s, &c->tssi); }},
    {"sensitivity", "  ERR: sensitivity config is NOT json object\n", "  ERR: fail to parse sensitivity config\n",
     [](const cJSON* s, FabConfig* c) { return parseSenseSection(s, &c->sensitivity); }},
    {"flatness", "  ERR: spectrum config is NOT json object\n", "  ERR: fail to parse flatness config\n",
     [](const cJSON* s, FabConfig* c) { return parseFlatnessSection(s, &c->flatness); }},
    {"aging", "  ERR: spectrum config is NOT json object\n", "  ERR: fail to parse aging config\n",
     [](const cJSON* s, FabConfig* c) { return parseAgingSection(s, &c->aging); }},
    {"freqBias", "  ERR: tone config is NOT json object\n", "  ERR: fail to parse freq bias config\n",
     [](const cJSON* s, FabConfig* c) { return parseToneSection(s, &c->freqBias); }},
    {"phaseNoise", "  ERR: tone config is NOT json object\n", "  ERR: fail to parse phase noise config\n",
     [](const cJSON* s, FabConfig* c) { return parseToneSection(s, &c->phaseNoise); }},
};

template <typename Table, typename Value>
void insertPair(Table* table, int32_t key, Value value) {
    if (table->count >= kFabTableCapacity) return;
    table->keys[table->count] = key;
    table->values[table->count] = value;
    ++table->count;
}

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

void readIntTable(const cJSON* object, IntPairTable* table) {
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, object) {
        if (!cJSON_IsString(member)) continue;
        int32_t key = cJsonKey2Int(member, kFabUnset);
        int32_t value = cJsonString2Int(member, kFabUnset);
        if (key == kFabUnset || value == kFabUnset) continue;
        insertPair(table, key, value);
    }
}

void readRealTable(const cJSON* object, RealPairTable* table) {
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, object) {
        if (!cJSON_IsString(member)) continue;
        int32_t key = cJsonKey2Int(member, kFabUnset);
        float value = cJsonString2Float(member, kFabUnsetReal);
        if (key == kFabUnset || value == kFabUnsetReal) continue;
        insertPair(table, key, value);
    }
}

// Stores an absolute path, or leaves the text empty when it does not fit:
// a cut path would point somewhere else.
bool storePath(FixedText<256>* out, const fs::path& path, const char* what) {
    const std::string& text = path.native();
    if (text.size() > out->capacity) {
        std::printf("  ERR: %s path is longer than %zu characters: %s\n", what, out->capacity, text.c_str());
        out->clear();
        return false;
    }
    out->assign(text);
    return true;
}

void resolveLogDir(FabConfig* config, const char* text) {
    storePath(&config->logDir, fs::path(resolveFabLogDir(config->path.c_str(), text)), "log dir");
    std::printf("  log to %s\n", config->logDir.c_str());
}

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
    if (key == nullptr) return true;
    if (!cJSON_IsString(key) || !isHexKey(key->valuestring)) {
        std::printf("  ERR: registrationKey must be 32 hexadecimal characters\n");
        return false;
    }
    config->registrationKey.assign(key->valuestring);
    return true;
}

void printDbcTable(const IntPairTable* table) {
    std::printf("    DBG: DBCs -");
    for (int32_t i = 0; i < table->count && i < kFabTableCapacity; ++i) {
        std::printf(" %d => %d", table->keys[i], table->values[i]);
    }
    std::printf("\n");
}

}  // namespace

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
    CJsonTree root(cJSON_ParseWithLengthOpts(text, length, &parseEnd, 0));
    if (!root) {
        const char* rest = parseEnd != nullptr ? parseEnd : text;
        std::printf("  ERR: fail to parse fab config at %.*s\n",
                    static_cast<int>(text + length - rest > 0 ? text + length - rest : 0), rest);
        return 0;
    }

    initFabConfig(config);
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    if (!storePath(&config->path, error ? fs::path(path) : canonical, "config")) return 0;
    std::printf("  DBG: fab config at %s\n", config->path.c_str());

    const cJSON* json = root.get();
    const cJSON* logDir = cJSON_GetObjectItemCaseSensitive(json, "logDir");
    if (cJSON_IsString(logDir)) resolveLogDir(config, logDir->valuestring);
    const cJSON* generatorIP = cJSON_GetObjectItemCaseSensitive(json, "generatorIP");
    if (cJSON_IsString(generatorIP)) config->generatorIP.assign(generatorIP->valuestring);
    const cJSON* analyzerIP = cJSON_GetObjectItemCaseSensitive(json, "analyzerIP");
    if (cJSON_IsString(analyzerIP)) config->analyzerIP.assign(analyzerIP->valuestring);
    if (!readRegistrationKey(json, config)) return 0;
    if (!readUiClients(json, &config->uiClients)) return 0;

    for (const SectionRule& rule : kSections) {
        const cJSON* section = cJSON_GetObjectItemCaseSensitive(json, rule.name);
        if (section == nullptr) continue;
        if (!cJSON_IsObject(section)) {
            std::printf("%s", rule.notObjectMessage);
            return 0;
        }
        if (!rule.parse(section, config)) {
            std::printf("%s", rule.failMessage);
            return 0;
        }
    }

    const cJSON* table = cJSON_GetObjectItemCaseSensitive(json, "rxPaths");
    if (cJSON_IsObject(table)) readIntTable(table, &config->rxPaths);
    table = cJSON_GetObjectItemCaseSensitive(json, "txPaths");
    if (cJSON_IsObject(table)) readRealTable(table, &config->txPaths);
    table = cJSON_GetObjectItemCaseSensitive(json, "minDBCs");
    if (cJSON_IsObject(table)) readIntTable(table, &config->minDBCs);
    table = cJSON_GetObjectItemCaseSensitive(json, "maxDBCs");
    if (cJSON_IsObject(table)) readIntTable(table, &config->maxDBCs);

    return isFabConfigValid(config);
}

int loadFabConfig(FabConfig* config, const char* path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        std::printf("  ERR: fail to open %s\n", path);
        return 0;
    }
    char text[kFabFileMaxBytes + 1];
    std::size_t length = std::fread(text, 1, kFabFileMaxBytes, file.get());
    file.reset();
    if (length == 0) {
        std::printf("  ERR: %s is empty\n", path);
        return 0;
    }
    text[length] = '\0';

    // Parse into a scratch record first so that a bad file never replaces
    // settings that are in use.
    static FabConfig scratch;
    if (!parseFabConfig(path, &scratch, text, length)) return 0;
    return parseFabConfig(path, config, text, length);
}

std::string resolveFabLogDir(const char* configPath, const char* text) {
    if (text[0] == '/') return text;
    // The directory may not exist yet: runner logs create it later, so only
    // the part that exists is resolved through the file system.
    std::error_code error;
    fs::path config = fs::weakly_canonical(fs::absolute(configPath, error), error);
    if (error) config = configPath;
    fs::path joined = config.parent_path() / text;
    fs::path resolved = fs::weakly_canonical(joined, error);
    if (error) resolved = joined.lexically_normal();
    std::string native = resolved.native();
    if (native.size() > 1 && native.back() == '/') native.pop_back();
    return native;
}

int isFabConfigValid(const FabConfig* config) {
    const char* reason = nullptr;
    if (config->logDir.empty()) {
        reason = "  ERR: fab config NOT specified log dir\n";
    } else if (config->generatorIP.empty()) {
        reason = "  ERR: fab config NOT specified ip address of signal generator\n";
    } else if (config->analyzerIP.empty()) {
        reason = "  ERR: fab config NOT specified ip address of signal analyzer\n";
    } else if (!isValidRssiConfig(&config->rssi)) {
        reason = "  ERR: INVALID rssi test config\n";
    } else if (!isValidTssiConfig(&config->tssi)) {
        reason = "  ERR: INVALID tssi test config\n";
    } else if (!isValidSenseConfig(&config->sensitivity)) {
        reason = "  ERR: INVALID sensitivity test config\n";
    } else if (!isValidSpectrumCtrl(&config->flatness)) {
        reason = "  ERR: INVALID flatness test config\n";
    } else if (!isValidAgingCtrl(&config->aging)) {
        reason = "  ERR: INVALID aging test config\n";
    } else if (!isValidToneCtrl(&config->phaseNoise)) {
        reason = "  ERR: INVALID phase noise test config\n";
    } else if (!isValidToneCtrl(&config->freqBias)) {
        reason = "  ERR: INVALID frequency bias test config\n";
    }
    if (reason == nullptr) return 1;
    std::printf("%s", reason);
    return 0;
}

int isValidRssiConfig(const RssiConfig* r) {
    return allSet({r->initPower, r->refRssi, r->minPower, r->maxPower}) && r->minPower < r->refRssi &&
           r->refRssi < r->maxPower;
}

int isValidTssiConfig(const TssiConfig* t) {
    return t->rangeA[0] != kFabUnsetReal && t->rangeA[1] != kFabUnsetReal && t->rangeB[0] != kFabUnsetReal &&
           t->rangeB[1] != kFabUnsetReal;
}

int isValidSenseConfig(const SenseConfig* s) { return allSet({s->freq, s->initPower, s->badCount, s->goodCount}); }
int isValidSpectrumCtrl(const SpectrumCtrl* s) { return allSet({s->freq, s->power, s->duty}); }
int isValidAgingCtrl(const AgingCtrl* a) { return allSet({a->freq, a->maxGain, a->duty}); }
int isValidToneCtrl(const ToneCtrl* t) { return allSet({t->freq, t->maxGain, t->gainA, t->gainB}); }

int lookupRxLoss(const FabConfig* config, int freq, int* loss) { return lookupPair(&config->rxPaths, freq, loss); }
int lookupTxLoss(const FabConfig* config, int freq, float* loss) { return lookupPair(&config->txPaths, freq, loss); }

int lookupMinDBC(const FabConfig* config, int power, int* dbc) {
    printDbcTable(&config->minDBCs);
    return lookupPair(&config->minDBCs, power, dbc);
}

int lookupMaxDBC(const FabConfig* config, int power, int* dbc) {
    printDbcTable(&config->maxDBCs);
    return lookupPair(&config->maxDBCs, power, dbc);
}
