// The device's answers to property, control, registration and text
// requests, and its identity record.

#include <algorithm>
#include <cstring>

#include "SimDut.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

namespace {

// The UMP_REBOOT payload is the byte 01 followed by nine zero bytes, 10 in all.
constexpr std::size_t kRebootPayloadSize = 10;
// 16-byte requester, 1 type byte, 4-byte little-endian sequence, 32-byte md5 text and 128-byte
// URL: 16 + 1 + 4 + 32 + 128 = 181.
constexpr std::size_t kUpgradePayloadSize = 181;
// The registration record holds the board serial at bytes 49 to 80, the model at 81 to 112, a zero
// byte at 113, a 16-byte key at 114 to 129 and zero bytes at 130 and 131.
constexpr std::size_t kRegistrationSize = 132;
// The OTA record is four zero bytes, then NUL-terminated texts of 128, 33 and 64 bytes at offsets
// 4, 132 and 165: 4 + 128 + 33 + 64 = 229.
constexpr std::size_t kOtaRecordSize = 229;
constexpr uint8_t kRegistrationRefused = 1;
// At most 32 frequencies of two bytes each, so a BR frequency payload is 64 bytes at most.
constexpr std::size_t kBrFrequencyMax = 32;
constexpr const char* kBadData = "ERROR: bad data";

// With no space, find gives npos and substr returns the whole line; an empty line gives an empty
// word.
std::string firstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// "OK", or "OK" and the value.
std::string okWith(const std::string& value) {
    return value.empty() ? "OK" : "OK " + value;
}

// A device never tells its secret key: only enough of it to see which one it holds.
std::string maskedKey(const std::array<uint8_t, 16>& key) {
    // Only the last two key bytes are shown in hex, so a key ending 0xab 0x01 reads "****ab01".
    return textf("****%02x%02x", key[14], key[15]);
}

// Joins with commas and no spaces, e.g. {5180, 5200} gives "5180,5200"; an empty list gives an
// empty text.
std::string frequencyList(const std::vector<uint16_t>& mhz) {
    std::string text;
    for (uint16_t f : mhz) text.append(text.empty() ? "" : ",").append(std::to_string(f));
    return text;
}

}  // namespace

