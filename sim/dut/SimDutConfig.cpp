/*
 * Turns the text of a --dut option into a SimDutConfig, and supplies the matching usage text.
 * parseDutArgument splits the argument at unescaped colons and reads the first part as an IPv4
 * address. It then hands each later key=value part to applyDutOption, left to right.
 * applyDutOption first tries the prefixed keys (test_reply.WORD, fab_reply.WORD, sip_reply.N,
 * sip_late.N, file.TYPE) and otherwise looks the exact key up in kOptions, where each entry calls
 * one small parser that writes its field. Parsers that can reject input return false, and
 * applyDutOption turns that into a message through fail; parsing stops at the first failing part,
 * with earlier parts already applied.
 */
#include "SimDutConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "MdnsResponder.h"
#include "SimDutWire.h"

namespace {

// Parses the whole text as a base-10 integer into a long long and accepts it only inside [low,
// high]; out is written only on success. A leading '+', a blank or any trailing character fails,
// so "12 " and "+3" are refused. For uint8_t with 0..255, "256" fails the range check before the
// narrowing cast can wrap it.
template <typename T>
bool parseNumber(std::string_view text, T& out, T low, T high) {
    long long value = 0;
    const char* end = text.data() + text.size();
    // ptr != end rejects trailing text such as "12ms"; ec catches a value too large even for a
    // long long.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < static_cast<long long>(low) ||
        value > static_cast<long long>(high))
        return false;
    out = static_cast<T>(value);
    return true;
}

// The same rule for doubles. The range test is written negated so that NaN, which from_chars can
// read from "nan", fails every comparison and is refused, while "inf" falls outside any finite
// bound. Exponent form is read too, so "1e2" gives 100.
bool parseDecimal(std::string_view text, double& out, double low, double high) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

// Decodes exactly count bytes from 2*count hex digits, in upper or lower case, one pair at a time.
// A 12-byte cpuid needs 24 digits and a 16-byte key needs 32. A "0x" inside a pair stops
// from_chars at the 'x' and is rejected by the ptr check.
bool parseHexBytes(std::string_view text, uint8_t* out, std::size_t count) {
    if (text.size() != 2 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        if (ec != std::errc() || ptr != text.data() + 2 * i + 2) return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// Maps exactly one of two spellings to true (yes) or false (no), with no case folding; any other
// text leaves out unchanged. The yes word is whatever makes the field true, such as "fail" for
// refuseLogin.
bool parseFlag(std::string_view value, std::string_view yes, std::string_view no, bool& out) {
    if (value == yes)
        out = true;
    else if (value == no)
        out = false;
    else
        return false;
    return true;
}

// Stores the message only when the caller passed a place for it, and always returns false so
// callers can write return fail(...).
bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Splits at unescaped ':' and drops the escaping backslashes.
std::vector<std::string> splitDutArgument(std::string_view dutArgument) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < dutArgument.size(); ++i) {
        // A backslash that is the last character has no next one, so the else branch keeps it as a
        // literal backslash.
        if (dutArgument[i] == '\\' && i + 1 < dutArgument.size())
            parts.back() += dutArgument[++i];
        else if (dutArgument[i] == ':')
            parts.emplace_back();
        else
            parts.back() += dutArgument[i];
    }
    return parts;
}

// Text options take any value, the empty one included, so their apply never fails.
bool setText(std::string& field, std::string_view value) {
    field = value;
    return true;
}

// Only the exact uppercase letters are taken; "a" fails.
bool parsePort(std::string_view value, char& port) {
    if (value != "A" && value != "B") return false;
    port = value[0];
    return true;
}

// "WORD" or "WORD,WORD,..."; each adds to the words already there.
bool addWords(std::set<std::string, std::less<>>& words, std::string_view value) {
    // Words are gathered first and inserted only after all of them pass, so "x,,y" or a trailing
    // comma fails without adding x. The set drops duplicates, and blanks or line ends inside a
    // word are refused.
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t comma = value.find(',');
        std::string_view word = value.substr(0, comma);
        if (word.empty() || word.find_first_of(" \t\r\n") != std::string_view::npos) return false;
        parts.push_back(word);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    words.insert(parts.begin(), parts.end());
    return true;
}

