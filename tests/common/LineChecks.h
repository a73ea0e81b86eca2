// What the line tests of the in-process station and their real-time twins
// over UDP share: the files they hand the engine and the readings they take
// from its answers and logs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace line_checks {

using Bytes = std::vector<uint8_t>;

inline constexpr char kRegistrationKey[] = "00112233445566778899aabbccddeeff";

// Puts `key` as the station's registration key into a fab.cfg text (none
// when empty).
inline void addRegistrationKey(std::string& config, const std::string& key) {
    if (!key.empty()) config.insert(config.find('{') + 1, "\n  \"registrationKey\": \"" + key + "\",");
}

inline std::string hexOf(const std::string& text) {
    std::string hex;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// A calibration file of `size` bytes whose header is consistent.
inline Bytes calibrationFile(std::size_t size, const std::string& name = "rssi") {
    Bytes file(size, 0);
    for (std::size_t i = 32; i < size; ++i) file[i] = static_cast<uint8_t>(i * 13 + 5);
    auto body = static_cast<uint16_t>(size - 32);
    file[4] = static_cast<uint8_t>(body);
    file[5] = static_cast<uint8_t>(body >> 8);
    std::copy(name.begin(), name.end(), file.begin() + 8);
    return file;
}

inline std::string writeFile(const std::filesystem::path& dir, const Bytes& bytes, const char* name) {
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

inline Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The eight fields of a TSSI answer: power, maxGain, initGain, code, gainA,
// gainB (whole numbers), then the average low and high adjacent channels.
struct TssiAnswer {
    int power = 0, maxRf = 0, initGain = 0, refCode = 0, aGain = 0, bGain = 0;
    double low = 0, high = 0;
};

inline bool readTssiAnswer(const std::string& reply, const std::string& session, TssiAnswer* out) {
    std::smatch m;
    static const std::regex pattern(
        "(\\S+) OK (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+\\.\\d{6}) (-?\\d+\\.\\d{6}) ");
    if (!std::regex_match(reply, m, pattern) || m[1] != session) return false;
    *out = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
            std::stoi(m[6]), std::stoi(m[7]), std::stod(m[8]), std::stod(m[9])};
    return true;
}

// The carrier powers the run's log reports, in order.
inline std::vector<double> carrierReadings(const std::string& log) {
    std::vector<double> powers;
    static const std::regex pattern("got (?:AC|CH)Power \\((-?[0-9.]+) ");
    for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it)
        powers.push_back(std::stod((*it)[1]));
    return powers;
}

// What every TSSI calibration must hold, from its replies and its session's
// log: the answer's form and the power in band at the end (16 dBm).
inline TssiAnswer checkTssiCalibration(const std::vector<std::string>& replies, const std::string& session,
                                       const std::string& log) {
    TssiAnswer answer;
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_TRUE(!replies.empty() && readTssiAnswer(replies.back(), session, &answer))
        << (replies.empty() ? "" : replies.back());
    std::vector<double> powers = carrierReadings(log);
    EXPECT_FALSE(powers.empty());
    if (!powers.empty()) {
        EXPECT_NEAR(powers.back(), 16.0, 0.5);
    }
    EXPECT_EQ(answer.power, 16);
    return answer;
}

}  // namespace line_checks