// The payload is the page byte, then tag, length and value for each asked tag the device holds;
// unknown tags are left out, so a reply to only unknown tags is the page byte alone.
Frame SimDut::propReply(uint8_t page, const std::vector<uint8_t>& tags, uint32_t sequence) const {
    Frame payload{page};
    for (uint8_t tag : tags) {
        auto it = properties_.find({page, tag});
        if (it == properties_.end()) continue;
        // The length travels in one byte, so a longer value is cut to its first 255 bytes.
        std::size_t n = std::min<std::size_t>(it->second.size(), 255);
        payload.push_back(tag);
        payload.push_back(static_cast<uint8_t>(n));
        payload.insert(payload.end(), it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // umpCrcSpoil gives the CRC fault to put into this frame, if any; the frame is still built and
    // sent, only logged as spoiled.
    UmpCrcSpoil spoil = umpCrcSpoil();
    if (spoil != UmpCrcSpoil::kNone)
        log(textf("crc_fault: UMP %s CRC of a property answer made wrong", spoil == UmpCrcSpoil::kHead ? "header" : "payload"));
    return umpDataFrame(*keys_, token_.value_or(0), UMP_PROP_REPLY, sequence, payload, spoil);
}

void SimDut::onGetProp(const UmpView& ump, std::vector<Frame>& out) {
    noteSequence(ump.sequence, "UMP_GET_PROP");
    std::span<const uint8_t> p = ump.payload;
    // A wrong size is recorded but still served when at least page and tag are present; only a
    // payload under two bytes gets no answer.
    if (p.size() != 2 && p.size() != 5)
        violation(textf("UMP_GET_PROP payload of %zu bytes, expected 2 or 5", p.size()));
    if (p.size() < 2) return;
    uint8_t page = p[0], tag = p[1];
    if (p.size() == 5) {
        if (!allZero(p.subspan(2, 3))) violation("UMP_GET_PROP polling form does not end in three 0 bytes");
        // In the polling form, tags 1 and 5 belong to page 1 and every other tag to page 3.
        uint8_t expectPage = (tag == 1 || tag == 5) ? 1 : 3;
        if (page != expectPage)
            violation(
                textf("UMP_GET_PROP polling form asks page %u for tag %u, expected page %u", page, tag, expectPage));
    }
    log(textf("get prop page %u tag %u%s", page, tag, property(page, tag) ? "" : " (unknown)"));
    // Always answers, even for an unknown tag, whose reply then carries just the page.
    out.push_back(propReply(page, {tag}, ump.sequence));
}

void SimDut::onSetProp(const UmpView& ump, std::vector<Frame>& out) {
    noteSequence(ump.sequence, "UMP_SET_PROP");
    std::span<const uint8_t> p = ump.payload;
    if (p.empty()) {
        violation("UMP_SET_PROP without a page");
        return;
    }
    uint8_t page = p[0];
    std::vector<uint8_t> tags;
    std::size_t pos = 1;
    while (pos < p.size()) {
        // The first test keeps p.size() - pos - 2 from wrapping below zero; the second makes sure
        // the whole value fits. E.g. {3, 9, 1, 5}: at pos 1, three bytes remain and length 1 fits,
        // so tag 9 gets {5} and pos moves to 4, the end.
        if (p.size() - pos < 2 || p.size() - pos - 2 < p[pos + 1]) {
            violation(textf("UMP_SET_PROP entry at byte %zu runs past the payload", pos));
            break;
        }
        uint8_t tag = p[pos], length = p[pos + 1];
        // A zero tag ends the entries; the bytes after it are not read.
        if (tag == 0) break;
        // A value of another length is recorded as a violation but still stored.
        if (length != 1 && length != 2 && length != 4)
            violation(textf("UMP_SET_PROP value of %u bytes for tag %u, expected 1, 2 or 4", length, tag));
        properties_[{page, tag}].assign(p.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                                        p.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
        tags.push_back(tag);
        log(textf("set prop page %u tag %u: %u bytes", page, tag, length));
        pos += 2 + length;
    }
    if (tags.empty()) log(textf("set prop page %u without an entry", page));
    // The reply echoes each tag just set, in order, with its stored value.
    out.push_back(propReply(page, tags, ump.sequence));
}

void SimDut::onReboot(const UmpView& ump, int64_t nowMs) {
    noteSequence(ump.sequence, "UMP_REBOOT");
    static constexpr uint8_t kReboot[kRebootPayloadSize] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A wrong payload is only recorded; the reboot happens in any case.
    if (ump.payload.size() != kRebootPayloadSize || std::memcmp(ump.payload.data(), kReboot, kRebootPayloadSize) != 0)
        violation(textf("UMP_REBOOT payload of %zu bytes is not 01 00 and eight 0 bytes", ump.payload.size()));
    log(textf("reboot: silent for %lld ms, then a new session, no receive test and a new init",
              static_cast<long long>(config_.behaviour.rebootSilenceMs)));
    restart(nowMs);
}

void SimDut::onUpgrade(const UmpView& ump, int64_t nowMs) {
    // The header sequence must be 0; the upgrade's own sequence sits in the payload at byte 17.
    if (ump.sequence != 0) violation(textf("UMP_UPGRADE header sequence %u, expected 0", ump.sequence));
    std::span<const uint8_t> p = ump.payload;
    if (p.size() != kUpgradePayloadSize) {
        violation(textf("UMP_UPGRADE payload of %zu bytes, expected %zu", p.size(), kUpgradePayloadSize));
        // A longer payload is still read from its first 181 bytes; a shorter one cannot hold every
        // field and is dropped.
        if (p.size() < kUpgradePayloadSize) return;
    }
    static constexpr char kRequester[16] = "RadAdodev";
    if (std::memcmp(p.data(), kRequester, sizeof kRequester) != 0)
        violation("UMP_UPGRADE requester is not \"RadAdodev\" zero-filled to 16 bytes");
    SimDutUpgrade upgrade;
    upgrade.type = p[16];
    if (upgrade.type < 1 || upgrade.type > 3) violation(textf("UMP_UPGRADE type %u, expected 1, 2 or 3", upgrade.type));
    upgrade.sequence = readLe32(p.data() + 17);
    noteSequence(upgrade.sequence, "UMP_UPGRADE");
    upgrade.md5 = fieldText(p.subspan(21, 32));
    if (!isTerminated(p.subspan(53, 128))) violation("UMP_UPGRADE URL is not NUL-terminated");
    upgrade.url = fieldText(p.subspan(53, 128));
    // A second upgrade is refused while one is pending, and upgrade_ keeps the earlier one.
    if (isPending(PendingKind::kUpgrade)) {
        log(textf("upgrade type %u refused: another upgrade still running", upgrade.type));
        return;
    }
    log(textf("upgrade type %u accepted: %s", upgrade.type, upgrade.url.c_str()));
    // A type outside 1 to 3 is stored in upgrade_ but not started.
    if (upgrade.type >= 1 && upgrade.type <= 3) startUpgrade(upgrade, p.first(16), nowMs);
    upgrade_ = std::move(upgrade);
}

void SimDut::onRegister(std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() != kRegistrationSize) {
        violation(textf("TSP_FACREG record of %zu bytes, expected %zu", p.size(), kRegistrationSize));
        if (p.size() < kRegistrationSize) return;
    }
    if (p[113] != 0 || p[130] != 0 || p[131] != 0) violation("TSP_FACREG record bytes 113, 130 and 131 are not all 0");
    std::string boardSn = fieldText(p.subspan(49, 32));
    std::string model = fieldText(p.subspan(81, 32));
    const SimDutBehaviour& b = config_.behaviour;
    Frame reply{0};
    std::string text = b.registrationOkText;
    std::span<const uint8_t> key = p.subspan(114, 16);
    // Refusals are tried in order: a configured refusal, then an empty board serial, then a key
    // that differs from the configured one; with no key configured, any key passes.
    if (b.refuseRegistration) {
        reply[0] = b.registrationFailCode;
        text = b.registrationFailText;
    } else if (boardSn.empty()) {
        reply[0] = kRegistrationRefused;
        text = "register fail: empty board sn";
    } else if (b.registrationKey && !std::equal(key.begin(), key.end(), b.registrationKey->begin())) {
        reply[0] = kRegistrationRefused;
        text = "register fail: bad key";
    }
    // Only a success stores the board serial as property page 1 tag 5 and keeps the first 132
    // bytes of the record.
    if (reply[0] == 0) {
        properties_[{1, 5}].assign(boardSn.begin(), boardSn.end());
        registration_ = Frame(p.begin(), p.begin() + kRegistrationSize);
        log(textf("registered board %s model %s", boardSn.c_str(), model.c_str()));
    } else {
        log(textf("registration of board \"%s\" refused: %u \"%s\"", boardSn.c_str(), reply[0], text.c_str()));
    }
    // The reply is the result code byte, then the text and a closing NUL.
    reply.insert(reply.end(), text.begin(), text.end());
    reply.push_back(0);
    out.push_back(clearFrame(TSP_FACREG_REPLY, reply));
}

void SimDut::onTestOper(std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() < 4) {
        violation(textf("TSP_TEST_OPER payload of %zu bytes has no sequence", p.size()));
        return;
    }
    uint32_t sequence = readLe32(p.data());
    noteSequence(sequence, "TSP_TEST_OPER");
    std::span<const uint8_t> text = p.subspan(4);
    // Without a closing CR LF the whole text is kept as the line and only a violation is recorded.
    if (text.size() >= 2 && text[text.size() - 2] == '\r' && text[text.size() - 1] == '\n')
        text = text.first(text.size() - 2);
    else
        violation("test operation does not end in CR LF");
    if (isTerminated(text)) violation("test operation holds a NUL byte");
    std::string line = fieldText(text);
    const SimDutBehaviour& b = config_.behaviour;
    std::string word = firstWord(line);
    // Matching is by the line's first word, so one silent word mutes every line that starts with
    // it.
    if (b.silentTestWords.contains(word)) {
        log(textf("test oper %u \"%s\" not answered (test_silent)", sequence, line.c_str()));
        return;
    }
    // Answer priority: a scripted reply for the first word, then the one configured reply for
    // every line, then radioAnswer's modelled answer, else plain "OK".
    std::string answer = "OK";
    if (auto scripted = b.testOperReplies.find(word); scripted != b.testOperReplies.end())
        answer = scripted->second;
    else if (b.testOperReply)
        answer = *b.testOperReply;
    else if (std::optional<std::string> modelled = radioAnswer(line))
        answer = std::move(*modelled);
    log(textf("test oper %u \"%s\" -> \"%s\"", sequence, line.c_str(), answer.c_str()));
    Frame reply;
    // The reply is the 4-byte little-endian sequence followed by the answer bytes, with no closing
    // NUL.
    appendLe32(reply, sequence);
    reply.insert(reply.end(), answer.begin(), answer.end());
    out.push_back(clearFrame(TSP_TEST_OPER_REPLY, reply));
}

void SimDut::onFabOper(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out) {
    if (p.size() < 6) {
        violation(textf("TSP_FAB_OPER payload of %zu bytes has no sequence and length", p.size()));
        return;
    }
    uint32_t sequence = readLe32(p.data());
    noteSequence(sequence, "TSP_FAB_OPER");
    std::size_t length = readLe16(p.data() + 4);
    // A length that disagrees with the bytes present is recorded, and the text is cut to what is
    // actually there.
    if (6 + length != p.size())
        violation(textf("TSP_FAB_OPER length %zu, but %zu text bytes follow", length, p.size() - 6));
    std::span<const uint8_t> text = p.subspan(6, std::min(length, p.size() - 6));
    std::string line = fieldText(text);
    // The last byte must be a NUL and the line must take every byte before it; the size test fails
    // when the text stops at an earlier NUL.
    if (text.empty() || text.back() != 0 || line.size() + 1 != text.size())
        violation("fab operation text does not end in its only NUL");
    const SimDutBehaviour& b = config_.behaviour;
    std::string word = firstWord(line);
    if (b.silentFabWords.contains(word)) {
        log(textf("fab oper %u \"%s\" not answered (fab_silent)", sequence, line.c_str()));
        return;
    }
    std::vector<Frame> reports;
    std::string answer;
    if (auto scripted = b.fabOperReplies.find(word); scripted != b.fabOperReplies.end())
        answer = scripted->second;
    else if (b.fabOperReply)
        answer = *b.fabOperReply;
    else
        answer = fabOperation(line, nowMs, reports);
    log(textf("fab oper %u \"%s\" -> \"%s\"", sequence, line.c_str(), answer.c_str()));
    out.push_back(textReplyFrame(TSP_FAB_OPER_REPLY, sequence, answer));
    out.insert(out.end(), std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end()));
}

