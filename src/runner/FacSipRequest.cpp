#include "runner/FacSipRequest.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/StringUtil.h"

namespace {

constexpr std::size_t kMaxWords = kFacSipTextMax / 2 + 1;
constexpr std::size_t kSerialField = 32;
constexpr std::size_t kUrlField = 128;
constexpr std::size_t kMd5Field = 33;
constexpr std::size_t kVersionField = 64;
constexpr uint8_t kDefaultSwitch = 3;
constexpr uint32_t kDefaultBaud = 115200;

struct Words {
    std::array<std::string_view, kMaxWords> word;
    std::size_t count = 0;

    explicit Words(std::string_view text) {
        std::size_t at = 0;
        while (at < text.size() && count < word.size()) {
            while (at < text.size() && text[at] == ' ') ++at;
            std::size_t end = text.find(' ', at);
            if (end == std::string_view::npos) end = text.size();
            if (end > at) word[count++] = text.substr(at, end - at);
            at = end;
        }
    }

    // The value of the first word starting with `name` ("type="), its
    // double quotes removed.
    std::optional<std::string_view> attribute(std::string_view name) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (!startsWith(word[i], name)) continue;
            std::string_view value = word[i].substr(name.size());
            if (!value.empty() && value.front() == '"') {
                value.remove_prefix(1);
                value = value.substr(0, value.find('"'));
            }
            return value;
        }
        return std::nullopt;
    }

    // Positional values are counted from the text's first word.
    int positional(std::size_t index) const { return index < count ? toInt(word[index]) : 0; }

    static int toInt(std::string_view text) {
        int value = 0;
        return readLeadingInt(text, value) ? value : 0;
    }
};

int attributeInt(const Words& words, std::string_view name) {
    std::optional<std::string_view> value = words.attribute(name);
    return value ? Words::toInt(*value) : 0;
}

void putLe16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t* at, uint32_t value) {
    putLe16(at, value);
    putLe16(at + 2, value >> 16);
}

// Copies a text into a zero-filled field that keeps a terminator; false
// when it does not fit.
bool putText(uint8_t* field, std::size_t size, std::string_view text) {
    if (text.size() >= size) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

struct Named {
    uint8_t type;
    const char* name;
};

// Types that carry nothing but announce themselves by name.
constexpr Named kPlainTypes[] = {
    {7, "Clean Flash test"},          {9, "Firmware Version test"},        {10, "Node ID register"},
    {11, "Secure Key register"},      {12, "BR Frequency register"},       {13, "Framework register"},
    {14, "Frequency Adaptive register"}, {15, "Power Adaptive register"}, {16, "Rate Adaptive register"},
};

bool refuse(FacSipRequest* request, const char* text) {
    request->error.assign(text);
    return false;
}

bool buildOta(const Words& words, long now, FacSipRequest* r) {
    std::string_view url = words.attribute("url=").value_or("");
    std::string_view md5 = words.attribute("md5=").value_or("");
    std::string_view ver = words.attribute("ver=").value_or("");
    if (!putText(r->payload + 4, kUrlField, url)) return refuse(r, "url parameter longer than 127 characters in FAC SIP OTA command");
    if (!putText(r->payload + 132, kMd5Field, md5)) return refuse(r, "md5 parameter longer than 32 characters in FAC SIP OTA command");
    if (!putText(r->payload + 165, kVersionField, ver)) return refuse(r, "ver parameter longer than 63 characters in FAC SIP OTA command");
    r->length = kOtaRecordSize;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, url='%.*s', md5='%.*s', ver='%.*s'\n", now,
                   r->type == kFacSipRamOta ? "Download OTA" : "ROM OTA", r->type, static_cast<int>(url.size()),
                   url.data(), static_cast<int>(md5.size()), md5.data(), static_cast<int>(ver.size()), ver.data());
    return true;
}

