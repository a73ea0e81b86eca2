/*
 * Turns a line of space-separated words into one FAC SIP request: a type byte, a binary payload
 * with its length, a console line and, on refusal, an error text. buildFacSipRequest checks the
 * length, stray quotes and the type= word, then buildTyped finds the type's row in kFacSipTypes.
 * That row's builder reads named attributes (name=value) or positional words after the type word
 * into the little-endian payload. Every builder returns false with request->error filled, so the
 * first refusal ends the build.
 */
#include "runner/FacSipRequest.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/StringUtil.h"

namespace {

// Each word needs a character and a separating space, so a text of n characters holds at most
// n/2+1 words: "a b c" is 5 characters and 3 words.
constexpr std::size_t kMaxWords = kFacSipTextMax / 2 + 1;
constexpr std::size_t kSerialField = 32;
constexpr std::size_t kUrlField = 128;
constexpr std::size_t kMd5Field = 33;
constexpr std::size_t kVersionField = 64;
constexpr uint8_t kDefaultSwitch = 3;
constexpr uint32_t kDefaultBaud = 115200;

// Splits the text once; the views point into the caller's text, which must outlive the Words.
struct Words {
    std::array<std::string_view, kMaxWords> word;
    std::size_t count = 0;
    std::size_t typeIndex = 0;  // the first "type=" word

    explicit Words(std::string_view text) {
        std::size_t at = 0;
        // A space always splits, even inside quotes, and runs of spaces give no empty words; at
        // most word.size() words are kept.
        while (at < text.size() && count < word.size()) {
            while (at < text.size() && text[at] == ' ') ++at;
            std::size_t end = text.find(' ', at);
            if (end == std::string_view::npos) end = text.size();
            if (end > at) word[count++] = text.substr(at, end - at);
            at = end;
        }
        while (typeIndex < count && !startsWith(word[typeIndex], "type=")) ++typeIndex;
    }

    // The value of the first word starting with `name` ("type="), its
    // double quotes removed.
    std::optional<std::string_view> attribute(std::string_view name) const {
        for (std::size_t i = 0; i < count; ++i) {
            // A prefix match: attribute("sn=") accepts sn=AB but not isn=AB.
            if (!startsWith(word[i], name)) continue;
            std::string_view value = word[i].substr(name.size());
            if (!value.empty() && value.front() == '"') {
                value.remove_prefix(1);
                // Without a closing quote the rest is kept: sn="AB gives AB.
                value = value.substr(0, value.find('"'));
            }
            return value;
        }
        return std::nullopt;
    }

    // The name of the first attribute whose quoted value goes on past its
    // closing quote (sn="AB"C would be read as AB).
    std::optional<std::string_view> quoteInsideValue() const {
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t open = word[i].find("=\"");
            if (open == std::string_view::npos) continue;
            std::size_t close = word[i].find('"', open + 2);
            // Trace: sn="AB"C has "= at 2 and the closing quote at 6 in 8 characters, so "sn" is
            // named; sn="AB" closes on its last character and passes.
            if (close != std::string_view::npos && close + 1 != word[i].size()) return word[i].substr(0, open);
        }
        return std::nullopt;
    }

    // The values of a typed request are the words after its type word.
    std::optional<std::string_view> positional(std::size_t index) const {
        // Example: in "type=21 40 20 7 3", typeIndex is 0 and positional(0) is "40".
        std::size_t at = typeIndex + 1 + index;
        if (at >= count) return std::nullopt;
        return word[at];
    }
};

// Inclusive bounds for readField.
struct Range {
    long long min;
    long long max;
};

// A byte carries a value of either reading, signed or unsigned.
constexpr Range kByteRange{-128, 255};
// Sixteen-bit values, signed or unsigned, for putLe16.
constexpr Range kWordRange{-32768, 65535};
constexpr Range kTypeRange{0, 256};  // 256 means no type, as 0 does
// Holds every uint32_t value; long long stores it without overflow.
constexpr Range kUint32Range{0, 4294967295LL};

// Always returns false, so a builder can write return refuse(...).
bool refuse(FacSipRequest* request, const char* text) {
    request->error.assign(text);
    return false;
}

