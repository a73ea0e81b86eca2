// The device's answers to property, control, registration, text and file
// requests, and its identity record.

#include <algorithm>
#include <cstring>

#include "SimDut.h"
#include "device/crc.h"
#include "device/st_encrypt.h"
#include "device/tsp_ump.h"

namespace {

constexpr std::size_t kRebootPayloadSize = 10;
constexpr std::size_t kUpgradePayloadSize = 181;
constexpr std::size_t kRegistrationSize = 132;
constexpr std::size_t kLoadFileSize = 32;
constexpr std::size_t kReadFile3Size = 10;
constexpr std::size_t kFile3HeadSize = 10;
constexpr std::size_t kReadFile3Max = 1014;
constexpr std::size_t kWriteFile3Max = 2038;
constexpr std::size_t kOtaRecordSize = 229;

// The fixed data size of a FAC SIP sub-type; nullopt where any size goes.
std::optional<std::size_t> facSipDataSize(uint8_t subType) {
    switch (subType) {
    case 1:
    case 4: return kOtaRecordSize;
    case 2: return 1;
    case 3:
    case 6:
    case 17:
    case 21:
    case 22:
    case 23:
    case 24: return 4;
    case 5:
    case 8: return 32;
    case 7:
    case 9:
    case 20: return 0;
    case 25: return 5;
    case 26:
    case 27: return 2;
    default: return std::nullopt;
    }
}

std::string firstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

const std::string& pickReply(const std::map<std::string, std::string, std::less<>>& table, const std::string& fallback,
                             const std::string& line) {
    auto it = table.find(firstWord(line));
    return it == table.end() ? fallback : it->second;
}

}  // namespace