void SimDut::onFacSipTest(std::span<const uint8_t> p, int64_t nowMs, std::vector<Frame>& out) {
    if (p.size() < 7) {
        violation(textf("TSP_FAC_SIP_TEST payload of %zu bytes has no sequence, sub-type and length", p.size()));
        return;
    }
    uint32_t sequence = readLe32(p.data());
    noteSequence(sequence, "TSP_FAC_SIP_TEST");
    uint8_t subType = p[4];
    std::size_t length = readLe16(p.data() + 5);
    bool wellFormed = true;
    // Layout: 4-byte little-endian sequence, sub-type byte, 2-byte little-endian data length, then
    // the data.
    if (7 + length != p.size()) {
        violation(textf("TSP_FAC_SIP_TEST data length %zu, but %zu bytes follow", length, p.size() - 7));
        wellFormed = false;
    }
    std::span<const uint8_t> data = p.subspan(7, std::min(length, p.size() - 7));
    const SipType* known = findSipType(subType);
    std::optional<std::size_t> expect = known != nullptr ? known->dataSize : std::nullopt;
    // A comparison with a disengaged optional is false, so sub-types without a fixed size and
    // unknown sub-types skip both checks; the OTA layout is only checked once the size is right.
    if (expect && data.size() != *expect) {
        violation(textf("FAC SIP sub-type %u carries %zu data bytes, expected %zu", subType, data.size(), *expect));
        wellFormed = false;
    } else if (expect == kOtaRecordSize &&
               (!allZero(data.first(4)) || !isTerminated(data.subspan(4, 128)) ||
                !isTerminated(data.subspan(132, 33)) || !isTerminated(data.subspan(165, 64)))) {
        violation(textf("FAC SIP sub-type %u OTA record is not zero-led with NUL-terminated texts", subType));
        wellFormed = false;
    }
    const SimDutBehaviour& b = config_.behaviour;
    // Silence is decided after the checks, so violations are still recorded for an unanswered
    // request.
    if (b.silentSipTypes.contains(subType)) {
        log(textf("fac sip test %u sub-type %u not answered (sip_silent)", sequence, subType));
        return;
    }
    SipOutcome outcome;
    // Answer priority: a scripted reply for this sub-type, then the one configured reply, then
    // "ERROR: bad data" for a malformed request, then an unknown-type error, else the sub-type's
    // handler.
    if (auto scripted = b.facSipReplies.find(subType); scripted != b.facSipReplies.end())
        outcome.answer = scripted->second;
    else if (b.facSipReply)
        outcome.answer = *b.facSipReply;
    else if (!wellFormed)
        outcome.answer = kBadData;
    else if (known == nullptr)
        outcome.answer = textf("ERROR: unknown type %u", subType);
    else
        outcome = (this->*known->handle)(subType, data);
    // A configured late time replaces any delay the handler chose and marks the answer as a
    // one-off late one.
    if (auto late = b.lateSipMs.find(subType); late != b.lateSipMs.end()) {
        outcome.delayMs = late->second;
        outcome.lateOnce = true;
    }
    std::string later = outcome.delayMs > 0 ? textf(" in %lld ms%s", static_cast<long long>(outcome.delayMs),
                                                    outcome.lateOnce ? " (sip_late)" : "")
                                            : "";
    log(textf("fac sip test %u sub-type %u (%s), %zu bytes%s%s -> \"%s\"%s", sequence, subType,
              known != nullptr ? known->name : "unknown", data.size(),
              outcome.note.empty() ? "" : ": ", outcome.note.c_str(), outcome.answer.c_str(), later.c_str()));
    Frame frame = textReplyFrame(TSP_FAC_SIP_TEST_REPLY, sequence, outcome.answer);
    // A delayed answer is scheduled for nowMs + delayMs, e.g. 1000 + 3000 = 4000; its kind,
    // kOtaAnswer or kLateAnswer, is what sipOta checks to report a busy OTA.
    if (outcome.delayMs > 0) {
        PendingKind kind = outcome.lateOnce ? PendingKind::kLateAnswer : PendingKind::kOtaAnswer;
        schedule({nowMs + outcome.delayMs, kind, std::move(frame), 0, {}, false});
    } else {
        out.push_back(std::move(frame));
    }
    // The restart comes after the reply is queued or scheduled, so the request is answered before
    // the device goes silent.
    if (outcome.restart) restart(nowMs);
}

