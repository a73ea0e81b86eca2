/*
 * Drives the signal generator through the bounded LXI calls. An open stores the link handle in the
 * record, and each command is formatted into the record's command buffer and then sent. Any failed
 * send or receive closes the record, so the next checkOpenGenerator connects again. Operations
 * that need an open generator print a notice and return 0 instead of connecting on their own.
 */
#include "instrument/LxiLink.h"
#include "instrument/Generator.h"

#include <lxi.h>

#include <cstdio>
#include <cstring>

namespace {

// A failed call has shut the link down (or found it so): every failure
// closes the generator, and the next checkOpenGenerator opens a new link.
int sendCommand(Generator* generator) {
    return boundedLxiSend(generator->handle, generator->command,
                    static_cast<int>(std::strlen(generator->command)), kInstrumentTimeoutMs);
}

}  // namespace

void initGenerator(Generator* generator) {
    // Zeroing clears every buffer, so identity reads as empty until a name query succeeds. The
    // handle is then set apart from 0, because openGenerator accepts 0 as a valid device.
    std::memset(generator, 0, sizeof *generator);
    generator->handle = kInstrumentClosed;
}

bool isGeneratorOpen(const Generator* generator) { return generator->handle != kInstrumentClosed; }

int checkOpenGenerator(Generator* generator, const char* address) {
    // An open link is not probed here. A link that died while idle shows only when the next send
    // or receive fails.
    if (isGeneratorOpen(generator)) return 0;
    return openGenerator(generator, address);
}

int openGenerator(Generator* generator, const char* address) {
    int device = boundedLxiConnect(address, kInstrumentTimeoutMs);
    if (device < 0) {
        std::printf("Can not open a session to the device at %s\n", address);
        // The record is reset rather than left with a stale handle, so isGeneratorOpen stays false
        // after a failed open.
        initGenerator(generator);
        return -1;
    }
    std::printf("  DBG: open generator at %s - %d\n", address, device);
    generator->handle = device;
    return device;
}

void closeGenerator(Generator* generator) {
    if (isGeneratorOpen(generator)) boundedLxiDisconnect(generator->handle, kInstrumentTimeoutMs);
    initGenerator(generator);
}

int queryGeneratorName(Generator* generator) {
    if (!isGeneratorOpen(generator)) {
        std::printf("generator is not open\n");
        return 0;
    }
    std::snprintf(generator->command, sizeof generator->command, "*IDN?\n");
    if (sendCommand(generator) < 0) {
        std::printf("Fail to send request of device name\n");
        closeGenerator(generator);
        return 0;
    }
    int received = boundedLxiReceive(generator->handle, generator->reply, static_cast<int>(sizeof generator->reply),
                               kInstrumentTimeoutMs);
    if (received < 0) {
        std::printf("Fail to read device name\n");
        closeGenerator(generator);
        return 0;
    }
    // The copy length is the smallest of the byte count, the reply buffer and the identity room
    // less one, then cut at the first NUL. For example, 2048 bytes received keep 127, and the
    // memset leaves the last identity byte as the terminator.
    std::size_t length = static_cast<std::size_t>(received);
    if (length > sizeof generator->reply) length = sizeof generator->reply;
    if (length > sizeof generator->identity - 1) length = sizeof generator->identity - 1;
    length = strnlen(generator->reply, length);
    std::memset(generator->identity, 0, sizeof generator->identity);
    std::memcpy(generator->identity, generator->reply, length);
    return 1;
}

int setGeneratorPower(Generator* generator, int levelDbm) {
    if (!isGeneratorOpen(generator)) {
        std::printf("generator is not open\n");
        return 0;
    }
    std::snprintf(generator->command, sizeof generator->command, ":POWer:LEVel %dDBM", levelDbm);
    int sent = sendCommand(generator);
    if (sent < 0) {
        std::printf("Fail to set power level\n");
        closeGenerator(generator);
    }
    // Returns the send result as it is; a negative one has already closed the generator.
    return sent;
}

int setGeneratorPowerFreq(Generator* generator, int freqMhz, int levelDbm) {
    if (!isGeneratorOpen(generator)) {
        std::printf("generator is not open\n");
        return 0;
    }
    std::snprintf(generator->command, sizeof generator->command, ":FREQ:FIXed %dMHz", freqMhz);
    int sent = sendCommand(generator);
    if (sent < 0) {
        std::printf("Fail to set frequency\n");
        closeGenerator(generator);
        // The power is not sent after a failed frequency command. The record is now closed, so a
        // later call prints that the generator is not open.
        return sent;
    }
    return setGeneratorPower(generator, levelDbm);
}