// "N" or "N,N,...": FAC SIP sub-types, each added to those already there.
bool addSubTypes(std::set<uint8_t>& types, std::string_view value) {
    // The same all-or-nothing parse as addWords, each element a number from 0 to 255; "3,300" adds
    // nothing, not even 3.
    std::vector<uint8_t> parts;
    while (true) {
        std::size_t comma = value.find(',');
        uint8_t type = 0;
        if (!parseNumber<uint8_t>(value.substr(0, comma), type, 0, 255)) return false;
        parts.push_back(type);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    types.insert(parts.begin(), parts.end());
    return true;
}

bool parseKey(std::string_view value, std::optional<std::array<uint8_t, 16>>& key) {
    // Decodes into a local array, so key stays as it was unless all 32 digits are good.
    std::array<uint8_t, 16> bytes{};
    if (!parseHexBytes(value, bytes.data(), bytes.size())) return false;
    key = bytes;
    return true;
}

bool parseMesh(std::string_view value, SimDutMesh& mesh) {
    // v1 and v3 set the layout and restore kLinked only from kNone; an earlier fail stays, so
    // "mesh=fail:mesh=v3" still reports failure, now in layout 3. "fail" and "none" keep the
    // version as it was.
    if (value == "v1" || value == "v3") {
        mesh.version = value == "v1" ? 1 : 3;
        if (mesh.outcome == SimDutMesh::Outcome::kNone) mesh.outcome = SimDutMesh::Outcome::kLinked;
    } else if (value == "fail") {
        mesh.outcome = SimDutMesh::Outcome::kFail;
    } else if (value == "none") {
        mesh.outcome = SimDutMesh::Outcome::kNone;
    } else {
        return false;
    }
    return true;
}

// "RX,TX": the two statuses of the mcurate answer.
bool parseStatusPair(std::string_view value, int& rx, int& tx) {
    // Both numbers are parsed before either is stored. "5" (no comma) fails, and so does "1,2,3",
    // because the tail "2,3" is not a number; either way both statuses stay unchanged.
    std::size_t comma = value.find(',');
    int a = 0, b = 0;
    if (comma == std::string_view::npos || !parseNumber<int>(value.substr(0, comma), a, 0, 255) ||
        !parseNumber<int>(value.substr(comma + 1), b, 0, 255))
        return false;
    rx = a;
    tx = b;
    return true;
}

// A count set here is what mcurate reports instead of the device's own; the accepted range is 0 to
// 1000000.
bool setCount(std::optional<int>& count, std::string_view value) {
    int n = 0;
    if (!parseNumber<int>(value, n, 0, 1000000)) return false;
    count = n;
    return true;
}

// A file for the device to hold from the start: at most 65535 bytes, the
// largest total a chunked write can give.
bool readStoredFile(std::string_view path, std::vector<uint8_t>& out, std::string* reason) {
    // Uses the error_code overload, so a missing path gives a message in reason instead of an
    // exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::string(path), ec)) {
        *reason = ec ? ec.message() : "not a regular file";
        return false;
    }
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) {
        *reason = "cannot open: " + std::string(std::strerror(errno));
        return false;
    }
    // Reads the whole file and replaces out, so a second file.TYPE for the same type drops the
    // first one's content.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *reason = "cannot read";
        return false;
    }
    // Example: a 70000-byte file is read in full and then refused here.
    if (out.size() > 0xFFFF) {
        *reason = textf("%zu bytes, more than 65535", out.size());
        return false;
    }
    return true;
}

// Exact names only; "ok" selects kDone.
bool parseUpgrade(std::string_view value, SimDutUpgradeOutcome& outcome) {
    if (value == "ok")
        outcome = SimDutUpgradeOutcome::kDone;
    else if (value == "fail")
        outcome = SimDutUpgradeOutcome::kFail;
    else if (value == "none")
        outcome = SimDutUpgradeOutcome::kNone;
    else
        return false;
    return true;
}