Frame SimDut::propReply(uint8_t page, const std::vector<uint8_t>& tags, uint32_t sequence) const {
    Frame payload{page};
    for (uint8_t tag : tags) {
        auto it = properties_.find({page, tag});
        if (it == properties_.end()) continue;
        std::size_t n = std::min<std::size_t>(it->second.size(), 255);
        payload.push_back(tag);
        payload.push_back(static_cast<uint8_t>(n));
        payload.insert(payload.end(), it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return umpDataFrame(*keys_, token_.value_or(0), UMP_PROP_REPLY, sequence, payload);
}

void SimDut::onGetProp(const UmpView& ump, std::vector<Frame>& out) {
    noteSequence(ump.sequence, "UMP_GET_PROP");
    std::span<const uint8_t> p = ump.payload;
    if (p.size() != 2 && p.size() != 5)
        violation(textf("UMP_GET_PROP payload of %zu bytes, expected 2 or 5", p.size()));
    if (p.size() < 2) return;
    uint8_t page = p[0], tag = p[1];
    if (p.size() == 5) {
        if (!allZero(p.subspan(2, 3))) violation("UMP_GET_PROP polling form does not end in three 0 bytes");
        uint8_t expectPage = (tag == 1 || tag == 5) ? 1 : 3;
        if (page != expectPage)
            violation(
                textf("UMP_GET_PROP polling form asks page %u for tag %u, expected page %u", page, tag, expectPage));
    }
    log(textf("get prop page %u tag %u%s", page, tag, property(page, tag) ? "" : " (unknown)"));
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
        if (p.size() - pos < 2 || p.size() - pos - 2 < p[pos + 1]) {
            violation(textf("UMP_SET_PROP entry at byte %zu runs past the payload", pos));
            break;
        }
        uint8_t tag = p[pos], length = p[pos + 1];
        if (tag == 0) break;
        if (length != 1 && length != 2 && length != 4)
            violation(textf("UMP_SET_PROP value of %u bytes for tag %u, expected 1, 2 or 4", length, tag));
        properties_[{page, tag}].assign(p.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                                        p.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
        tags.push_back(tag);
        log(textf("set prop page %u tag %u: %u bytes", page, tag, length));
        pos += 2 + length;
    }
    if (tags.empty()) log(textf("set prop page %u without an entry", page));
    out.push_back(propReply(page, tags, ump.sequence));
}

void SimDut::onReboot(const UmpView& ump, int64_t nowMs) {
    noteSequence(ump.sequence, "UMP_REBOOT");
    static constexpr uint8_t kReboot[kRebootPayloadSize] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (ump.payload.size() != kRebootPayloadSize || std::memcmp(ump.payload.data(), kReboot, kRebootPayloadSize) != 0)
        violation(textf("UMP_REBOOT payload of %zu bytes is not 01 00 and eight 0 bytes", ump.payload.size()));
    int64_t silence = config_.behaviour.rebootSilenceMs;
    log(textf("reboot: silent for %lld ms, then a new session, no receive test and a new init",
              static_cast<long long>(silence)));
    forgetSession();
    restartRadio();
    silentUntilMs_ = nowMs + silence;
}

void SimDut::onUpgrade(const UmpView& ump) {
    if (ump.sequence != 0) violation(textf("UMP_UPGRADE header sequence %u, expected 0", ump.sequence));
    std::span<const uint8_t> p = ump.payload;
    if (p.size() != kUpgradePayloadSize) {
        violation(textf("UMP_UPGRADE payload of %zu bytes, expected %zu", p.size(), kUpgradePayloadSize));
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
    log(textf("upgrade type %u accepted: %s", upgrade.type, upgrade.url.c_str()));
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
    const std::string* text = &b.registrationOkText;
    if (b.refuseRegistration) {
        reply[0] = b.registrationFailCode;
        text = &b.registrationFailText;
        log(textf("registration of board %s refused", boardSn.c_str()));
    } else {
        properties_[{1, 5}].assign(boardSn.begin(), boardSn.end());
        registration_ = Frame(p.begin(), p.begin() + kRegistrationSize);
        log(textf("registered board %s model %s", boardSn.c_str(), model.c_str()));
    }
    reply.insert(reply.end(), text->begin(), text->end());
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
    if (text.size() >= 2 && text[text.size() - 2] == '\r' && text[text.size() - 1] == '\n')
        text = text.first(text.size() - 2);
    else
        violation("test operation does not end in CR LF");
    if (isTerminated(text)) violation("test operation holds a NUL byte");
    std::string line = fieldText(text);
    const SimDutBehaviour& b = config_.behaviour;
    std::string word = firstWord(line);
    if (b.silentTestWords.contains(word)) {
        log(textf("test oper %u \"%s\" not answered (test_silent)", sequence, line.c_str()));
        return;
    }
    std::string answer = "OK";
    if (auto scripted = b.testOperReplies.find(word); scripted != b.testOperReplies.end())
        answer = scripted->second;
    else if (b.testOperReply)
        answer = *b.testOperReply;
    else if (std::optional<std::string> modelled = radioAnswer(line))
        answer = std::move(*modelled);
    log(textf("test oper %u \"%s\" -> \"%s\"", sequence, line.c_str(), answer.c_str()));
    Frame reply;
    appendLe32(reply, sequence);
    reply.insert(reply.end(), answer.begin(), answer.end());
    out.push_back(clearFrame(TSP_TEST_OPER_REPLY, reply));
}

void SimDut::onFabOper(std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() < 6) {
        violation(textf("TSP_FAB_OPER payload of %zu bytes has no sequence and length", p.size()));
        return;
    }
    uint32_t sequence = readLe32(p.data());
    noteSequence(sequence, "TSP_FAB_OPER");
    std::size_t length = readLe16(p.data() + 4);
    if (6 + length != p.size())
        violation(textf("TSP_FAB_OPER length %zu, but %zu text bytes follow", length, p.size() - 6));
    std::span<const uint8_t> text = p.subspan(6, std::min(length, p.size() - 6));
    std::string line = fieldText(text);
    if (text.empty() || text.back() != 0 || line.size() + 1 != text.size())
        violation("fab operation text does not end in its only NUL");
    const SimDutBehaviour& b = config_.behaviour;
    const std::string& answer = pickReply(b.fabOperReplies, b.fabOperReply, line);
    log(textf("fab oper %u \"%s\" -> \"%s\"", sequence, line.c_str(), answer.c_str()));
    Frame reply;
    appendLe32(reply, sequence);
    appendLe16(reply, static_cast<uint16_t>(std::min<std::size_t>(answer.size(), 0xFFFF)));
    reply.insert(reply.end(), answer.begin(), answer.end());
    out.push_back(clearFrame(TSP_FAB_OPER_REPLY, reply));
}

void SimDut::onFacSipTest(std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() < 7) {
        violation(textf("TSP_FAC_SIP_TEST payload of %zu bytes has no sequence, sub-type and length", p.size()));
        return;
    }
    uint32_t sequence = readLe32(p.data());
    noteSequence(sequence, "TSP_FAC_SIP_TEST");
    uint8_t subType = p[4];
    std::size_t length = readLe16(p.data() + 5);
    if (7 + length != p.size())
        violation(textf("TSP_FAC_SIP_TEST data length %zu, but %zu bytes follow", length, p.size() - 7));
    std::span<const uint8_t> data = p.subspan(7, std::min(length, p.size() - 7));
    std::optional<std::size_t> expect = facSipDataSize(subType);
    if (expect && data.size() != *expect)
        violation(textf("FAC SIP sub-type %u carries %zu data bytes, expected %zu", subType, data.size(), *expect));
    if (expect == kOtaRecordSize && data.size() == kOtaRecordSize &&
        (!allZero(data.first(4)) || !isTerminated(data.subspan(4, 128)) || !isTerminated(data.subspan(132, 33)) ||
         !isTerminated(data.subspan(165, 64))))
        violation(textf("FAC SIP sub-type %u OTA record is not zero-led with NUL-terminated texts", subType));
    const std::string& answer = config_.behaviour.facSipReply;
    log(textf("fac sip test %u sub-type %u, %zu bytes -> \"%s\"", sequence, subType, data.size(), answer.c_str()));
    Frame reply;
    appendLe32(reply, sequence);
    appendLe16(reply, static_cast<uint16_t>(std::min<std::size_t>(answer.size(), 0xFFFF)));
    reply.insert(reply.end(), answer.begin(), answer.end());
    out.push_back(clearFrame(TSP_FAC_SIP_TEST_REPLY, reply));
}

void SimDut::onFileRequest(uint16_t type, std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (type == TSP_LOAD_FILE) {
        if (p.size() != kLoadFileSize) {
            violation(textf("TSP_LOAD_FILE payload of %zu bytes, expected %zu", p.size(), kLoadFileSize));
            if (p.size() < kLoadFileSize) return;
        }
        if (!allZero(p.first(8)) || p[31] != 0) violation("TSP_LOAD_FILE bytes 0 to 7 and 31 are not all 0");
        log("load file \"" + fieldText(p.subspan(8, 23)) + "\"");
        out.push_back(clearFrame(type, p.first(kLoadFileSize)));
        return;
    }
    const char* name = type == TSP_READ_FILE3 ? "TSP_READ_FILE3" : "TSP_WRITE_FILE3";
    if (p.size() < kFile3HeadSize) {
        violation(textf("%s payload of %zu bytes, expected at least %zu", name, p.size(), kFile3HeadSize));
        return;
    }
    std::size_t offset = readLe16(p.data() + 2), length = readLe16(p.data() + 4);
    if (p[1] != 0) violation(textf("%s byte 1 is %u, expected 0", name, p[1]));
    if (type == TSP_READ_FILE3) {
        if (p.size() != kReadFile3Size) violation(textf("TSP_READ_FILE3 payload of %zu bytes, expected 10", p.size()));
        if (!allZero(p.subspan(6, 4))) violation("TSP_READ_FILE3 bytes 6 to 9 are not all 0");
        if (length > kReadFile3Max) violation(textf("TSP_READ_FILE3 length %zu above %zu", length, kReadFile3Max));
    } else {
        std::size_t total = readLe16(p.data() + 8);
        std::span<const uint8_t> chunk = p.subspan(kFile3HeadSize);
        if (length != chunk.size())
            violation(textf("TSP_WRITE_FILE3 chunk length %zu, but %zu bytes follow", length, chunk.size()));
        if (chunk.size() > kWriteFile3Max)
            violation(textf("TSP_WRITE_FILE3 chunk of %zu bytes above %zu", chunk.size(), kWriteFile3Max));
        if (offset + chunk.size() > total)
            violation(textf("TSP_WRITE_FILE3 chunk %zu+%zu runs past the total %zu", offset, chunk.size(), total));
        uint16_t crc = readLe16(p.data() + 6), expect = calc_crc16_loop(0xFFFF, chunk.data(), chunk.size(), true);
        if (crc != expect) violation(textf("TSP_WRITE_FILE3 chunk CRC 0x%04x, expected 0x%04x", crc, expect));
    }
    log(textf("%s type %u offset %zu length %zu", name, p[0], offset, length));
    out.push_back(clearFrame(type, p.first(kFile3HeadSize)));
}

Frame SimDut::apInfoFrame() const {
    const SimDutIdentity& id = config_.identity;
    Frame record(184, 0);
    putText(record, 0, 32, propertyText(1, 1));
    putText(record, 32, 16, id.deviceModel);
    record[48] = static_cast<uint8_t>(id.deviceType);
    putText(record, 49, 32, id.mcuVersion);
    putText(record, 81, 32, id.apVersion);
    writeLe32(record.data() + 113, id.networkId);
    writeLe16(record.data() + 117, id.nodeId);
    record[119] = id.keyVersion;
    putText(record, 120, 32, id.hardwareSn);
    putText(record, 152, 32, id.hardwareModel);
    return clearFrame(TSP_AP_INFO, record);
}