// The data of each sub-type is checked for its fixed size before it gets
// here; sub-types of any size check their own.
const SimDut::SipType* SimDut::findSipType(uint8_t subType) {
    // A missing size (nullopt) marks sub-types whose handlers accept more than one data size; the
    // table is static, so the returned pointer stays valid.
    static constexpr SipType kSipTypes[] = {
        {1, "OTA to RAM", kOtaRecordSize, &SimDut::sipOta},
        {2, "IO test", 1, &SimDut::sipIoTest},
        {3, "RF switch", 4, &SimDut::sipSwitch},
        {4, "OTA to ROM", kOtaRecordSize, &SimDut::sipOta},
        {5, "device serial", 32, &SimDut::sipSerial},
        {6, "read", 4, &SimDut::sipRead},
        {7, "clean flash", 0, &SimDut::sipCleanFlash},
        {8, "product serial", 32, &SimDut::sipSerial},
        {9, "firmware version", 0, &SimDut::sipVersion},
        {10, "node id", std::nullopt, &SimDut::sipNodeId},
        {11, "secret key", std::nullopt, &SimDut::sipSecretKey},
        {12, "BR frequencies", std::nullopt, &SimDut::sipBrFrequencies},
        {13, "framework", std::nullopt, &SimDut::sipFrameworkText},
        {14, "frequency adaptive", std::nullopt, &SimDut::sipFrequencyAdaptive},
        {15, "power adaptive", std::nullopt, &SimDut::sipAdaptive},
        {16, "rate adaptive", std::nullopt, &SimDut::sipAdaptive},
        {17, "log baud", 4, &SimDut::sipLogBaud},
        {18, "common parameters", std::nullopt, &SimDut::sipCommon},
        {19, "firmware id", std::nullopt, &SimDut::sipFrameworkText},
        {20, "MCU reboot", 0, &SimDut::sipMcuReboot},
        {21, "CS frame", 4, &SimDut::sipFrame},
        {22, "DL frame", 4, &SimDut::sipFrame},
        {23, "UL frame", 4, &SimDut::sipFrame},
        {24, "common parameters extended", 4, &SimDut::sipCommon},
        {25, "frequency adaptive extended", 5, &SimDut::sipFrequencyAdaptive},
        {26, "power adaptive extended", 2, &SimDut::sipAdaptive},
        {27, "rate adaptive extended", 2, &SimDut::sipAdaptive},
    };
    for (const SipType& type : kSipTypes) {
        if (type.type == subType) return &type;
    }
    return nullptr;
}