// "PERCENT" or "PERCENT,SEED".
bool parseCrcFault(std::string_view value, SimDutCrcFault& fault) {
    // Exact names only, scanned in table order; any other text leaves fault unchanged.
    constexpr std::pair<std::string_view, SimDutCrcFault> kNames[] = {
        {"none", SimDutCrcFault::kNone},         {"tsp_head", SimDutCrcFault::kTspHead},
        {"tsp_payload", SimDutCrcFault::kTspPayload}, {"ump_head", SimDutCrcFault::kUmpHead},
        {"ump_payload", SimDutCrcFault::kUmpPayload},
    };
    for (auto [name, kind] : kNames) {
        if (value == name) {
            fault = kind;
            return true;
        }
    }
    return false;
}

bool parseFaults(std::string_view value, SimDutBehaviour& b) {
    // PERCENT may be fractional ("12.5") and SEED is a whole number up to 0xFFFFFFFF. Both are
    // checked before anything is stored, so "12.5,x" changes nothing.
    std::size_t comma = value.find(',');
    double percent = 0;
    uint32_t seed = 0;
    if (!parseDecimal(value.substr(0, comma), percent, 0, 100)) return false;
    if (comma != std::string_view::npos && !parseNumber<uint32_t>(value.substr(comma + 1), seed, 0, 0xFFFFFFFFu))
        return false;
    b.faultPercent = percent;
    // Clearing first means "faults=5" given after "faults=5,7" goes back to no fixed seed.
    b.faultSeed.reset();
    if (comma != std::string_view::npos) b.faultSeed = seed;
    return true;
}

// What Linux takes as an interface name: 1 to 15 bytes, no '/', ':' or blank.
bool isInterfaceName(std::string_view name) {
    // size < 16 allows at most 15 bytes; c <= ' ' also rules out control characters.
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c <= ' '; });
}

// One named option, whose apply parses value into its field of the config and returns false when
// the value is refused. A plain function pointer lets the capture-free lambdas below sit in a
// constexpr table.
struct Option {
    std::string_view key;
    bool (*apply)(SimDutConfig& c, std::string_view value);
};

using Config = SimDutConfig;
using V = std::string_view;

