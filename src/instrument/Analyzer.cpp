/*
 * Carries out the analyzer operations for the LXI path and the checks shared by both paths. Every
 * operation writes a command into `command` and sends it through the backend that
 * `analyzerBackend` picks from `identity` on each call; replies arrive in `reply` as terminated
 * text. `closeAnalyzer` wipes everything except `links`, and that includes `identity`, so a closed
 * analyzer always falls back to the LXI table until a new identity is read. `checkOpenAnalyzer`
 * must succeed before the other operations do anything, since each of them returns early on a
 * closed handle.
 */
#include "instrument/Analyzer.h"

#include "instrument/AnalyzerBackend.h"
#include "instrument/LxiLink.h"

#include <lxi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "instrument/Generator.h"
#include "util/StringUtil.h"
#include "util/TimeUtil.h"

namespace {

void notOpen() { std::printf("analyzer is not open\n"); }

// A failed LXI call has shut its link down (or met it so): the analyzer is
// closed at once, whatever the operation, so that the next checkOpenAnalyzer
// opens a new link instead of every later call failing on the dead one.
int sendLxiCommand(Analyzer* analyzer) {
    // The length comes from the text, so only what snprintf wrote up to its terminator is sent; a
    // command cut at the buffer's size goes out cut.
    int sent = boundedLxiSend(analyzer->handle, analyzer->command, static_cast<int>(std::strlen(analyzer->command)),
                              kInstrumentTimeoutMs);
    // Closing also clears `identity`, so after a failure every later call is dispatched to the LXI
    // backend.
    if (sent < 0) closeAnalyzer(analyzer);
    return sent;
}

// The backend is chosen again on every call, so a change of `identity` takes effect at the next
// send.
int sendCommand(Analyzer* analyzer) { return analyzerBackend(analyzer).send(analyzer); }

template <typename... Args>
int sendFormatted(Analyzer* analyzer, const char* format, Args... args) {
    // snprintf cuts the command at 2047 characters and always terminates it.
    std::snprintf(analyzer->command, sizeof analyzer->command, format, args...);
    return sendCommand(analyzer);
}

// Passing the text as an argument keeps any '%' in it from being read as a format directive.
int sendText(Analyzer* analyzer, const char* text) { return sendFormatted(analyzer, "%s", text); }

// Receives into the reply buffer and terminates the text at its length.
int receiveLxiReply(Analyzer* analyzer, int timeoutMs) {
    // One byte is held back for the terminator.
    const int room = static_cast<int>(sizeof analyzer->reply) - 1;
    int received = boundedLxiReceive(analyzer->handle, analyzer->reply, room, timeoutMs);
    if (received < 0) {
        closeAnalyzer(analyzer);
        return received;
    }
    // The index is clamped so that a count above `room` still writes inside the buffer.
    analyzer->reply[received < room ? received : room] = '\0';
    return received;
}

int receiveReply(Analyzer* analyzer, int timeoutMs) { return analyzerBackend(analyzer).receive(analyzer, timeoutMs); }

// Called only from `closeAnalyzer`, and only while the handle is open.
void releaseLxiLink(Analyzer* analyzer) { boundedLxiDisconnect(analyzer->handle, kInstrumentTimeoutMs); }

int queryLxiName(Analyzer* analyzer) {
    // Unlike most operations here, this one returns 1 on success and 0 on failure.
    if (sendText(analyzer, "*IDN?\n") < 0) {
        std::printf("Fail to send request of device name\n");
        closeAnalyzer(analyzer);
        return 0;
    }
    if (receiveReply(analyzer, kInstrumentTimeoutMs) < 0) {
        std::printf("Fail to read device name\n");
        closeAnalyzer(analyzer);
        return 0;
    }
    // At most 127 bytes are copied into a zeroed buffer, so `identity` stays terminated. From the
    // next call on, it also decides which backend is used.
    std::memset(analyzer->identity, 0, sizeof analyzer->identity);
    std::memcpy(analyzer->identity, analyzer->reply,
                strnlen(analyzer->reply, sizeof analyzer->identity - 1));
    return 1;
}

// Returns -10, -11 or -12 for the step that failed. The loss is sent as a negative gain: a lossDb
// of 2.5 gives "CORR:SA:GAIN -2.500000". `centre` and `loss` are stored only after all three sends
// succeed.
int setLxiSpectrum(Analyzer* analyzer, int centreMhz, float lossDb) {
    if (sendText(analyzer, "INST:SEL SA") < 0) {
        std::printf("Fail to set spectrum analysis mode\n");
        return -10;
    }
    if (sendFormatted(analyzer, "FREQ:CENT %dMHz", centreMhz) < 0) {
        std::printf("Fail to set frequency\n");
        return -11;
    }
    if (sendFormatted(analyzer, "CORR:SA:GAIN -%f", static_cast<double>(lossDb)) < 0) {
        std::printf("Fail to set external gain\n");
        return -12;
    }
    std::printf("  DBG: set analyzer CORR:SA:GAIN -%f\n", static_cast<double>(lossDb));
    analyzer->centre = centreMhz;
    analyzer->loss = lossDb;
    return 0;
}

// Returns -21 or -22 on an I/O failure; otherwise it returns the result of parsing the reply.
int queryLxiACPower(Analyzer* analyzer, AcpReading* reading) {
    if (sendText(analyzer, "FETC:ACPower?") < 0) {
        std::printf("Fail to send request of ACPower\n");
        closeAnalyzer(analyzer);
        return -21;
    }
    if (receiveReply(analyzer, kInstrumentTimeoutMs) < 0) {
        std::printf("Fail to read ACPower\n");
        closeAnalyzer(analyzer);
        return -22;
    }
    return parseLxiAcpReply(analyzer->reply, reading);
}

// A number the way "%lE" reads it.
bool readNumber(const char* text, double* value) {
    // strtod skips leading spaces and stops at the first character that is not part of a number,
    // so "-12.5,3" reads -12.5. The call fails only when no character is consumed, and in that
    // case `*value` is left unchanged.
    char* end = nullptr;
    double read = std::strtod(text, &end);
    if (end == text) return false;
    *value = read;
    return true;
}

// One channel-power reading at a centre, left in *power.
int readChannelPower(Analyzer* analyzer, int centreMhz, double* power) {
    // A nonzero code from queryCHPower is passed on unchanged; on success the text to parse is in
    // `reply`.
    int result = queryCHPower(analyzer, centreMhz);
    if (result != 0) return result;
    if (!readNumber(analyzer->reply, power)) return kAnalyzerReplyNotANumber;
    return 0;
}

int offsetCentre(int centreMhz, int offsetMhz) {
    // The sum is taken in 64 bits and then converted back to int.
    return static_cast<int>(static_cast<int64_t>(centreMhz) + offsetMhz);
}

}  // namespace