SimDut::SipOutcome SimDut::sipOta(uint8_t subType, std::span<const uint8_t> data) {
    // The three texts are read at offsets 4, 132 and 165, matching the layout checked in
    // onFacSipTest.
    SimDutOta ota{subType, fieldText(data.subspan(4, 128)), fieldText(data.subspan(132, 33)),
                  fieldText(data.subspan(165, 64))};
    if (ota.url.empty()) return {"ERROR: empty url", {}, 0, false};
    // Only one OTA answer may be pending at a time; a second request is refused while it waits.
    if (isPending(PendingKind::kOtaAnswer)) return {"ERROR: ota busy", "an OTA download is still running", 0, false};
    SipOutcome r{"OK", {}, 0, false};
    r.note = textf("%s OTA of version \"%s\" from %s", subType == 1 ? "RAM" : "ROM", ota.version.c_str(),
                   ota.url.c_str());
    // The OK is sent after otaAnswerMs; a value of 0 or less sends it at once.
    r.delayMs = config_.behaviour.otaAnswerMs;
    ota_ = std::move(ota);
    return r;
}

SimDut::SipOutcome SimDut::sipIoTest(uint8_t, std::span<const uint8_t> data) {
    // data[0] is safe because the table fixes this sub-type's data at one byte.
    return {"OK", textf("IO test, start %u", data[0]), 0, false};
}