// Searched linearly by exact key, and only the first match is used, so keys must stay unique. For
// mdns and reset_if, && stores the text only after the check passes, so a bad name leaves the
// field as it was.
constexpr Option kOptions[] = {
    {"registered", [](Config& c, V v) { return setText(c.identity.deviceSn, v); }},
    {"board", [](Config& c, V v) { return setText(c.identity.boardSn, v); }},
    {"board_version", [](Config& c, V v) { return setText(c.identity.boardVersion, v); }},
    {"module_sn", [](Config& c, V v) { return setText(c.identity.moduleSnVersion, v); }},
    {"module_model", [](Config& c, V v) { return setText(c.identity.moduleModelVersion, v); }},
    {"cpuid", [](Config& c, V v) { return parseHexBytes(v, c.identity.cpuId.data(), c.identity.cpuId.size()); }},
    {"model", [](Config& c, V v) { return setText(c.identity.deviceModel, v); }},
    {"node", [](Config& c, V v) { return parseNumber<uint16_t>(v, c.identity.nodeId, 0, 0xFFFF); }},
    {"network", [](Config& c, V v) { return parseNumber<uint32_t>(v, c.identity.networkId, 0, 0xFFFFFFFFu); }},
    {"hardware_sn", [](Config& c, V v) { return setText(c.identity.hardwareSn, v); }},
    {"crypt", [](Config& c, V v) { return parseNumber<uint8_t>(v, c.behaviour.handshakeCryptType, 0, 255); }},
    {"login", [](Config& c, V v) { return parseFlag(v, "fail", "ok", c.behaviour.refuseLogin); }},
    {"auth_code", [](Config& c, V v) { return parseNumber<uint8_t>(v, c.behaviour.authFailCode, 0, 255); }},
    {"auth_text", [](Config& c, V v) { return setText(c.behaviour.authFailText, v); }},
    {"facreg", [](Config& c, V v) { return parseFlag(v, "fail", "ok", c.behaviour.refuseRegistration); }},
    {"facreg_code", [](Config& c, V v) { return parseNumber<uint8_t>(v, c.behaviour.registrationFailCode, 1, 255); }},
    {"facreg_text", [](Config& c, V v) { return setText(c.behaviour.registrationFailText, v); }},
    {"reg_key", [](Config& c, V v) { return parseKey(v, c.behaviour.registrationKey); }},
    {"test_reply",
     [](Config& c, V v) {
         // Any text becomes the default reply; an empty value still sets a present, empty reply
         // rather than clearing it.
         c.behaviour.testOperReply = std::string(v);
         return true;
     }},
    {"test_silent", [](Config& c, V v) { return addWords(c.behaviour.silentTestWords, v); }},
    {"loss_error", [](Config& c, V v) { return parseDecimal(v, c.radio.lossErrorDb, -60, 60); }},
    {"rssi_offset", [](Config& c, V v) { return parseDecimal(v, c.radio.rssiOffsetDb, -60, 60); }},
    {"rx_port", [](Config& c, V v) { return parsePort(v, c.radio.rxPort); }},
    {"isolation", [](Config& c, V v) { return parseDecimal(v, c.radio.isolationDb, 0, 120); }},
    {"rssi_noise", [](Config& c, V v) { return parseNumber<int>(v, c.radio.rssiNoiseDb, 0, 40); }},
    {"sensitivity", [](Config& c, V v) { return parseDecimal(v, c.radio.sensitivityDbm, -150, 0); }},
    {"rssi_not_ready", [](Config& c, V v) { return parseNumber<int>(v, c.radio.rssiNotReady, 0, 1000000); }},
    {"init_busy", [](Config& c, V v) { return parseNumber<int>(v, c.radio.initBusy, 0, 1000000); }},
    {"tx_max", [](Config& c, V v) { return parseDecimal(v, c.transmitter.maxDbm, -50, 50); }},
    {"tx_port", [](Config& c, V v) { return parsePort(v, c.transmitter.port); }},
    {"tx_b_offset", [](Config& c, V v) { return parseDecimal(v, c.transmitter.bOffsetDb, -20, 20); }},
    {"tx_noise", [](Config& c, V v) { return parseDecimal(v, c.transmitter.noiseDb, 0, 10); }},
    {"tx_stuck", [](Config& c, V v) { return parseFlag(v, "1", "0", c.transmitter.stuck); }},
    {"tx_loss_error", [](Config& c, V v) { return parseDecimal(v, c.transmitter.lossErrorDb, -60, 60); }},
    {"fab_reply",
     [](Config& c, V v) {
         // The same as test_reply, but for fab operations.
         c.behaviour.fabOperReply = std::string(v);
         return true;
     }},
    {"fab_silent", [](Config& c, V v) { return addWords(c.behaviour.silentFabWords, v); }},
    {"mcurate_rx", [](Config& c, V v) { return setCount(c.behaviour.mcuRateRx, v); }},
    {"mcurate_tx", [](Config& c, V v) { return setCount(c.behaviour.mcuRateTx, v); }},
    {"mcurate_status",
     [](Config& c, V v) { return parseStatusPair(v, c.behaviour.mcuRateRxStatus, c.behaviour.mcuRateTxStatus); }},
    {"mesh", [](Config& c, V v) { return parseMesh(v, c.behaviour.mesh); }},
    {"mesh_ms", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.meshMs, 0, 3600000); }},
    {"file_corrupt", [](Config& c, V v) { return parseFlag(v, "1", "0", c.behaviour.fileCorrupt); }},
    {"file_silent", [](Config& c, V v) { return parseFlag(v, "1", "0", c.behaviour.fileSilent); }},
    {"file_bad_crc", [](Config& c, V v) { return parseFlag(v, "1", "0", c.behaviour.fileBadCrc); }},
    {"upgrade", [](Config& c, V v) { return parseUpgrade(v, c.behaviour.upgrade); }},
    {"upgrade_ms", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.upgradeMs, 0, 3600000); }},
    {"sip_reply",
     [](Config& c, V v) {
         // The same again, as the default for every FAC SIP sub-type.
         c.behaviour.facSipReply = std::string(v);
         return true;
     }},
    {"sip_silent", [](Config& c, V v) { return addSubTypes(c.behaviour.silentSipTypes, v); }},
    {"ota_ms", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.otaAnswerMs, 0, 3600000); }},
    {"refuse_logins", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.refuseLogins, 0, 1000000); }},
    {"lose_handshake", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.loseHandshake, 0, 1000000); }},
    {"reboot_ms", [](Config& c, V v) { return parseNumber<int64_t>(v, c.behaviour.rebootSilenceMs, 0, 3600000); }},
    {"apinfo", [](Config& c, V v) { return parseFlag(v, "login", "never", c.behaviour.apInfoAfterLogin); }},
    {"faults", [](Config& c, V v) { return parseFaults(v, c.behaviour); }},
    {"crc_fault", [](Config& c, V v) { return parseCrcFault(v, c.behaviour.crcFault); }},
    {"mdns", [](Config& c, V v) { return isValidMdnsInstanceName(v) && setText(c.mdnsName, v); }},
    {"reset_if", [](Config& c, V v) { return isInterfaceName(v) && setText(c.resetInterface, v); }},
    {"capture", [](Config& c, V v) { return setText(c.captureDir, v); }},
};

