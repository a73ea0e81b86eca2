/*
 * Supplies a valid fab configuration text and a gtest fixture that gives each test its own scratch
 * directory and a freshly initialized FabConfig. A test builds a variant with with(), which parses
 * kValidConfig, replaces or removes one member and prints it back unformatted. load() then writes
 * that text as fab.cfg in the scratch directory and returns what loadFabConfig reports for it.
 * SetUp clears and recreates the directory before each test, and TearDown removes it.
 */
#pragma once
// A valid configuration text, and a fixture that writes variants of it into a
// scratch directory of its own.

#include <cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/CJsonTool.h"
#include "config/FabConfig.h"

constexpr const char* kValidConfig = R"({
  "logDir": "logs",
  "generatorIP": "127.0.0.20",
  "analyzerIP": "127.0.0.21",
  "rssi": {"initPower": "-60", "refRssi": "-50", "minPower": "-90", "maxPower": "-20"},
  "tssi": {"initGainA": "3", "initGainB": "-1", "rangeA": "0.5,0.7", "rangeB": "0.4,0.6"},
  "sensitivity": {"freq": "5180", "initPower": "-80", "badCount": "10", "goodCount": "3"},
  "flatness": {"freq": "5500", "power": "18", "duty": "50"},
  "aging": {"freq": "5500", "maxGain": "20", "duty": "50"},
  "freqBias": {"freq": "5180", "maxGain": "20", "gainA": "0", "gainB": "1"},
  "phaseNoise": {"freq": "5180", "maxGain": "20", "gainA": "-2", "gainB": "0"},
  "rxPaths": {"5180": "22", "2412": "18"},
  "txPaths": {"5180": "21.5"},
  "minDBCs": {"18": "-45"},
  "maxDBCs": {"18": "-27"}
})";

class FabConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name make the path unique per test and per run, so parallel test
        // processes never share files.
        dir = std::filesystem::temp_directory_path() /
              ("fabcfg-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run that had the same pid and test name.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        initFabConfig(&config);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& text, const std::string& name = "fab.cfg") {
        std::filesystem::path path = dir / name;
        // The stream is a temporary, so it is flushed and closed before the path is returned;
        // binary mode writes the text byte for byte.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The valid configuration with one member (by path "section.member" or
    // "member") replaced by a JSON value, or removed when the value is empty.
    static std::string with(const std::string& where, const std::string& json) {
        CJsonTree root(cJSON_Parse(kValidConfig));
        cJSON* parent = root.get();
        std::string member = where;
        // Only the first dot splits: "rssi.initPower" gives section "rssi" and member "initPower",
        // while a name with no dot is looked up at the top level.
        if (std::size_t dot = where.find('.'); dot != std::string::npos) {
            parent = cJSON_GetObjectItemCaseSensitive(root.get(), where.substr(0, dot).c_str());
            member = where.substr(dot + 1);
        }
        // Deleting before adding means a replaced member ends up last in its object; an empty json
        // only removes it.
        cJSON_DeleteItemFromObjectCaseSensitive(parent, member.c_str());
        if (!json.empty()) cJSON_AddItemToObject(parent, member.c_str(), cJSON_Parse(json.c_str()));
        char* printed = cJSON_PrintUnformatted(root.get());
        std::string text(printed);
        // The printed buffer belongs to cJSON, so it is copied into the string first and then
        // freed.
        cJSON_free(printed);
        return text;
    }

    int load(const std::string& text) { return loadFabConfig(&config, write(text).c_str()); }

    std::filesystem::path dir;
    FabConfig config;
};