SimDut::SipOutcome SimDut::sipSwitch(uint8_t, std::span<const uint8_t> data) {
    // Each of the four bytes must be 0, 1 or 3; any other value refuses the whole setting and
    // nothing is stored.
    if (!std::all_of(data.begin(), data.end(), [](uint8_t v) { return v == 0 || v == 1 || v == 3; }))
        return {"ERROR: bad switch", {}, 0, false};
    std::copy(data.begin(), data.end(), factory_.rfSwitch.begin());
    // The value 3 is shown as "default", so {0, 1, 3, 1} gives "RF switch trx 0 path 1 band
    // default bypass 1".
    auto setting = [](uint8_t v) { return v == 3 ? std::string("default") : std::to_string(v); };
    return {"OK",
            "RF switch trx " + setting(data[0]) + " path " + setting(data[1]) + " band " + setting(data[2]) +
                " bypass " + setting(data[3]),
            0, false};
}

SimDut::SipOutcome SimDut::sipSerial(uint8_t subType, std::span<const uint8_t> data) {
    std::string sn = fieldText(data);
    if (sn.empty()) return {"ERROR: empty sn", {}, 0, false};
    // The device serial becomes property page 1 tag 1, the text used by apInfoFrame, read command
    // 9 and the reset check; the product serial goes only to the factory data.
    if (subType == 5)
        properties_[{1, 1}].assign(sn.begin(), sn.end());
    else
        factory_.productSn = sn;
    return {"OK", (subType == 5 ? "device serial " : "product serial ") + sn, 0, false};
}

// The four data bytes are a little-endian read command number, answered by facSipRead.
SimDut::SipOutcome SimDut::sipRead(uint8_t, std::span<const uint8_t> data) { return facSipRead(readLe32(data.data())); }

SimDut::SipOutcome SimDut::sipCleanFlash(uint8_t, std::span<const uint8_t>) {
    return {"OK", "clean flash", 0, false};
}

SimDut::SipOutcome SimDut::sipVersion(uint8_t, std::span<const uint8_t>) {
    return {okWith(config_.identity.mcuVersion), {}, 0, false};
}

SimDut::SipOutcome SimDut::sipNodeId(uint8_t, std::span<const uint8_t> data) {
    // With data, 2 bytes are read as a 16-bit and 4 bytes as a 32-bit little-endian node id.
    if (data.empty()) {  // the engine's "register": the device commits its own
        return {"OK", textf("node id %u registered", config_.identity.nodeId), 0, false};
    }
    // Any other size yields ~0u, which the range check below turns into bad data, as it does a
    // 4-byte value such as 65536.
    uint32_t node = data.size() == 2 ? readLe16(data.data()) : data.size() == 4 ? readLe32(data.data()) : ~0u;
    if (node > 0xFFFF) return {kBadData, {}, 0, false};
    config_.identity.nodeId = static_cast<uint16_t>(node);
    return {"OK", textf("node id %u", node), 0, false};
}

SimDut::SipOutcome SimDut::sipSecretKey(uint8_t, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    // Empty data makes up a key only when none is stored, so repeating the request keeps the same
    // key.
    if (data.empty()) {
        if (!f.secretKey) {
            f.secretKey.emplace();
            for (std::size_t i = 0; i < f.secretKey->size(); ++i)
                (*f.secretKey)[i] = static_cast<uint8_t>(config_.ip >> (8 * (i % 4))) ^ static_cast<uint8_t>(i * 37);
        }
        return {"OK", "secret key registered " + maskedKey(*f.secretKey), 0, false};
    }
    // A key must be exactly 16 bytes; a wrong size keeps the stored key.
    if (data.size() != 16) return {kBadData, {}, 0, false};
    f.secretKey.emplace();
    std::copy(data.begin(), data.end(), f.secretKey->begin());
    return {"OK", "secret key " + maskedKey(*f.secretKey), 0, false};
}