// "test_reply.WORD" and "fab_reply.WORD": the answer to requests starting with WORD.
std::map<std::string, std::string, std::less<>>* wordTable(SimDutConfig& config, std::string_view key,
                                                           std::string_view* word) {
    // Matches only when something follows the dot. "test_reply." alone falls through to kOptions
    // and is reported as unknown, while "test_reply" is the default-reply entry there.
    for (auto [prefix, table] : {std::pair{std::string_view("test_reply."), &config.behaviour.testOperReplies},
                                 std::pair{std::string_view("fab_reply."), &config.behaviour.fabOperReplies}}) {
        if (key.size() > prefix.size() && key.starts_with(prefix)) {
            *word = key.substr(prefix.size());
            return table;
        }
    }
    return nullptr;
}

}  // namespace

bool applyDutOption(SimDutConfig& config, std::string_view key, std::string_view value, std::string* error) {
    std::string_view word;
    // Prefixed keys are tried before the table, since no exact key in kOptions can match them. A
    // repeated WORD replaces the earlier text.
    if (auto* table = wordTable(config, key, &word)) {
        (*table)[std::string(word)] = value;
        return true;
    }
    // N must be a number from 0 to 255. An empty or non-numeric N is an error here, unlike the
    // word tables, which fall through.
    if (constexpr std::string_view kSipPrefix = "sip_reply."; key.starts_with(kSipPrefix)) {
        uint8_t type = 0;
        if (!parseNumber<uint8_t>(key.substr(kSipPrefix.size()), type, 0, 255))
            return fail(error, "bad sub-type in '" + std::string(key) + "'");
        // A repeated sub-type replaces the earlier text.
        config.behaviour.facSipReplies[type] = value;
        return true;
    }
    if (constexpr std::string_view kLatePrefix = "sip_late."; key.starts_with(kLatePrefix)) {
        uint8_t type = 0;
        if (!parseNumber<uint8_t>(key.substr(kLatePrefix.size()), type, 0, 255))
            return fail(error, "bad sub-type in '" + std::string(key) + "'");
        int64_t ms = 0;
        // The delay is checked before it is stored, so a bad value records nothing for that
        // sub-type.
        if (!parseNumber<int64_t>(value, ms, 0, 3600000))
            return fail(error, "bad value '" + std::string(value) + "' for " + std::string(key));
        config.behaviour.lateSipMs[type] = ms;
        return true;
    }
    if (constexpr std::string_view kFilePrefix = "file."; key.starts_with(kFilePrefix)) {
        uint8_t type = 0;
        if (!parseNumber<uint8_t>(key.substr(kFilePrefix.size()), type, 0, 255))
            return fail(error, "bad file type in '" + std::string(key) + "'");
        std::string reason;
        // operator[] creates the entry before the read; on failure it is erased so that no empty
        // file of that type is left behind.
        if (!readStoredFile(value, config.files[type], &reason)) {
            config.files.erase(type);
            return fail(error, "file." + std::to_string(type) + "=" + std::string(value) + ": " + reason);
        }
        return true;
    }
    // Exact, case-sensitive key comparison.
    auto option = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const Option& o) { return o.key == key; });
    if (option == std::end(kOptions)) return fail(error, "unknown option '" + std::string(key) + "'");
    // The message quotes the raw value; the parser's own reason is not passed on.
    if (!option->apply(config, value))
        return fail(error, "bad value '" + std::string(value) + "' for " + std::string(key));
    return true;
}