// Aggregate initialisation: these functions fill the backend's members in their declared order.
const AnalyzerBackend kLxiAnalyzerBackend = {
    sendLxiCommand, receiveLxiReply, releaseLxiLink, queryLxiName, setLxiSpectrum, queryLxiACPower,
};

const AnalyzerBackend& analyzerBackend(const Analyzer* analyzer) {
    // strncmp over the whole buffer requires an exact match: in an identity such as "E8600B,x",
    // the ',' meets the constant's terminator, so the LXI table is used.
    const bool e8600b = std::strncmp(analyzer->identity, kE8600bIdentity, sizeof analyzer->identity) == 0;
    return e8600b ? kE8600bAnalyzerBackend : kLxiAnalyzerBackend;
}

// `links` is zeroed as well; `closeAnalyzer` restores it afterwards.
void initAnalyzer(Analyzer* analyzer) {
    std::memset(analyzer, 0, sizeof *analyzer);
    analyzer->handle = kInstrumentClosed;
}

bool isAnalyzerOpen(const Analyzer* analyzer) { return analyzer->handle != kInstrumentClosed; }

// Returns 0 when a link is already open; otherwise it returns the handle from openAnalyzer. Only
// when that is negative is the E8600B path tried, and its result is returned.
int checkOpenAnalyzer(Analyzer* analyzer, const char* address) {
    if (isAnalyzerOpen(analyzer)) return 0;
    std::printf("  DBG: check analyzer at %s ...\n", address);
    int result = openAnalyzer(analyzer, address);
    if (result >= 0) return result;
    std::printf("  DBG: fail to open analyzer at %s\n", address);
    result = openAnalyzerE8600B(analyzer, address);
    std::printf("  DBG: open analyzer at %s - %d\n", address, result);
    return result;
}

// An open link is not released first. Each successful connect adds one to `links`.
int openAnalyzer(Analyzer* analyzer, const char* address) {
    std::printf("  open analyzer at %s ...\n", address);
    int device = boundedLxiConnect(address, kInstrumentTimeoutMs);
    if (device < 0) {
        std::printf("Can not open a session to the device at %s\n", address);
        closeAnalyzer(analyzer);
        return -1;
    }
    analyzer->handle = device;
    ++analyzer->links;
    return device;
}

