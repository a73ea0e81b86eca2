// The factory reset a station asks for by raw Ethernet broadcast: a frame
// that names the device by a check text made from its serial.

#include <algorithm>

#include "SimDut.h"
#include "device/crc.h"
#include "device/tsp_ump.h"

namespace {

// The Ethernet header is destination MAC, source MAC and EtherType, 6 + 6 + 2 bytes; the magic
// follows at 14, the command at 18 and the check text at 20.
constexpr std::size_t kEthernetHeadSize = 14;
constexpr std::size_t kMagicOffset = kEthernetHeadSize;
constexpr std::size_t kCommandOffset = 18;
constexpr std::size_t kCheckOffset = 20;
constexpr uint32_t kResetMagic = 0x5E782C87;
constexpr uint16_t kResetCommand = 2;
constexpr uint32_t kCheckMask = 0x3c5e91b7;
// Only the serial's last five characters start the check text.
constexpr std::size_t kCheckTailSize = 5;

std::string macText(std::span<const uint8_t> mac) {
    return textf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace

std::string SimDut::resetCheckText(const std::string& serial) {
    // A serial of five characters or fewer is used whole; for "AB12345678" the text starts with
    // "45678".
    std::string tail = serial.size() <= kCheckTailSize ? serial : serial.substr(serial.size() - kCheckTailSize);
    uint32_t crc = ap_crc16(reinterpret_cast<const uint8_t*>(serial.data()), serial.size());
    // The CRC, XORed with the mask, is appended as eight lowercase hex digits.
    return tail + textf("%08x", crc ^ kCheckMask);
}

bool SimDut::onResetFrame(std::span<const uint8_t> frame, int64_t nowMs) {
    // The minimum is 21 bytes: header, magic, command and at least one check text byte.
    if (frame.size() < kCheckOffset + 1) {
        log(textf("reset frame of %zu bytes: too short, ignored", frame.size()));
        return false;
    }
    const std::string from = "reset frame from " + macText(frame.subspan(6, 6));
    // A frame that arrives while the device is rebooting is dropped, not saved for later.
    if (rebooting(nowMs)) {
        log(from + ": rebooting, dropped");
        return false;
    }
    // The EtherType is read big-endian, as Ethernet sends it, while magic and command are
    // little-endian.
    const uint16_t etherType = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    const uint32_t magic = readLe32(frame.data() + kMagicOffset);
    const uint16_t command = readLe16(frame.data() + kCommandOffset);
    std::span<const uint8_t> text = frame.subspan(kCheckOffset);
    if (etherType != kResetEtherType || magic != kResetMagic) {
        log(from + textf(": EtherType 0x%04x, magic 0x%08x, ignored", etherType, magic));
        return false;
    }
    if (command != kResetCommand) {
        log(from + textf(": command %u, ignored", command));
        return false;
    }
    if (!isTerminated(text)) {
        log(from + ": check text without its NUL, ignored");
        return false;
    }
    const std::string check = fieldText(text), serial = propertyText(1, 1);
    // The check is made from the current device serial, so a frame aimed at another serial is
    // ignored.
    if (check != resetCheckText(serial)) {
        log(from + ": check text \"" + check + "\" is not this device's (serial \"" + serial + "\"), ignored");
        return false;
    }
    log(from + ": check text \"" + check + "\" matches serial \"" + serial + "\": factory reset");
    factoryReset(nowMs);
    return true;
}

void SimDut::factoryReset(int64_t nowMs) {
    // The board serial belongs to the registered board, not to what was written since.
    auto board = properties_[{1, 5}];
    config_.identity = factoryIdentity_;
    config_.identity.deviceSn.clear();
    initProperties();
    properties_[{1, 5}] = std::move(board);
    factory_ = SimDutFactoryData{};
    // mcConfig is taken from the identity only after the factory identity is restored above.
    factory_.mcConfig = config_.identity.mcConfig;
    wipeFiles();
    log(textf("factory reset: device serial emptied, parameters and files wiped, silent for %lld ms",
              static_cast<long long>(config_.behaviour.rebootSilenceMs)));
    restart(nowMs);
}
