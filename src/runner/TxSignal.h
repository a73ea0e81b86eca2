#pragma once
// Steps shared by the runners that make the device transmit a fixed signal
// for the analyzer (aging, spectrum, tone, phase noise).

#include "runner/Runner.h"
#include "util/FixedText.h"

struct Analyzer;
struct FabConfig;
struct ToneCtrl;

// Sends a transmit operation to the runner's device.
void sendTxOperation(Runner* runner, FixedText<256>* request, const char* text);

// Reads the device's confirmation of a transmit operation. An unreadable
// answer ends the task with -1 and `unreadableText`, a device error with -2
// "设备操作失败"; true when the device confirmed.
bool confirmTxOperation(Runner* runner, const char* reply, const char* unreadableText);

// Opens the station's analyzer; false, with the task ended (-11
// "无法连接频谱仪"), when it cannot be reached.
bool openTxAnalyzer(Runner* runner, Analyzer* analyzer, const FabConfig* config);

// Aging and spectrum: the operation (already in `request`) goes out on the
// first tick, the confirmation ends the task with OK; none within 100 ticks
// ends it with -12 "启动频谱发射失败". True on the tick that sent it.
bool sendAndAwaitConfirmation(Runner* runner, const FixedText<256>& request);
int onTransmitConfirmation(Runner* runner, const char* response);

// Tone and phase noise: the analyzer opened and in phase-noise mode; false,
// with the task ended (-11), when it is not.
bool setUpToneAnalyzer(Runner* runner, Analyzer* analyzer, const FabConfig* config);
// Status 0 sends the single tone, status 1 waits 100 ticks for its
// confirmation (-12 "启动单音发射失败"); false in any later status, which
// the caller handles.
bool toneStartStep(Runner* runner, FixedText<256>* request, const ToneCtrl& settings);
// True when the answer in status 1 confirms the tone; failures end the task.
bool isToneConfirmation(Runner* runner, const char* response);