// Example: "Invalid cmd parameter (must be a number from 0 to 4294967295)".
bool refuseField(FacSipRequest* r, std::string_view name, Range range) {
    r->error.format("Invalid %.*s parameter (must be a number from %lld to %lld)", static_cast<int>(name.size()),
                    name.data(), range.min, range.max);
    return false;
}

// A number for a field: absent gives `fallback`; present, it must be a whole
// number inside the field's range, never cut to fit.
bool readField(std::optional<std::string_view> text, std::string_view name, Range range, long long fallback,
               long long* out, FacSipRequest* r) {
    *out = fallback;
    // *out already holds the fallback, so an absent field always succeeds.
    if (!text) return true;
    // Out-of-range values are refused, so start=300 fails rather than becoming 44.
    if (!readWholeInt(*text, *out) || *out < range.min || *out > range.max) return refuseField(r, name, range);
    return true;
}

// Reads the positional values of a typed request, in order.
template <std::size_t N>
bool readPositional(const Words& words, const char* const (&names)[N], const Range (&ranges)[N], int (&values)[N],
                    FacSipRequest* r) {
    for (std::size_t i = 0; i < N; ++i) {
        long long value = 0;
        // A missing positional value reads as 0, so "type=21 40" sends 40 0 0 0.
        if (!readField(words.positional(i), names[i], ranges[i], 0, &value, r)) return false;
        // The cast loses nothing: every range passed here fits an int.
        values[i] = static_cast<int>(value);
    }
    return true;
}

void putLe16(uint8_t* at, uint32_t value) {
    // Low byte first: 0x1234 is stored as 34 12.
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t* at, uint32_t value) {
    putLe16(at, value);
    // Example: 115200 is 0x0001C200 and lands as 00 C2 01 00.
    putLe16(at + 2, value >> 16);
}

// Copies a text into a zero-filled field that keeps a terminator; false
// when it does not fit.
bool putText(uint8_t* field, std::size_t size, std::string_view text) {
    // The >= leaves room for the terminator: a 128-byte field takes at most 127 characters.
    // Nothing is copied on refusal, and the terminator is the zero already in the payload, not
    // written here.
    if (text.size() >= size) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

struct FacSipType;

// Reads what the type needs into the payload and writes its console line.
using FacSipBuilder = bool (*)(const Words& words, long now, const FacSipType& type, FacSipRequest* r);

struct FacSipType {
    uint8_t type;
    const char* name;  // as the console line names it
    FacSipBuilder build;
};

// Types that carry nothing but announce themselves by name.
bool buildPlain(const Words&, long now, const FacSipType& t, FacSipRequest* r) {
    // Nothing is written to the payload or length.
    r->line.format("%ld: send FAC SIP %s request: type=%u\n", now, t.name, t.type);
    return true;
}

bool buildOta(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    // Absent attributes send empty texts rather than being refused.
    std::string_view url = words.attribute("url=").value_or("");
    std::string_view md5 = words.attribute("md5=").value_or("");
    std::string_view ver = words.attribute("ver=").value_or("");
    // Fields follow one another: url at 4 for 128 bytes, md5 at 132 for 33, ver at 165 for 64; the
    // first four bytes are not written.
    if (!putText(r->payload + 4, kUrlField, url)) return refuse(r, "url parameter longer than 127 characters in FAC SIP OTA command");
    if (!putText(r->payload + 132, kMd5Field, md5)) return refuse(r, "md5 parameter longer than 32 characters in FAC SIP OTA command");
    if (!putText(r->payload + 165, kVersionField, ver)) return refuse(r, "ver parameter longer than 63 characters in FAC SIP OTA command");
    r->length = kOtaRecordSize;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, url='%.*s', md5='%.*s', ver='%.*s'\n", now, t.name,
                   t.type, static_cast<int>(url.size()), url.data(), static_cast<int>(md5.size()), md5.data(),
                   static_cast<int>(ver.size()), ver.data());
    return true;
}

bool buildIo(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    long long start = 0;
    if (!readField(words.attribute("start="), "start", kByteRange, 0, &start, r)) return false;
    // Negative starts keep their bits: start=-1 sends 255 and the line prints 255.
    r->payload[0] = static_cast<uint8_t>(start);
    r->length = 1;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, start=%u\n", now, t.name, t.type, r->payload[0]);
    return true;
}

