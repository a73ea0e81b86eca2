// The operator guide's command reference names exactly the dispatcher's
// commands: a command added to the engine without its line in the guide, or
// a line left behind for a command that no longer exists, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ProxyHandlers.h"

namespace {

constexpr std::string_view kReferenceHeading = "## Command reference";

struct GuideTable {
    std::vector<std::string> words;
    std::vector<std::string> badRows;  // rows whose first cell is not one word in backticks
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool isSeparatorRow(std::string_view line) { return line.find_first_not_of("|-: ") == std::string_view::npos; }

// The first table below the reference heading: a header row, a separator
// row, then one row per command whose first cell is `word`.
GuideTable readCommandTable(std::istream& guide) {
    GuideTable table;
    std::string line;
    bool inSection = false;
    bool inTable = false;
    int rowsSeen = 0;
    while (std::getline(guide, line)) {
        std::string_view text(line);
        if (!inSection) {
            inSection = text.starts_with(kReferenceHeading);
            continue;
        }
        if (!text.starts_with("|")) {
            if (inTable) break;
            if (text.starts_with("## ")) break;
            continue;
        }
        inTable = true;
        if (++rowsSeen == 1 || isSeparatorRow(text)) continue;
        std::string_view cell = text.substr(1);
        cell = trim(cell.substr(0, cell.find('|')));
        if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`' ||
            cell.substr(1, cell.size() - 2).find_first_of("` ") != std::string_view::npos) {
            table.badRows.emplace_back(text);
            continue;
        }
        table.words.emplace_back(cell.substr(1, cell.size() - 2));
    }
    return table;
}

class OperatorGuideCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream file(RADADO_OPERATOR_GUIDE);
        ASSERT_TRUE(file) << "cannot read " << RADADO_OPERATOR_GUIDE;
        table = readCommandTable(file);
        ASSERT_FALSE(table.words.empty()) << "no command table below \"" << kReferenceHeading << "\" in "
                                          << RADADO_OPERATOR_GUIDE;
        for (std::string_view word : uiCommandWords()) dispatcherWords.emplace(word);
    }

    GuideTable table;
    std::set<std::string> dispatcherWords;
};

TEST_F(OperatorGuideCommands, EveryDispatcherCommandHasItsLine) {
    std::set<std::string> documented(table.words.begin(), table.words.end());
    for (const std::string& word : dispatcherWords) {
        EXPECT_TRUE(documented.count(word)) << "command '" << word << "' is missing from the guide's command reference";
    }
}

TEST_F(OperatorGuideCommands, EveryLineNamesACommandOnce) {
    for (const std::string& row : table.badRows) {
        ADD_FAILURE() << "the first cell of this row is not one command word in backticks: " << row;
    }
    std::set<std::string> seen;
    for (const std::string& word : table.words) {
        EXPECT_TRUE(dispatcherWords.count(word)) << "the guide documents '" << word
                                                 << "', which the dispatcher does not know";
        EXPECT_TRUE(seen.insert(word).second) << "the guide documents '" << word << "' twice";
    }
}

// The reader itself: a row whose word was misspelt or not backticked must
// not slip through as a match.
TEST(OperatorGuideReader, TakesTheFirstCellOfTheReferenceTableOnly) {
    std::istringstream guide(
        "# Guide\n"
        "| word | elsewhere |\n|---|---|\n| `other` | not the reference |\n"
        "## Command reference\n\nText.\n\n"
        "| command | replies |\n|---|---|\n"
        "| `version` | `S1 OK 46.42` |\n"
        "| `?` | the pending line |\n"
        "| measure | no backticks |\n"
        "| `two words` | |\n"
        "\n| `later` | another table |\n");
    GuideTable table = readCommandTable(guide);
    EXPECT_EQ(table.words, (std::vector<std::string>{"version", "?"}));
    EXPECT_EQ(table.badRows.size(), 2u);
}

}  // namespace
