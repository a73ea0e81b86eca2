#pragma once
// The engine's runners, one row each: the record type, its member in
// ProxyServer, whether the task puts the device's radio into a transmit or
// receive test mode until told to stop, and the init with its arguments after
// the record (they may name `server` and `config`, as initProxyServer has
// them). Adding a runner: its own files, its include here and its row.

#include "runner/AgingRunner.h"
#include "runner/BoardRegRunner.h"
#include "runner/ButtonRunner.h"
#include "runner/CpuidRunner.h"
#include "runner/FabCommandRunners.h"
#include "runner/FacSipTestRunner.h"
#include "runner/FileRunners.h"
#include "runner/MeshRunner.h"
#include "runner/PhaseNoiseRunner.h"
#include "runner/PrepareRunner.h"
#include "runner/PropertyRunners.h"
#include "runner/RadioOffRunner.h"
#include "runner/RebootRunner.h"
#include "runner/RssiRunner.h"
#include "runner/SearchRunner.h"
#include "runner/SenseRunner.h"
#include "runner/TestPortRunner.h"
#include "runner/TssiChPRunner.h"
#include "runner/TssiRunner.h"
#include "runner/TxSpectrumRunner.h"
#include "runner/TxToneRunner.h"
#include "runner/UpgradeRunner.h"

// X(Type, member, radio, init, init arguments...)
#define PROXY_RUNNERS(X) \
    X(CpuidRunner, cpuidRunner, false, initCpuidRunner) \
    X(SearchRunner, searchRunner, false, initSearchRunner, &server->umpManager) \
    X(PrepareRunner, prepareRunner, false, initPrepareRunner) \
    X(RssiRunner, rssiRunner, true, initRssiRunner, &server->generator, config) \
    X(SenseRunner, senseRunner, true, initSenseRunner, &server->generator, config) \
    X(TssiRunner, tssiARunner, true, initTssiRunner, &server->analyzer, config) \
    X(TssiRunner, tssiBRunner, true, initTssiRunner, &server->analyzer, config) \
    X(TssiRunner, tssiChPARunner, true, initTssiChPRunner, &server->analyzer, config) \
    X(TssiRunner, tssiChPBRunner, true, initTssiChPRunner, &server->analyzer, config) \
    X(TxToneRunner, txToneRunner, true, initTxToneRunner, &server->analyzer, config) \
    X(TxSpectrumRunner, txSpectrumRunner, true, initTxSpectrumRunner, &server->analyzer, config) \
    X(RadioOffRunner, radioOffRunner, false, initRadioOffRunner) \
    X(PhaseNoiseRunner, phaseNoiseRunner, true, initPhaseNoiseRunner, &server->analyzer, config) \
    X(AgingRunner, agingRunner, true, initAgingRunner, config) \
    X(TestPortRunner, testPortRunner, false, initTestPortRunner) \
    X(MeshRunner, meshRunner, false, initMeshRunner) \
    X(CleanRunner, cleanRunner, false, initCleanRunner) \
    X(ClearDeviceRunner, clearDeviceRunner, false, initClearDeviceRunner) \
    X(UpgradeRunner, upgradeRunner, false, initUpgradeRunner, config) \
    X(ButtonRunner, buttonRunner, false, initButtonRunner) \
    X(SaveRunner, saveRunner, false, initSaveRunner) \
    X(LoadRunner, loadRunner, false, initLoadRunner) \
    X(BoardRegRunner, boardRegRunner, false, initBoardRegRunner, config) \
    X(GetPropRunner, getPropRunner, false, initGetPropRunner) \
    X(LedRunner, ledRunner, false, initLedRunner) \
    X(RebootRunner, rebootRunner, false, initReboorRunner) \
    X(SetPropRunner, setPropRunner, false, initSetPropRunner) \
    X(FacSipTestRunner, facSipTestRunner, false, initFacSipTestRunner)