SimDut::SipOutcome SimDut::sipBrFrequencies(uint8_t, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    if (data.empty()) {
        // Empty data installs 5180 and 5200 only when no list is stored.
        if (f.brFrequencies.empty()) f.brFrequencies = {5180, 5200};
        return {"OK", "BR frequencies registered " + frequencyList(f.brFrequencies), 0, false};
    }
    // The data must be whole 2-byte entries and at most 64 bytes; bytes 3C 14 read as 0x143C =
    // 5180.
    if (data.size() % 2 != 0 || data.size() > 2 * kBrFrequencyMax) return {kBadData, {}, 0, false};
    std::vector<uint16_t> list;
    for (std::size_t i = 0; i < data.size(); i += 2) list.push_back(readLe16(data.data() + i));
    // A zero frequency rejects the whole list and the stored one stays.
    if (std::find(list.begin(), list.end(), 0) != list.end()) return {kBadData, {}, 0, false};
    f.brFrequencies = std::move(list);
    return {"OK", "BR frequencies " + frequencyList(f.brFrequencies), 0, false};
}

// 13, the framework, and 19, the firmware id: a text, or none to commit the
// device's own.
SimDut::SipOutcome SimDut::sipFrameworkText(uint8_t subType, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    const bool framework = subType == 13;
    if (data.empty()) {
        // Committing without data sets the firmware id to "32"; the framework text is only
        // reported, not changed.
        if (!framework) f.firmwareId = "32";
        return {"OK", framework ? "framework registered " + f.mcConfig : "firmware id 32 registered", 0, false};
    }
    std::string text = fieldText(data);
    if (text.empty()) return {framework ? "ERROR: empty framework" : "ERROR: empty firmware id", {}, 0, false};
    (framework ? f.mcConfig : f.firmwareId) = text;
    return {"OK", (framework ? "framework " : "firmware id ") + text, 0, false};
}

SimDut::SipOutcome SimDut::sipFrequencyAdaptive(uint8_t subType, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    // Sub-type 14 with no data only turns the feature on and keeps both thresholds; sub-type 25
    // never gets here empty because the table fixes it at 5 bytes.
    if (subType == 14 && data.empty()) {
        f.frequencyAdaptive.enable = 1;
        return {"OK", "frequency adaptive registered", 0, false};
    }
    if (data.size() != 1 && data.size() != 5) return {kBadData, {}, 0, false};
    f.frequencyAdaptive.enable = data[0];
    // One byte sets only the enable flag; five bytes also set both little-endian thresholds.
    if (data.size() == 5) {
        f.frequencyAdaptive.perThreshold = readLe16(data.data() + 1);
        f.frequencyAdaptive.cpecThreshold = readLe16(data.data() + 3);
    }
    // The setting is read back through command 5 and its leading "OK " is cut off, e.g. "OK 1 10
    // 20" becomes "1 10 20".
    return {"OK", "frequency adaptive " + facSipRead(5).answer.substr(3), 0, false};
}

// 15 and 26 the power, 16 and 27 the rate adaptive parameters.
SimDut::SipOutcome SimDut::sipAdaptive(uint8_t subType, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    bool power = subType == 15 || subType == 26;
    SimDutFactoryData::Adaptive& a = power ? f.powerAdaptive : f.rateAdaptive;
    // Only 15 and 16 accept empty data, which turns the feature on; 26 and 27 are fixed at 2 bytes
    // by the table.
    if ((subType == 15 || subType == 16) && data.empty()) {
        a.enable = 1;
        return {"OK", textf("%s adaptive registered", power ? "power" : "rate"), 0, false};
    }
    if (data.size() != 1 && data.size() != 2) return {kBadData, {}, 0, false};
    a.enable = data[0];
    // A single byte sets only the enable flag and keeps the stored parameter.
    if (data.size() == 2) a.parameter = data[1];
    return {"OK", textf("%s adaptive %u %u", power ? "power" : "rate", a.enable, a.parameter), 0, false};
}

SimDut::SipOutcome SimDut::sipLogBaud(uint8_t, std::span<const uint8_t> data) {
    uint32_t baud = readLe32(data.data());
    // A zero baud rate is refused and the stored one stays.
    if (baud == 0) return {"ERROR: bad baud", {}, 0, false};
    factory_.logBaud = baud;
    return {"OK", textf("log baud %u", baud), 0, false};
}

SimDut::SipOutcome SimDut::sipCommon(uint8_t, std::span<const uint8_t> data) {
    SimDutFactoryData& f = factory_;
    if (data.size() != 1 && data.size() != 4) return {kBadData, {}, 0, false};
    // The role byte must be 0 or 1; sub-type 18 may send it alone, 24 always sends 4 bytes.
    if (data[0] > 1) return {"ERROR: bad role", {}, 0, false};
    f.common.role = data[0];
    if (data.size() == 4) {
        f.common.frameId = data[1];
        f.common.useLna = data[2];
        // The last byte is read as signed, so 0xFE gives a power delta of -2.
        f.common.powerDelta = static_cast<int8_t>(data[3]);
    }
    return {"OK", "common " + facSipRead(8).answer.substr(3), 0, false};
}

