#pragma once
// `save <file>` writes a calibration file to the device in chunks of 1000
// bytes, waits while the device stores it, reads it back and compares;
// `load <name> <file>` asks the device for one named file and, when the
// answer is a whole calibration file, puts it in place of the local file.

#include <cstdint>

#include "runner/Runner.h"
#include "util/FixedText.h"

inline constexpr std::size_t kCalibrationFileMax = 4096;
inline constexpr uint32_t kCalibrationFileLimit = 4000;  // a file must be shorter
inline constexpr std::size_t kCalibrationHeaderSize = 32;
inline constexpr int kFileChunk = 1000;
inline constexpr std::size_t kChunkAnswerHead = 10;

enum SaveStatus : uint32_t {
    SAVE_START = 0,
    SAVE_SENDING = 1,
    SAVE_READING = 2,
    STAT_WRITING = 3,  // the device stores the file
};

struct SaveRunner {
    Runner runner;
    FixedText<64> fileName;
    FixedText<512> localPath;
    uint32_t fileType;  // 0 for "rssi..." names, else 1
    uint8_t content[kCalibrationFileMax];
    uint32_t length;
    uint32_t sent;
    uint32_t readTotal;
    uint32_t received;
    uint32_t readRequests;  // read-back requests sent
    uint8_t readBack[kCalibrationFileMax];
};

struct LoadRunner {
    Runner runner;
    FixedText<64> fileName;
    FixedText<512> localPath;
};

void initSaveRunner(SaveRunner* runner);
void startSaveRunner(SaveRunner* runner, const char* session, UmpClient* client, const char* localPath);
int saveRunnerOnTimer(SaveRunner* self);
int saveRunnerOnFileResponse(SaveRunner* self, int messageType, const uint8_t* payload, int length);
// Reads and checks the local file and sends the first chunk; failures end
// the task.
void requestFileSave(SaveRunner* runner);

void initLoadRunner(LoadRunner* runner);
void startLoadRunner(LoadRunner* runner, const char* session, UmpClient* client, const char* name,
                     const char* localPath);
int loadRunnerOnTimer(LoadRunner* self);
int loadRunnerOnFileResponse(LoadRunner* self, int messageType, const uint8_t* payload, int length);
