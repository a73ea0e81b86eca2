#pragma once
// The station's settings, loaded from fab.cfg (JSON, at most 8192 bytes).

#include <cstdint>
#include <string>

#include "config/UiClients.h"
#include "util/FixedText.h"

// Numeric settings hold this value until the file sets them.
inline constexpr int32_t kFabUnset = 10000;
inline constexpr float kFabUnsetReal = 10000.0f;
inline constexpr int kFabTableCapacity = 256;
inline constexpr std::size_t kFabFileMaxBytes = 8192;

struct IntPairTable {
    int32_t count;
    int32_t keys[kFabTableCapacity];
    int32_t values[kFabTableCapacity];
};

struct RealPairTable {
    int32_t count;
    int32_t keys[kFabTableCapacity];
    float values[kFabTableCapacity];
};

struct RssiConfig {
    int32_t initPower, refRssi, minPower, maxPower;
};

struct TssiConfig {
    int32_t initGainA, initGainB, closeMaxGain;
    float rangeA[2];
    float rangeB[2];
    int32_t codeAmend, openObserve, observeWinA, observeWinB, averageWinA, averageWinB;
};

struct SenseConfig {
    int32_t freq, initPower, badCount, goodCount;
};

struct SpectrumCtrl {
    int32_t freq, power, duty;
};

struct AgingCtrl {
    int32_t freq, maxGain, duty;
};

struct ToneCtrl {
    int32_t freq, maxGain, gainA, gainB;
};

struct FabConfig {
    FixedText<256> path;
    FixedText<256> logDir;
    FixedText<64> generatorIP;
    FixedText<64> analyzerIP;
    IntPairTable rxPaths;
    RealPairTable txPaths;
    IntPairTable minDBCs;
    IntPairTable maxDBCs;
    RssiConfig rssi;
    TssiConfig tssi;
    SenseConfig sensitivity;
    SpectrumCtrl flatness;
    AgingCtrl aging;
    ToneCtrl phaseNoise;
    ToneCtrl freqBias;
    // 32 hexadecimal characters, or empty when the station has none. A
    // secret: never printed.
    FixedText<33> registrationKey;
    UiClientList uiClients;
};

void initFabConfig(FabConfig* config);
// 1 when the file was read and is valid; on 0 the record is left untouched.
int loadFabConfig(FabConfig* config, const char* path);
// Reads the file and parses it once into `config`, which is left as parsed:
// what a load does, without the second pass. 1 when the file is usable.
int readFabConfigFile(FabConfig* config, const char* path);
// Parses a text into the record (reset first); 1 when the result is valid.
int parseFabConfig(const char* path, FabConfig* config, const char* text, std::size_t length);
int isFabConfigValid(const FabConfig* config);
// The directory a "logDir" text names in the file at `configPath`: relative
// to the file's own directory unless absolute. Also what radctl reads.
std::string resolveFabLogDir(const char* configPath, const char* text);

int isValidRssiConfig(const RssiConfig* rssi);
int isValidTssiConfig(const TssiConfig* tssi);
int isValidSenseConfig(const SenseConfig* sense);
int isValidSpectrumCtrl(const SpectrumCtrl* spectrum);
int isValidAgingCtrl(const AgingCtrl* aging);
int isValidToneCtrl(const ToneCtrl* tone);

int lookupRxLoss(const FabConfig* config, int freq, int* loss);
int lookupTxLoss(const FabConfig* config, int freq, float* loss);
int lookupMinDBC(const FabConfig* config, int power, int* dbc);
int lookupMaxDBC(const FabConfig* config, int power, int* dbc);