bool buildSerial(const Words& words, long now, const FacSipType& t, const char* missing, FacSipRequest* r) {
    std::string_view sn = words.attribute("sn=").value_or("");
    // Absent and empty sn= are refused alike, each builder with its own text.
    if (sn.empty()) return refuse(r, missing);
    if (!putText(r->payload, kSerialField, sn)) return refuse(r, "sn parameter longer than 31 characters in FAC SIP test command");
    // The whole field goes out, terminator and zero padding included.
    r->length = kSerialField;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, sn='%.*s'\n", now, t.name, t.type,
                   static_cast<int>(sn.size()), sn.data());
    return true;
}

bool buildDeviceSn(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    return buildSerial(words, now, t, "Missing sn parameter in FAC SIP device SN test command", r);
}

bool buildProductSn(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    return buildSerial(words, now, t, "Missing sn parameter in FAC SIP product SN test command", r);
}

// One RF-switch setting: its code, its name, and whether the word was given.
struct SwitchValue {
    // 3 is the code sent when a switch word is absent or unrecognized.
    uint8_t code = kDefaultSwitch;
    const char* name = "default";
    bool given = false;
};

// Compares the whole value: path=A is neither a nor b.
SwitchValue readSwitch(const Words& words, std::string_view attribute, const char* first, const char* firstName,
                       const char* second, const char* secondName) {
    SwitchValue v;
    std::optional<std::string_view> text = words.attribute(attribute);
    // An absent word keeps code 3, name "default" and given false.
    if (!text) return v;
    v.given = true;
    // A given word matching neither choice keeps code 3 and "default" but counts as given, so the
    // line shows no [default=3] marker.
    if (*text == first) v = {0, firstName, true};
    if (*text == second) v = {1, secondName, true};
    return v;
}

bool buildSwitch(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    // trx tx/rx, path a/b and band 2.4/5 map to codes 0/1.
    SwitchValue trx = readSwitch(words, "trx=", "tx", "tx", "rx", "rx");
    SwitchValue path = readSwitch(words, "path=", "a", "a", "b", "b");
    SwitchValue band = readSwitch(words, "band=", "2.4", "2.4G", "5", "5G");
    std::optional<std::string_view> bypassText = words.attribute("bypass=");
    long long bypassValue = 0;
    // bypass is a number, not a word choice, and defaults to 3 when absent.
    if (!readField(bypassText, "bypass", kByteRange, kDefaultSwitch, &bypassValue, r)) return false;
    auto bypass = static_cast<uint8_t>(bypassValue);
    r->payload[0] = trx.code;
    r->payload[1] = path.code;
    r->payload[2] = band.code;
    r->payload[3] = bypass;
    r->length = 4;
    // Example: only trx=tx prints trx=0(tx), path=3(default[default=3]), the same for band, and
    // bypass=3[default=3].
    auto suffix = [](bool given) { return given ? "" : "[default=3]"; };
    r->line.format("%ld: send %s: type=%u, trx=%u(%s%s), path=%u(%s%s), band=%u(%s%s), bypass=%u%s\n", now, t.name,
                   t.type, trx.code, trx.name, suffix(trx.given), path.code, path.name, suffix(path.given), band.code,
                   band.name, suffix(band.given), bypass, suffix(bypassText.has_value()));
    return true;
}

bool buildParameterRead(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    long long value = 0;
    if (!readField(words.attribute("cmd="), "cmd", kUint32Range, 0, &value, r)) return false;
    auto cmd = static_cast<uint32_t>(value);
    // Both an absent cmd and cmd=0 end here, since 0 is also the fallback.
    if (cmd == 0) return refuse(r, "Missing cmd parameter in FAC SIP system parameter read test command");
    putLe32(r->payload, cmd);
    r->length = 4;
    // Only this one cmd value raises readsSecret.
    r->readsSecret = cmd == kFacSipSecretKeyCmd;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, cmd=%u\n", now, t.name, t.type, cmd);
    return true;
}