// The release has to come before initAnalyzer, because the backend choice and the handle it
// releases are both read from fields that initAnalyzer clears. `links` is kept so callers can see
// that a new link has been opened.
void closeAnalyzer(Analyzer* analyzer) {
    if (isAnalyzerOpen(analyzer)) analyzerBackend(analyzer).release(analyzer);
    uint32_t links = analyzer->links;
    initAnalyzer(analyzer);
    analyzer->links = links;
}

// A closed analyzer yields 0, the same value as a failed query.
int queryAnalyzerName(Analyzer* analyzer) {
    if (!isAnalyzerOpen(analyzer)) {
        notOpen();
        return 0;
    }
    return analyzerBackend(analyzer).queryName(analyzer);
}

int setSpectrumAnalysis(Analyzer* analyzer, int centreMhz, float lossDb) {
    if (!isAnalyzerOpen(analyzer)) {
        notOpen();
        return -1;
    }
    std::printf("  DBG: set analyzer mode to spectrum analysis\n");
    std::printf("%s \r\n", analyzer->identity);
    return analyzerBackend(analyzer).setSpectrum(analyzer, centreMhz, lossDb);
}

// The reply needs at least three comma-separated numbers: the power and two side values, with any
// further fields ignored. For example, "-10.5,-45.2,-47.1" gives power -10.5, low -47.1 and high
// -45.2, because the side values are stored in sorted order. A null reply is read as empty and
// reports missing fields.
int parseLxiAcpReply(const char* reply, AcpReading* reading) {
    if (reply == nullptr) reply = "";
    const char* first = std::strchr(reply, ',');
    const char* second = first != nullptr ? std::strchr(first + 1, ',') : nullptr;
    if (second == nullptr) {
        std::printf("un-expected output: %s\n", reply);
        return kAnalyzerReplyMissingFields;
    }
    double power = 0;
    double a = 0;
    double b = 0;
    if (!readNumber(reply, &power) || !readNumber(first + 1, &a) || !readNumber(second + 1, &b)) {
        std::printf("un-expected output: %s\n", reply);
        return kAnalyzerReplyNotANumber;
    }
    reading->power = static_cast<float>(power);
    reading->low = static_cast<float>(a < b ? a : b);
    reading->high = static_cast<float>(a < b ? b : a);
    return 0;
}

int queryAnalyzerACPower(Analyzer* analyzer, AcpReading* reading) {
    if (!isAnalyzerOpen(analyzer)) {
        notOpen();
        return -1;
    }
    return analyzerBackend(analyzer).queryACPower(analyzer, reading);
}

// A closed analyzer returns -1 without any message.
int setPhaseNoiseAnalysis(Analyzer* analyzer) {
    std::printf("  DBG: set analyzer mode to phase noise\n");
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendText(analyzer, "INST:SEL PNOISE") < 0) {
        std::printf("Fail to set phase noise mode\n");
        return -10;
    }
    return 0;
}

int requestAutoTune(Analyzer* analyzer) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendText(analyzer, ":INIT:CONT ON") < 0) {
        std::printf("Fail to set phase noise mode\n");
        return -10;
    }
    return 0;
}

int queryLogPlot(Analyzer* analyzer, int trace, double* values, int capacity) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendFormatted(analyzer, ":FETCH:LPLot%d?", trace) < 0) {
        std::printf("Fail to send request of log-plot\n");
        closeAnalyzer(analyzer);
        return -21;
    }
    // The log plot can take longer to arrive than an ordinary reply, so the long timeout is used.
    int received = receiveReply(analyzer, kAnalyzerLongTimeoutMs);
    if (received < 0) {
        std::printf("Fail to read log-plot\n");
        closeAnalyzer(analyzer);
        return -22;
    }
    std::printf("  DBG: got %d log-plot - '%s'\n", received, analyzer->reply);
    // With a null `values` or a non-positive `capacity`, the span is empty.
    std::size_t room = values != nullptr && capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    return parseFloatList(analyzer->reply, ',', std::span<double>(values, room));
}

int setACPowerInterface(Analyzer* analyzer) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendText(analyzer, "MEASure:ACPower?") < 0) {
        std::printf("Fail to set ACPowerInterface\n");
        return -14;
    }
    std::printf("  DBG: set analyzer mode to ACPowerInterface\n");
    // The steps are sent in order and stop at the first failure, which returns that step's code;
    // steps sent before it stay applied on the instrument.
    static constexpr struct {
        const char* command;
        const char* failure;
        int result;
    } kSteps[] = {
        {"ACP:CARR1:LIST:WIDT 40MHz", "Fail to set CarrierSpacing", -10},
        {"ACP:CARR1:LIST:BAND 40MHz", "Fail to set NoiseBandwidth", -11},
        {"ACP:OFFS1:LIST:BAND 40MHz", "Fail to set Integ BW", -12},
        {"ACP:OFFS1:LIST:40,0,0,0,0,0", "Fail to set Integ BW", -13},
    };
    for (const auto& step : kSteps) {
        if (sendText(analyzer, step.command) < 0) {
            std::printf("%s\n", step.failure);
            return step.result;
        }
    }
    return 0;
}

