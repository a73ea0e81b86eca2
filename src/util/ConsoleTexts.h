#pragma once
// Console lines that operators, their log scanners and the station's tests
// wait for: kept word for word (typos included), each printed only through
// its function here. Texts kept: see docs/naming.md.

#include <cstdio>

// The engine is up and about to serve the UI port.
inline void printServiceStart() { std::printf("start proxy service ...\n"); }

inline void printConfigLoadFailed(const char* path) {
    std::printf("  ERR: fail to load default fab config at '%s'\n", path);
}

// The TSSI observation settings as loaded. Text kept ("openObvserve"): see
// docs/naming.md.
inline void printTssiObserveSettings(int openObserve, double rangeA0, double rangeA1, double rangeB0, double rangeB1,
                                     int codeAmend) {
    std::printf("  DBG: openObvserve=%d rangeA=[%.2f, %.2f] rangeB=[%.2f, %.2f] codeAmend=%d\n", openObserve, rangeA0,
                rangeA1, rangeB0, rangeB1, codeAmend);
}

inline void printUiRequest(const char* session, const char* command) {
    std::printf("  got ui request - session=%s command=%s\n", session, command);
}

inline void printUnknownCommand(const char* command) { std::printf("unknown command: %s\n", command); }

inline void printPingLoss(const char* lossText) { std::printf("ping loss rate : %s\n", lossText); }

inline void printLoginRequest() { std::printf("send login request\n"); }

// How the identification classed the device: serial present (old) or not.
inline void printDeviceClass(bool oldDevice) {
    std::printf(oldDevice ? " client->status = UCS_AS_OLD_DEV\n" : " client->status = UCS_AS_NEW_DEV\n");
}
