#pragma once
// What one simulated device is (its identity) and how it answers (its
// behaviour); set in-process by tests or from a --dut option text.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class RfModel;

struct SimDutIdentity {
    std::string deviceSn;  // empty: a blank device
    std::string boardSn = "VR-BRD-0001";
    std::string boardVersion = "VR-HW-1.2";
    std::string moduleSnVersion = "VR-MSN-3";
    std::string moduleModelVersion = "VR-MM-7";
    std::array<uint8_t, 12> cpuId{0x52, 0x41, 0x44, 0x4f, 0x00, 0x01, 0x02, 0x03, 0xa0, 0xb1, 0xc2, 0xd3};
    std::string deviceModel = "VR-MESH-1";
    int8_t deviceType = 1;
    std::string mcuVersion = "mcu-1.0.0";
    std::string apVersion = "ap-1.0.0";
    uint32_t networkId = 1001;
    uint16_t nodeId = 1;
    uint8_t keyVersion = 1;
    std::string hardwareSn = "VR-HWSN-0001";
    std::string hardwareModel = "VR-HWM-1";
    std::string mcConfig = "VR-MC-1";  // what the framework register holds until written
};

// What the device reports after a mesh build: its topology in either
// layout, with every link up or its peers not linked, or nothing at all.
struct SimDutMesh {
    uint8_t version = 1;  // 1 or 3
    enum class Outcome { kLinked, kFail, kNone } outcome = Outcome::kLinked;
};

// How a firmware upgrade goes: downloaded, installed and restarted; or it
// stops after the download; or nothing is reported at all.
enum class SimDutUpgradeOutcome { kDone, kFail, kNone };

// A CRC the device gets wrong in its answers: the TSP header's or clear
// payload's, or the UMP header's or payload's in property answers.
enum class SimDutCrcFault { kNone, kTspHead, kTspPayload, kUmpHead, kUmpPayload };

struct SimDutBehaviour {
    uint8_t handshakeCryptType = 1;  // 1 is the only type an engine accepts
    bool refuseLogin = false;        // answer the login with TSP_AUTH_FAIL
    int64_t refuseLogins = 0;        // answer the first N logins with TSP_AUTH_FAIL
    int64_t loseHandshake = 0;       // the Nth handshake reply since the start is lost (0: none)
    uint8_t authFailCode = 1;
    std::string authFailText = "auth fail";
    uint8_t loginStatus = 0;
    bool refuseRegistration = false;
    uint8_t registrationFailCode = 1;
    std::string registrationOkText = "ok";
    std::string registrationFailText = "register fail";
    // The key a registration record must carry; none: any key.
    std::optional<std::array<uint8_t, 16>> registrationKey;
    // Text answers: by the request's first word, else the default. A word
    // scripted here, or a default set, replaces the receive model's answer;
    // without either, words the model does not know are answered "OK".
    std::optional<std::string> testOperReply;
    std::map<std::string, std::string, std::less<>> testOperReplies;
    // Test operations starting with one of these words are never answered.
    std::set<std::string, std::less<>> silentTestWords;
    // Fab operations the same way: a word scripted here, or a default set,
    // replaces the device's own answer.
    std::optional<std::string> fabOperReply;
    std::map<std::string, std::string, std::less<>> fabOperReplies;
    std::set<std::string, std::less<>> silentFabWords;
    // The MCU link counts "mcurate" reports; none: counts of the device's own.
    std::optional<int> mcuRateRx, mcuRateTx;
    int mcuRateRxStatus = 0, mcuRateTxStatus = 0;
    SimDutMesh mesh;
    int64_t meshMs = 2000;  // from a mesh build to its topology report
    bool fileCorrupt = false;  // flip one byte of each file stored
    bool fileSilent = false;   // never answer file requests
    bool fileBadCrc = false;   // read answers carry a CRC their data fails
    SimDutUpgradeOutcome upgrade = SimDutUpgradeOutcome::kDone;
    int64_t upgradeMs = 3000;  // from an upgrade request to the restart
    // FAC SIP answers: by sub-type, else the default; either replaces the
    // device's own answer. Sub-types in the silent set are never answered.
    std::optional<std::string> facSipReply;
    std::map<uint8_t, std::string> facSipReplies;
    std::set<uint8_t> silentSipTypes;
    int64_t otaAnswerMs = 0;  // how long an accepted OTA download takes to be answered
    // FAC SIP sub-types answered this many ms late.
    std::map<uint8_t, int64_t> lateSipMs;
    SimDutCrcFault crcFault = SimDutCrcFault::kNone;
    int64_t rebootSilenceMs = 3000;
    bool apInfoAfterLogin = false;  // send the identity record right after each login reply
    // Faults injected at random: the share of requests hit, in percent, and
    // the seed of the dice (none: a fresh seed each run).
    double faultPercent = 0;
    std::optional<uint32_t> faultSeed;
};