// Options apply left to right into config. A key named twice therefore keeps its last value, while
// list options add up. An error stops at that part with the earlier ones already applied.
bool parseDutArgument(std::string_view dutArgument, SimDutConfig& config, std::string* error) {
    std::vector<std::string> parts = splitDutArgument(dutArgument);
    in_addr addr{};
    // inet_pton with AF_INET takes only the dotted form a.b.c.d, so a host name or "1.2.3" fails.
    if (inet_pton(AF_INET, parts[0].c_str(), &addr) != 1) return fail(error, "bad address '" + parts[0] + "'");
    // Kept exactly as inet_pton wrote it into s_addr, which is the form dottedIp reads back.
    config.ip = addr.s_addr;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        std::size_t eq = part.find('=');
        // eq == 0 rejects an empty key such as "=5"; an empty value after '=' is allowed and left
        // to the option's parser.
        if (eq == std::string_view::npos || eq == 0) return fail(error, "expected key=value, got '" + parts[i] + "'");
        if (!applyDutOption(config, part.substr(0, eq), part.substr(eq + 1), error)) return false;
    }
    return true;
}

std::string dottedIp(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

const char* dutOptionHelp() {
    // The defaults quoted here are the initializers in SimDutConfig.h, so the two must change
    // together.
    return "  registered=SN        device serial number (default: none, a blank device)\n"
           "  board=SN             board serial number (default VR-BRD-0001)\n"
           "  board_version=T  module_sn=T  module_model=T   page-3 texts (tags 24, 25, 26)\n"
           "  cpuid=HEX            12-byte CPU id as 24 hex digits (page 3 tag 28)\n"
           "  model=T  node=N  network=N  hardware_sn=T      identity record fields\n"
           "  crypt=N              crypt type in the handshake reply (default 1)\n"
           "  login=ok|fail        fail: answer the login with TSP_AUTH_FAIL\n"
           "  auth_code=N  auth_text=T                       its result code and text\n"
           "  refuse_logins=N      answer only the first N logins with TSP_AUTH_FAIL\n"
           "  lose_handshake=N     the Nth handshake reply since the start is lost on its way\n"
           "  facreg=ok|fail  facreg_code=N  facreg_text=T   registration answer\n"
           "  reg_key=HEX          refuse registration records without this key (32 hex digits; default: any)\n"
           "  test_reply=T         answer to every test operation, instead of the receive model\n"
           "                       (default: the model's answer; OK to words it does not know)\n"
           "  test_reply.WORD=T    answer to test operations starting with WORD, instead of the model\n"
           "  test_silent=WORD[,WORD...]  never answer test operations starting with WORD\n"
           "  fab_reply=T  fab_reply.WORD=T                  the same for fab operations, instead of the\n"
           "                       device's own answers (mcurate, build, clear, clear_devicesn, led)\n"
           "  fab_silent=WORD[,WORD...]   never answer fab operations starting with WORD\n"
           "  mcurate_rx=N  mcurate_tx=N  the counts mcurate reports (default: the device's own, near 100)\n"
           "  mcurate_status=RX,TX the statuses mcurate reports (default 0,0)\n"
           "  mesh=v1|v3|fail|none the topology report after a mesh build: layout version 1 (default) or 3,\n"
           "                       fail: the peers not linked, none: no topology report\n"
           "  mesh_ms=N            from a mesh build to its topology report (default 2000)\n"
           "  file_corrupt=1|0     1: flip the last byte of each file stored, so that it reads back changed\n"
           "  file_silent=1|0      1: never answer load, read or write file requests\n"
           "  file_bad_crc=1|0     1: read file answers carry a CRC that their data fails\n"
           "  file.TYPE=PATH       hold the file PATH (up to 65535 bytes) as file type TYPE (0 to 255)\n"
           "  upgrade=ok|fail|none after a firmware upgrade request: progress reports, then a restart (ok,\n"
           "                       default); fail: the download's reports only; none: no report\n"
           "  upgrade_ms=N         from an upgrade request to the restart (default 3000)\n"
           "  sip_reply=T          answer to every FAC SIP test, instead of the device's own\n"
           "  sip_reply.N=T        answer to FAC SIP sub-type N, instead of the device's own\n"
           "  sip_silent=N[,N...]  never answer FAC SIP sub-type N\n"
           "  ota_ms=N             answer an accepted OTA download (sub-types 1 and 4) N ms late (default 0)\n"
           "  sip_late.N=MS        answer FAC SIP sub-type N MS ms late\n"
           "  crc_fault=tsp_head|tsp_payload|ump_head|ump_payload|none  get that CRC wrong in every answer to\n"
           "                       a test, fab, FAC SIP, file or property request (ump_*: property answers)\n"
           "  reboot_ms=N          silence after a reboot request (default 3000)\n"
           "  apinfo=login|never   send the identity record after each login reply\n"
           "  faults=PERCENT[,SEED] hit that share of the requests (0 to 100 percent, default 0) with a fault,\n"
           "                       each logged as \"FAULT <kind>\": silent (no answer for 2 to 6 s), reboot (the\n"
           "                       session dropped, silent for reboot_ms), garbage (a random datagram before\n"
           "                       the answer), truncated or corrupt (the answer cut or one byte changed);\n"
           "                       SEED makes the run repeatable\n"
           "  mdns=NAME            answer mDNS searches for _mesh._udp.local. on the address's interface\n"
           "                       as NAME._mesh._udp.local. (1-63 of A-Z a-z 0-9 - _; default: none)\n"
           "  reset_if=IFNAME      listen on IFNAME for factory-reset frames (EtherType 0x2023; needs root or\n"
           "                       CAP_NET_RAW)\n"
           "  capture=DIR          keep each frame sent (on the wire and its payload in the clear) and each\n"
           "                       mDNS reply as one file in DIR, for fuzz seeds (default: none)\n"
           "the receive model behind test_run_rssi, test_get_rssi, test_stop and test_dev_init:\n"
           "  loss_error=DB        true cable loss minus the fab.cfg rxPaths loss (default 0.4)\n"
           "  rssi_offset=DB       the device's RSSI reading error (default 3)\n"
           "  rx_port=A|B          the port the generator's cable reaches (default A)\n"
           "  isolation=DB         how much lower the other path reads (default 30)\n"
           "  rssi_noise=DB        uniform jitter of each RSSI reading, +-DB (default 0)\n"
           "  sensitivity=DBM      input level below which packets are lost (default -106)\n"
           "  rssi_not_ready=N     readings answered with \"fch\":0 after each test_run_rssi (default 1)\n"
           "  init_busy=N          test_dev_init answers busy N times after a (re)start (default 1)\n"
           "the transmit model behind test_run_tssi, test_singletune, test_get_tssi and test_stop:\n"
           "  tx_max=DBM           open-loop output at max_rf 0 and gains 3 (default 30)\n"
           "  tx_port=A|B          the port cabled to the analyzer (default A)\n"
           "  tx_b_offset=DB       path B's error in closed loop (default -1.2)\n"
           "  tx_noise=DB          uniform jitter of each analyzer reading and TSSI code, +-DB (default 0)\n"
           "  tx_stuck=1|0         1: ignore the settings, swing +-1.5 dB about the first power (default 0)\n"
           "  tx_loss_error=DB     true cable loss minus the fab.cfg txPaths loss (default 0.3)\n";
}
