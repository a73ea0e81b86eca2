/*
 * Three console procedures that exercise the analyzer at a given address at growing levels. The
 * first runs a bare transport session with hand-written SCPI. The second opens an Analyzer with
 * openAnalyzer but asks its name through the raw transport, and the third uses the full Analyzer
 * operations. Each uses its own link or a local Analyzer, prints what it got and closes before
 * returning. After a failed connect or open a procedure returns at once; later failures are
 * printed and the procedure goes on.
 */
#include "instrument/LxiLink.h"
#include "instrument/SelfTest.h"

#include <lxi.h>

#include <cstdio>
#include <cstring>

#include "instrument/Analyzer.h"
#include "instrument/Generator.h"

namespace {

// Receive areas of the procedures; the engine runs them on its one thread.
char gNameReply[65536 + 1];
// Each buffer is one byte larger than the room ever passed to receiveText, so the terminator
// always fits.
char gAcpReply[512 + 1];

int sendText(int device, const char* text) {
    return boundedLxiSend(device, text, static_cast<int>(std::strlen(text)), kInstrumentTimeoutMs);
}

// Receives at most `room` bytes and terminates the text (empty on failure).
int receiveText(int device, char* buffer, int room) {
    int received = boundedLxiReceive(device, buffer, room, kInstrumentTimeoutMs);
    // The terminator goes at the byte count clipped to room, or at index 0 on failure or no data.
    // For example, 600 bytes received with room 512 ends the text at index 512, which the extra
    // byte of each buffer keeps in bounds.
    buffer[received > 0 ? (received < room ? received : room) : 0] = '\0';
    return received;
}

}  // namespace

void testAnalyzerOrigin(const char* address) {
    int device = boundedLxiConnect(address, kInstrumentTimeoutMs);
    std::printf("  DBG: open analyzer at %s - %d\n", address, device);
    if (device < 0) {
        std::printf("    failed to open analyzer\n");
        return;
    }
    char command[64];

    // The results of the name query are not checked; after a failure gNameReply prints as empty
    // text.
    sendText(device, "*IDN?");
    receiveText(device, gNameReply, static_cast<int>(sizeof gNameReply) - 1);
    std::printf("  DBG: got analyzer name %s\n", gNameReply);

    std::snprintf(command, sizeof command, "FREQ:CENT %dMHz", 5170);
    std::printf("  DBG: set analyzer freq - %s\n", command);
    if (sendText(device, command) < 0) std::printf("  ERR: Fail to set frequency\n");

    // %f turns 32.5 into 32.500000, so the command sent is CORR:SA:GAIN -32.500000.
    std::snprintf(command, sizeof command, "CORR:SA:GAIN -%f", 32.5);
    std::printf("  DBG: set loss - %s\n", command);
    if (sendText(device, command) < 0) std::printf("  ERR: Fail to set external gain\n");

    std::snprintf(command, sizeof command, "FETC:ACPower?");
    if (sendText(device, command) < 0) std::printf("  ERR: Fail to send request of ACPower\n");
    std::printf("  DBG: send ACPower request '%s' to device\n", command);
    // A failed read leaves gAcpReply empty, and it is printed all the same.
    if (receiveText(device, gAcpReply, static_cast<int>(sizeof gAcpReply) - 1) < 0) {
        std::printf("  ERR: Fail to read ACPower\n");
    }
    std::printf("  DBG: read ACPower - %s\n", gAcpReply);

    boundedLxiDisconnect(device, kInstrumentTimeoutMs);
}

void testAnalyzerMix(const char* address) {
    Analyzer analyzer;
    initAnalyzer(&analyzer);
    if (openAnalyzer(&analyzer, address) < 0) {
        std::printf("  ERR: Fail to open analyzer\n");
        return;
    }
    // The name is asked with the record's handle through the raw transport, not through
    // queryAnalyzerName. receiveText stores at most 512 bytes in the reply.
    sendText(analyzer.handle, "*IDN?");
    receiveText(analyzer.handle, analyzer.reply, 512);
    std::printf("  DBG: got analyzer name %s\n", analyzer.reply);
    std::printf("  DBG: close analyzer\n");
    closeAnalyzer(&analyzer);
}

void testAnalyzerTop(const char* address) {
    Analyzer analyzer;
    initAnalyzer(&analyzer);
    if (openAnalyzer(&analyzer, address) < 0) {
        std::printf("  ERR: Fail to open analyzer\n");
        return;
    }
    // A failed name query is reported, but the set-up and the ACP query still run.
    if (queryAnalyzerName(&analyzer) == 0) {
        std::printf("  ERR: Fail to query analyzer name\n");
    } else {
        std::printf("  DBG: got analyzer name %s\n", analyzer.identity);
    }
    // Sets 5200 MHz with 33.5 dB of path loss. For the ACP query that follows, 0 counts as
    // success.
    if (setSpectrumAnalysis(&analyzer, 5200, 33.5f) != 0) std::printf("  ERR: Fail to set frequency and load\n");
    AcpReading reading{};
    if (queryAnalyzerACPower(&analyzer, &reading) == 0) {
        std::printf("  DBG: AC Power query result %f, (%f, %f)\n", static_cast<double>(reading.power),
                    static_cast<double>(reading.low), static_cast<double>(reading.high));
    } else {
        std::printf("  ERR: Fail to query AC Power\n");
    }
    std::printf("  DBG: close analyzer\n");
    closeAnalyzer(&analyzer);
}