bool buildSerial(const Words& words, long now, const char* title, const char* missing, FacSipRequest* r) {
    std::string_view sn = words.attribute("sn=").value_or("");
    if (sn.empty()) return refuse(r, missing);
    if (!putText(r->payload, kSerialField, sn)) return refuse(r, "sn parameter longer than 31 characters in FAC SIP test command");
    r->length = kSerialField;
    r->line.format("%ld: send FAC SIP %s test request: type=%u, sn='%.*s'\n", now, title, r->type,
                   static_cast<int>(sn.size()), sn.data());
    return true;
}

// One RF-switch setting: its code, its name, and whether the word was given.
struct SwitchValue {
    uint8_t code = kDefaultSwitch;
    const char* name = "default";
    bool given = false;
};

SwitchValue readSwitch(const Words& words, std::string_view attribute, const char* first, const char* firstName,
                       const char* second, const char* secondName) {
    SwitchValue v;
    std::optional<std::string_view> text = words.attribute(attribute);
    if (!text) return v;
    v.given = true;
    if (*text == first) v = {0, firstName, true};
    if (*text == second) v = {1, secondName, true};
    return v;
}

void buildSwitch(const Words& words, long now, FacSipRequest* r) {
    SwitchValue trx = readSwitch(words, "trx=", "tx", "tx", "rx", "rx");
    SwitchValue path = readSwitch(words, "path=", "a", "a", "b", "b");
    SwitchValue band = readSwitch(words, "band=", "2.4", "2.4G", "5", "5G");
    std::optional<std::string_view> bypassText = words.attribute("bypass=");
    auto bypass = static_cast<uint8_t>(bypassText ? Words::toInt(*bypassText) : kDefaultSwitch);
    r->payload[0] = trx.code;
    r->payload[1] = path.code;
    r->payload[2] = band.code;
    r->payload[3] = bypass;
    r->length = 4;
    auto suffix = [](bool given) { return given ? "" : "[default=3]"; };
    r->line.format("%ld: send RF Switch Control: type=%u, trx=%u(%s%s), path=%u(%s%s), band=%u(%s%s), bypass=%u%s\n", now,
                   r->type, trx.code, trx.name, suffix(trx.given), path.code, path.name, suffix(path.given), band.code,
                   band.name, suffix(band.given), bypass, suffix(bypassText.has_value()));
}