bool buildLogbaud(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    // Beyond 32 bits the rate is refused, never wrapped.
    long long value = 0;
    // Absent gives 115200; 0, non-numbers and out-of-range values all get this one message,
    // replacing readField's.
    if (!readField(words.attribute("baud="), "baud", kUint32Range, kDefaultBaud, &value, r) || value == 0) {
        return refuse(r, "Invalid baud rate parameter in logbaud command");
    }
    auto baud = static_cast<uint32_t>(value);
    putLe32(r->payload, baud);
    r->length = 4;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, baud=%u\n", now, t.name, t.type, baud);
    return true;
}

bool buildCommonRole(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    std::optional<std::string_view> role = words.attribute("role=");
    if (!role) return refuse(r, "Missing role parameter in common command");
    long long value = 0;
    // Checked directly, not through readField, so only 0 and 1 pass and the message names just
    // those.
    if (!readWholeInt(*role, value) || (value != 0 && value != 1)) {
        return refuse(r, "Invalid role parameter (must be 0 or 1)");
    }
    r->payload[0] = static_cast<uint8_t>(value);
    r->length = 1;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, role=%u (%s)\n", now, t.name, t.type, r->payload[0],
                   r->payload[0] == 0 ? "Master" : "Slave");
    return true;
}

bool buildFirmwareId(const Words&, long now, const FacSipType& t, FacSipRequest* r) {
    // No payload is written; the line states firmware_id=32 as fixed text.
    r->line.format("%ld: send FAC SIP %s test request: type=%u (firmware_id=32)\n", now, t.name, t.type);
    return true;
}

// Byte values after the type word, in order, each into the payload.
template <std::size_t N>
bool readBytes(const Words& words, const char* const (&names)[N], int (&v)[N], FacSipRequest* r) {
    // Every value gets the byte range, so each fits its byte after the cast.
    Range ranges[N];
    for (Range& range : ranges) range = kByteRange;
    if (!readPositional(words, names, ranges, v, r)) return false;
    // Values land in order from payload[0], one byte each.
    for (std::size_t i = 0; i < N; ++i) r->payload[i] = static_cast<uint8_t>(v[i]);
    r->length = N;
    return true;
}

bool buildFrame(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    // Four bytes in this order; the same builder serves CS, DL and UL frames, told apart by type.
    constexpr const char* kNames[] = {"bw", "power", "mcs", "start_freq"};
    int v[4] = {};
    if (!readBytes(words, kNames, v, r)) return false;
    r->line.format("%ld: send FAC SIP %s request: type=%u (bw=%d, power=%d, mcs=%d, start_freq=%d)\n", now, t.name,
                   t.type, v[0], v[1], v[2], v[3]);
    return true;
}

bool buildCommonExtended(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    constexpr const char* kNames[] = {"role", "frame_id", "use_lna", "power_delta"};
    int v[4] = {};
    if (!readBytes(words, kNames, v, r)) return false;
    r->line.format("%ld: send FAC SIP %s request: type=%u (role=%d, frame_id=%d, use_lna=%d, power_delta=%d)\n", now,
                   t.name, t.type, v[0], v[1], v[2], v[3]);
    return true;
}

bool buildFreqAdapExtended(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    constexpr const char* kNames[] = {"enable", "per_th", "cpec_th"};
    // enable is a byte, the thresholds 16-bit words.
    constexpr Range kRanges[] = {kByteRange, kWordRange, kWordRange};
    int v[3] = {};
    if (!readPositional(words, kNames, kRanges, v, r)) return false;
    int enable = v[0], perTh = v[1], cpecTh = v[2];
    r->payload[0] = static_cast<uint8_t>(enable);
    // Layout: enable at 0, per_th at 1-2, cpec_th at 3-4; per_th=-2 goes out as FE FF.
    putLe16(r->payload + 1, static_cast<uint32_t>(perTh));
    putLe16(r->payload + 3, static_cast<uint32_t>(cpecTh));
    r->length = 5;
    r->line.format("%ld: send FAC SIP %s request: type=%u (enable=%d, per_th=%d, cpec_th=%d)\n", now, t.name, t.type,
                   enable, perTh, cpecTh);
    return true;
}

bool buildPowerAdapExtended(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    constexpr const char* kNames[] = {"pow_adap", "max_pow_adap"};
    int v[2] = {};
    if (!readBytes(words, kNames, v, r)) return false;
    r->line.format("%ld: send FAC SIP %s request: type=%u (pow_adap=%d, max_pow_adap=%d)\n", now, t.name, t.type, v[0],
                   v[1]);
    return true;
}