// How the device's receiver turns the generator's carrier into the readings
// of its receive test (see SimDutRadio.cpp for the model).
struct SimDutRadio {
    double lossErrorDb = 0.4;   // the true cable loss is the fab table's plus this
    double rssiOffsetDb = 3.0;  // the device's reading error
    char rxPort = 'A';          // the port the generator's cable reaches
    double isolationDb = 30.0;  // the other path reads this much lower
    int rssiNoiseDb = 0;        // each reading jitters by up to this much either way
    double sensitivityDbm = -106.0;
    int rssiNotReady = 1;  // readings after each start of the test that are not ready yet
    int initBusy = 1;      // "test_dev_init" requests answered busy after a (re)start
};

// How the device's transmitter sets its output power and what of it reaches
// the analyzer (see SimDutTransmit.cpp for the model).
struct SimDutTransmitter {
    double maxDbm = 30.0;        // open-loop output at max_rf 0 and gains 3
    char port = 'A';             // the port cabled to the analyzer
    double bOffsetDb = -1.2;     // path B's closed-loop error
    double noiseDb = 0.0;        // each analyzer reading and sensor code jitters by up to this much
    bool stuck = false;          // keeps the power of its first transmit request
    double lossErrorDb = 0.3;    // the true transmit cable loss is the fab table's plus this
};

struct SimDutConfig {
    uint32_t ip = 0;  // network byte order
    uint16_t port = 5656;
    std::string mdnsName;  // empty: no mDNS responder
    // The interface on which the device listens for factory-reset frames;
    // empty: none.
    std::string resetInterface;
    // Where a copy of each frame and mDNS reply the device sends goes, one
    // file each; empty: none are kept.
    std::string captureDir;
    // Files the device holds from the start, by type.
    std::map<uint8_t, std::vector<uint8_t>> files;
    SimDutIdentity identity;
    SimDutBehaviour behaviour;
    SimDutRadio radio;
    SimDutTransmitter transmitter;
    // What the generator feeds into the receive cable and where the device's
    // transmission goes to the analyzers; none: no carrier either way.
    RfModel* rf = nullptr;
    // The station's cable losses: frequency MHz -> dB (fab.cfg "rxPaths", "txPaths").
    std::map<int, int> rxLossDb;
    std::map<int, double> txLossDb;
};

// Sets one option by name ("registered", "crypt", ...; see the usage text);
// false with a reason when the name or value is not understood.
bool applyDutOption(SimDutConfig& config, std::string_view key, std::string_view value, std::string* error);

// Reads "IP[:key=value[:key=value...]]"; a backslash takes the next character
// as it is, so "test_reply=VALUE\:5" keeps its colon.
bool parseDutArgument(std::string_view dutArgument, SimDutConfig& config, std::string* error);

// The option list for the usage text.
const char* dutOptionHelp();

std::string dottedIp(uint32_t ip);