SimDut::SipOutcome SimDut::sipMcuReboot(uint8_t, std::span<const uint8_t>) {
    SipOutcome r{"OK", {}, 0, false};
    r.note = textf("MCU reboot: silent for %lld ms", static_cast<long long>(config_.behaviour.rebootSilenceMs));
    // onFacSipTest sees restart and restarts the device once this OK is queued.
    r.restart = true;
    return r;
}

// 21, 22, 23: the CS, DL and UL frame, read back as cmd 2, 3, 4.
SimDut::SipOutcome SimDut::sipFrame(uint8_t subType, std::span<const uint8_t> data) {
    // Sub-types 21 to 23 give frame index 0 to 2; the table fixes their data at 4 bytes, so
    // data[0] to data[3] exist.
    const unsigned frame = subType - 21u;
    factory_.frames[frame] = {data[0], data[1], data[2], data[3]};
    static constexpr const char* kFrames[] = {"CS", "DL", "UL"};
    // The answer is the stored setting read back by command 2 + index, without its "OK " prefix.
    return {"OK", textf("%s frame ", kFrames[frame]) + facSipRead(2u + frame).answer.substr(3), 0, false};
}

SimDut::SipOutcome SimDut::facSipRead(uint32_t command) const {
    const SimDutFactoryData& f = factory_;
    // Every known command answers "OK" and its values, which is why the setters cut three
    // characters from the answer; commands 11, 13, 17 to 20 and any others give an error.
    SipOutcome r{{}, textf("read cmd %u", command), 0, false};
    switch (command) {
    case 2:
    case 3:
    case 4: {
        const SimDutFrameSetting& s = f.frames[command - 2];
        r.answer = textf("OK %u %u %u %u", s.bandwidth, s.power, s.mcs, s.startFrequency);
        break;
    }
    case 5:
        r.answer = textf("OK %u %u %u", f.frequencyAdaptive.enable, f.frequencyAdaptive.perThreshold,
                         f.frequencyAdaptive.cpecThreshold);
        break;
    case 6: r.answer = textf("OK %u %u", f.powerAdaptive.enable, f.powerAdaptive.parameter); break;
    case 7: r.answer = textf("OK %u %u", f.rateAdaptive.enable, f.rateAdaptive.parameter); break;
    case 8:
        r.answer = textf("OK %u %u %u %d", f.common.role, f.common.frameId, f.common.useLna, f.common.powerDelta);
        break;
    // Commands 9 and 10 give the text of properties page 1 tag 1 and page 3 tag 25.
    case 9: r.answer = okWith(propertyText(1, 1)); break;
    case 10: r.answer = okWith(propertyText(3, 25)); break;
    case 12: r.answer = textf("OK %u", config_.identity.nodeId); break;
    case 14: r.answer = okWith(f.secretKey ? maskedKey(*f.secretKey) : std::string()); break;
    case 15: r.answer = okWith(frequencyList(f.brFrequencies)); break;
    case 16: r.answer = okWith(f.firmwareId); break;
    case 21: r.answer = okWith(f.mcConfig); break;
    default: r.answer = textf("ERROR: unknown cmd %u", command); break;
    }
    return r;
}

Frame SimDut::apInfoFrame() const {
    const SimDutIdentity& id = config_.identity;
    // A 184-byte zero-filled record, so short texts and missing values read as zero bytes.
    Frame record(184, 0);
    // Layout: serial 0 to 31, model 32 to 47, type 48, MCU version 49 to 80, AP version 81 to 112,
    // network id 113 to 116, node id 117 to 118, key version 119, hardware serial 120 to 151,
    // hardware model 152 to 183.
    putText(record, 0, 32, propertyText(1, 1));
    putText(record, 32, 16, id.deviceModel);
    record[48] = static_cast<uint8_t>(id.deviceType);
    putText(record, 49, 32, id.mcuVersion);
    putText(record, 81, 32, id.apVersion);
    // Network id and node id are written little-endian, as the requests are read.
    writeLe32(record.data() + 113, id.networkId);
    writeLe16(record.data() + 117, id.nodeId);
    record[119] = id.keyVersion;
    putText(record, 120, 32, id.hardwareSn);
    putText(record, 152, 32, id.hardwareModel);
    return clearFrame(TSP_AP_INFO, record);
}
