#include "runner/BoardRegRunner.h"

#include <cstdio>
#include <cstring>

#include "config/FabConfig.h"
#include "device/UmpClient.h"
#include "device/st_encrypt.h"

namespace {

constexpr struct {
    int32_t answerTicks = ticksBeforeMs(3000);
} kRules;

enum BoardRegStatus : uint32_t {
    BOARD_REG_START = 0,
    BOARD_REG_WAITING = 1,
};

constexpr std::size_t kSnOffset = 49;
constexpr std::size_t kModelOffset = 81;
constexpr std::size_t kKeyOffset = 114;
constexpr std::size_t kKeySize = 16;

void sendRecord(BoardRegRunner* self) {
    uint8_t record[kFacRegRecordSize] = {};
    std::memcpy(record + kSnOffset, self->sn.c_str(), std::min(self->sn.size(), kBoardRecordField));
    std::memcpy(record + kModelOffset, self->model.c_str(), std::min(self->model.size(), kBoardRecordField));
    int converted = 0;
    hex2bin(self->config->registrationKey.c_str(), record + kKeyOffset, kKeySize, &converted);
    requestClientRegister(self->runner.client, record);
    // The key is a secret: wipe the copy on the stack.
    explicit_bzero(record + kKeyOffset, kKeySize);
}

// The remembered board serial only ever holds what the device reported or
// confirmed.
void succeed(BoardRegRunner* self, const char* text) {
    Runner* runner = &self->runner;
    std::snprintf(g_boardsn, sizeof g_boardsn, "%s", self->sn.c_str());
    presetRunner(runner, RUNNER_OK, text);
    submitRunner(runner);
}

}  // namespace

void startBoardRegRunner(BoardRegRunner* runner, const char* session, UmpClient* client, const char* model,
                         const char* sn) {
    initRunnerSession(&runner->runner, session, client, "register board");
    std::printf("board sn = %s\n", sn);
    std::printf("board model = %s\n", model);
    runner->sn.assign(sn);
    runner->model.assign(model);
    // A success left from an earlier registration must not answer this one.
    if (client != nullptr) {
        client->regResult = 0;
        client->regMessage[0] = '\0';
    }
}

int boardRegRunnerOnTimer(BoardRegRunner* self) {
    Runner* runner = &self->runner;
    ++runner->ticks;
    if (runner->status == BOARD_REG_START) {
        sendRecord(self);
        switchRunnerStatus(runner, BOARD_REG_WAITING);
    } else if (runner->status == BOARD_REG_WAITING) {
        // Done only when the device confirms, or reports this very board
        // serial as its own: a device that already has a serial of its own
        // may still refuse the board.
        UmpClient* client = runner->client;
        if (client->regResult == 1) {
            succeed(self, "register success");
        } else if (!self->sn.empty() && self->sn.view() == g_boardsn) {
            succeed(self, "device already registered");
        } else if (client->regResult == kRegRefused) {
            std::printf("  ERR: device refused board registration - %s\n", client->regMessage);
            const char* message = client->regMessage[0] != '\0' ? client->regMessage : "register fail";
            abortRunner(runner, RUNNER_ERR_DEVICE, message);
        } else if (runner->ticks > kRules.answerTicks) {
            abortRunner(runner, RUNNER_ERR_TIMEOUT, "TIMEOUT");
        }
    }
    return runner->result;
}

int boardRegRunnerOnDevicePacket(BoardRegRunner* self, const uint8_t*, int) {
    return self->runner.result;
}

constexpr RunnerSlots kBoardRegSlots = {
    .onDevicePacket = runnerSlot<boardRegRunnerOnDevicePacket>,
    .onTimer = runnerSlot<boardRegRunnerOnTimer>,
};

void initBoardRegRunner(BoardRegRunner* runner, const FabConfig* config) {
    *runner = BoardRegRunner{};
    runner->config = config;
    setRunnerSlots(&runner->runner, runner, kBoardRegSlots);
}