bool buildRateAdapExtended(const Words& words, long now, const FacSipType& t, FacSipRequest* r) {
    constexpr const char* kNames[] = {"enable", "min_rate"};
    int v[2] = {};
    if (!readBytes(words, kNames, v, r)) return false;
    r->line.format("%ld: send FAC SIP %s request: type=%u (enable=%d, min_rate=%d)\n", now, t.name, t.type, v[0],
                   v[1]);
    return true;
}

// Rows are searched in order by type and the first match wins; the name feeds the console line.
constexpr FacSipType kFacSipTypes[] = {
    {kFacSipRamOta, "Download OTA", buildOta},
    {2, "IO", buildIo},
    {3, "RF Switch Control", buildSwitch},
    {kFacSipRomOta, "ROM OTA", buildOta},
    {5, "Device SN", buildDeviceSn},
    {6, "System Parameter Read", buildParameterRead},
    {7, "Clean Flash test", buildPlain},
    {8, "Product SN", buildProductSn},
    {9, "Firmware Version test", buildPlain},
    {10, "Node ID register", buildPlain},
    {11, "Secure Key register", buildPlain},
    {12, "BR Frequency register", buildPlain},
    {13, "Framework register", buildPlain},
    {14, "Frequency Adaptive register", buildPlain},
    {15, "Power Adaptive register", buildPlain},
    {16, "Rate Adaptive register", buildPlain},
    {17, "logbaud", buildLogbaud},
    {18, "common param", buildCommonRole},
    {19, "firmware ID", buildFirmwareId},
    {20, "MCU Reboot", buildPlain},
    {21, "CS Frame", buildFrame},
    {22, "DL Frame", buildFrame},
    {23, "UL Frame", buildFrame},
    {24, "Common Param Extended", buildCommonExtended},
    {25, "Freq Adap Extended", buildFreqAdapExtended},
    {26, "Power Adap Extended", buildPowerAdapExtended},
    {27, "Rate Adap Extended", buildRateAdapExtended},
};

// A type the table does not know goes out empty, announced by its number.
constexpr FacSipType kOtherType = {0, "test", buildPlain};

bool buildTyped(const Words& words, long now, FacSipRequest* r) {
    for (const FacSipType& row : kFacSipTypes) {
        // The builder gets its own row, so it can print that row's name and type.
        if (row.type == r->type) return row.build(words, now, row, r);
    }
    // A copy takes the real type number, so type=200 prints type=200 and writes no payload.
    FacSipType other = kOtherType;
    other.type = r->type;
    return other.build(words, now, other, r);
}

}  // namespace

bool buildFacSipRequest(const char* text, long nowMs, FacSipRequest* request) {
    *request = FacSipRequest{};
    // The request was reset on the line above, so nothing from an earlier build remains, even on
    // refusal.
    std::string_view all(text != nullptr ? text : "");
    // Checked before splitting, which keeps the word count inside the Words array.
    if (all.size() > kFacSipTextMax) return refuse(request, "FAC SIP test parameters longer than 255 characters");
    Words words(all);
    if (std::optional<std::string_view> name = words.quoteInsideValue()) {
        request->error.format("Invalid %.*s parameter (a value may not hold a double quote)",
                              static_cast<int>(name->size()), name->data());
        return false;
    }
    // An empty type is no type; any other value must name one of 1-255.
    std::optional<std::string_view> typeText = words.attribute("type=");
    // type= with no value is treated as no type, giving the missing-type text below.
    if (typeText && typeText->empty()) typeText.reset();
    long long type = 0;
    if (!readField(typeText, "type", kTypeRange, 0, &type, request)) {
        // Overwrites the range message readField wrote with a 0-255 text.
        return refuse(request, "Invalid type parameter (must be a number from 0 to 255)");
    }
    // 0 and 256 both count as missing, so only 1 to 255 reach the cast, without loss.
    if (type == 0 || type == 256) return refuse(request, "Missing type parameter in FAC SIP test command");
    request->type = static_cast<uint8_t>(type);
    // From here the chosen builder alone decides success, the payload and the line.
    return buildTyped(words, nowMs, request);
}