bool buildTyped(const Words& words, long now, FacSipRequest* r) {
    uint8_t* p = r->payload;
    const unsigned type = r->type;
    switch (type) {
        case kFacSipRamOta:
        case kFacSipRomOta:
            return buildOta(words, now, r);
        case 2: {
            int start = attributeInt(words, "start=");
            p[0] = static_cast<uint8_t>(start);
            r->length = 1;
            r->line.format("%ld: send FAC SIP IO test request: type=%u, start=%u\n", now, type, p[0]);
            return true;
        }
        case 3:
            buildSwitch(words, now, r);
            return true;
        case 5:
            return buildSerial(words, now, "Device SN", "Missing sn parameter in FAC SIP device SN test command", r);
        case 8:
            return buildSerial(words, now, "Product SN", "Missing sn parameter in FAC SIP product SN test command", r);
        case 6: {
            auto cmd = static_cast<uint32_t>(attributeInt(words, "cmd="));
            if (cmd == 0) return refuse(r, "Missing cmd parameter in FAC SIP system parameter read test command");
            putLe32(p, cmd);
            r->length = 4;
            r->readsSecret = cmd == kFacSipSecretKeyCmd;
            r->line.format("%ld: send FAC SIP System Parameter Read test request: type=%u, cmd=%u\n", now, type, cmd);
            return true;
        }
        case 17: {
            uint32_t baud = kDefaultBaud;
            if (std::optional<std::string_view> text = words.attribute("baud=")) {
                char digits[32] = {};
                std::memcpy(digits, text->data(), text->size() < sizeof digits - 1 ? text->size() : sizeof digits - 1);
                baud = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
            }
            if (baud == 0) return refuse(r, "Invalid baud rate parameter in logbaud command");
            putLe32(p, baud);
            r->length = 4;
            r->line.format("%ld: send FAC SIP logbaud test request: type=%u, baud=%u\n", now, type, baud);
            return true;
        }
        case 18: {
            std::optional<std::string_view> role = words.attribute("role=");
            if (!role) return refuse(r, "Missing role parameter in common command");
            p[0] = static_cast<uint8_t>(Words::toInt(*role));
            if (p[0] > 1) return refuse(r, "Invalid role parameter (must be 0 or 1)");
            r->length = 1;
            r->line.format("%ld: send FAC SIP common param test request: type=%u, role=%u (%s)\n", now, type, p[0],
                           p[0] == 0 ? "Master" : "Slave");
            return true;
        }
        case 19:
            r->line.format("%ld: send FAC SIP firmware ID test request: type=%u (firmware_id=32)\n", now, type);
            return true;
        case 20:
            r->line.format("%ld: send FAC SIP MCU Reboot request: type=%u\n", now, type);
            return true;
        case 21:
        case 22:
        case 23:
        case 24: {
            int v[4] = {words.positional(3), words.positional(4), words.positional(5), words.positional(6)};
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v[i]);
            r->length = 4;
            if (type == 24) {
                r->line.format("%ld: send FAC SIP Common Param Extended request: type=%u (role=%d, frame_id=%d, "
                               "use_lna=%d, power_delta=%d)\n",
                               now, type, v[0], v[1], v[2], v[3]);
            } else {
                const char* frame = type == 21 ? "CS" : type == 22 ? "DL" : "UL";
                r->line.format("%ld: send FAC SIP %s Frame request: type=%u (bw=%d, power=%d, mcs=%d, start_freq=%d)\n",
                               now, frame, type, v[0], v[1], v[2], v[3]);
            }
            return true;
        }
        case 25: {
            int enable = words.positional(3), perTh = words.positional(4), cpecTh = words.positional(5);
            p[0] = static_cast<uint8_t>(enable);
            putLe16(p + 1, static_cast<uint32_t>(perTh));
            putLe16(p + 3, static_cast<uint32_t>(cpecTh));
            r->length = 5;
            r->line.format("%ld: send FAC SIP Freq Adap Extended request: type=%u (enable=%d, per_th=%d, cpec_th=%d)\n",
                           now, type, enable, perTh, cpecTh);
            return true;
        }
        case 26:
        case 27: {
            int a = words.positional(3), b = words.positional(4);
            p[0] = static_cast<uint8_t>(a);
            p[1] = static_cast<uint8_t>(b);
            r->length = 2;
            if (type == 26) {
                r->line.format("%ld: send FAC SIP Power Adap Extended request: type=%u (pow_adap=%d, max_pow_adap=%d)\n",
                               now, type, a, b);
            } else {
                r->line.format("%ld: send FAC SIP Rate Adap Extended request: type=%u (enable=%d, min_rate=%d)\n", now,
                               type, a, b);
            }
            return true;
        }
        default:
            break;
    }
    for (const Named& plain : kPlainTypes) {
        if (plain.type == type) {
            r->line.format("%ld: send FAC SIP %s request: type=%u\n", now, plain.name, type);
            return true;
        }
    }
    r->line.format("%ld: send FAC SIP test request: type=%u\n", now, type);
    return true;
}

}  // namespace

bool buildFacSipRequest(const char* text, long nowMs, FacSipRequest* request) {
    *request = FacSipRequest{};
    std::string_view all(text != nullptr ? text : "");
    if (all.size() > kFacSipTextMax) return refuse(request, "FAC SIP test parameters longer than 255 characters");
    Words words(all);
    request->type = static_cast<uint8_t>(attributeInt(words, "type="));
    if (request->type == 0) return refuse(request, "Missing type parameter in FAC SIP test command");
    return buildTyped(words, nowMs, request);
}