int setPeakSearchInterface(Analyzer* analyzer) {
    std::printf("  DBG: set analyzer mode to peak search\n");
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendText(analyzer, "INST:SEL SA") < 0) {
        std::printf("Fail to set spectrum mode\n");
        return -10;
    }
    if (sendText(analyzer, "CALC:MARK:PEAK:SEAR:MODE MAX") < 0) {
        std::printf("Fail to set peak search\n");
        return -11;
    }
    return 0;
}

int readPeakData(Analyzer* analyzer) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendText(analyzer, ":CALCulate:MARKer:PEAK:EXCursion?") < 0) {
        std::printf("Fail to send request of log-plot\n");
        closeAnalyzer(analyzer);
        return -21;
    }
    if (receiveReply(analyzer, kAnalyzerLongTimeoutMs) < 0) {
        std::printf("Fail to read peak data\n");
        closeAnalyzer(analyzer);
        return -22;
    }
    std::printf("  DBG: got peak data : %s\n", analyzer->reply);
    return 0;
}

int setCHPowerInterface(Analyzer* analyzer) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    // Codes follow the table: -23, -24, -26 and -25. Any failure here closes the analyzer.
    static constexpr struct {
        const char* command;
        const char* failure;
        int result;
    } kSteps[] = {
        {"MEASure:CHPower:CHPower?", "Fail to set MEASure CHPower", -23},
        {":CHPower:BANDwidth:RESolution 300kHz", "Fail to set res BW", -24},
        {":CHPower:BANDwidth:INTegration 40MHz", "Fail to set ibw", -26},
        {":CHPower:FREQuency:SPAN 200MHz", "Fail to set span", -25},
    };
    for (const auto& step : kSteps) {
        if (sendText(analyzer, step.command) < 0) {
            std::printf("%s\n", step.failure);
            closeAnalyzer(analyzer);
            return step.result;
        }
    }
    return 0;
}

// Sets the centre, then fetches. The reply buffer is cleared first so that no earlier text is left
// after a short receive. Returns -24, -27 or -28 for the failed step.
int queryCHPower(Analyzer* analyzer, int centreMhz) {
    if (!isAnalyzerOpen(analyzer)) return -1;
    if (sendFormatted(analyzer, ":FREQuency:CENTer %d MHz", centreMhz) < 0) {
        std::printf("Fail to set center frequency\n");
        closeAnalyzer(analyzer);
        return -24;
    }
    if (sendText(analyzer, ":FETCH:CHPower?") < 0) {
        std::printf("Fail to send request of CHPower\n");
        closeAnalyzer(analyzer);
        return -27;
    }
    pauseMillis(10);
    std::memset(analyzer->reply, 0, sizeof analyzer->reply);
    if (receiveReply(analyzer, kInstrumentTimeoutMs) < 0) {
        std::printf("Fail to read CHPower\n");
        closeAnalyzer(analyzer);
        return -28;
    }
    return 0;
}

// When `stat` is not 1, only `power` is written and `low` and `high` keep their values.
int queryAnalyzerCHPower(Analyzer* analyzer, AcpReading* reading, int centreMhz, int stat) {
    double power = 0;
    int result = readChannelPower(analyzer, centreMhz, &power);
    if (result != 0) return result;
    std::printf("  DBG: got CHPower data: %f\n", power);
    reading->power = static_cast<float>(power);

    std::printf("  DBG: stat value = %d\n", stat);
    if (stat != 1) return 0;

    double lowPower = 0;
    double highPower = 0;
    // The side readings are stored relative to the centre. With a centre of 2400 at -10, 2360 at
    // -50 and 2440 at -48, `low` becomes -40 and `high` -38. The instrument is left centred at
    // centre plus 40 MHz.
    result = readChannelPower(analyzer, offsetCentre(centreMhz, -40), &lowPower);
    if (result != 0) return result;
    result = readChannelPower(analyzer, offsetCentre(centreMhz, 40), &highPower);
    if (result != 0) return result;
    std::printf("  DBG: lowpower = %f, highpower = %f\n", lowPower, highPower);
    reading->low = static_cast<float>(lowPower - power);
    reading->high = static_cast<float>(highPower - power);
    return 0;
}
