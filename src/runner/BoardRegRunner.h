#pragma once
// `register board <sn>`: sends the board registration record (serial
// number, model and the station's registration key) and waits for the
// device's answer.

#include "runner/Runner.h"
#include "util/FixedText.h"

struct FabConfig;

inline constexpr std::size_t kBoardRecordField = 32;  // serial number and model fields

struct BoardRegRunner {
    Runner runner;
    FixedText<64> sn;
    FixedText<64> model;
    const FabConfig* config;  // holds the registration key
};

void initBoardRegRunner(BoardRegRunner* runner, const FabConfig* config);
void startBoardRegRunner(BoardRegRunner* runner, const char* session, UmpClient* client, const char* model,
                         const char* sn);
int boardRegRunnerOnTimer(BoardRegRunner* self);
int boardRegRunnerOnDevicePacket(BoardRegRunner* self, const uint8_t* data, int length);
