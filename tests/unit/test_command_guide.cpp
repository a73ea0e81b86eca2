// The English command guide against the dispatcher it describes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ProxyFixture.h"
#include "proxy/CommandGuide.h"

namespace {

std::string_view firstWord(std::string_view words) { return words.substr(0, words.find(' ')); }

class CommandGuideTest : public ProxyFixture {
protected:
    // The final reply to one request, the task it may start interrupted.
    std::string answer(const std::string& words) {
        request("S1 " + words);
        std::vector<std::string> all = replies(20);
        if (server->curRunner != nullptr) interruptCurrentTask(server.get());
        std::erase(all, "S1 ACK");
        return all.empty() ? "<none>" : all.back();
    }

    bool isRefusalOf(std::string_view words, std::string_view reply) {
        for (const UiSubwordRefusal& refusal : uiSubwordRefusals()) {
            if (refusal.words == words && reply.starts_with("S1 ERR " + std::string(refusal.error))) return true;
        }
        return false;
    }
};

}  // namespace

TEST(CommandGuide, EveryDispatchedWordHasAFormAndNoOther) {
    std::set<std::string_view> dispatched(uiCommandWords().begin(), uiCommandWords().end());
    std::set<std::string_view> described;
    for (const UiCommandForm& form : uiCommandForms()) {
        described.insert(firstWord(form.words));
        EXPECT_FALSE(form.action.empty()) << form.words;
        EXPECT_FALSE(form.replies.empty()) << form.words;
    }
    for (std::string_view word : dispatched) EXPECT_TRUE(described.contains(word)) << "no form for " << word;
    for (std::string_view word : described) EXPECT_TRUE(dispatched.contains(word)) << "not dispatched: " << word;
}

// A refusal names its words only if they select forms, and the engine really
// answers it to an unknown or a missing sub-word.
TEST_F(CommandGuideTest, RefusalsAreTheEnginesOwn) {
    QuietConsole console;
    addTarget();
    for (const UiSubwordRefusal& refusal : uiSubwordRefusals()) {
        std::string words(refusal.words);
        EXPECT_TRUE(std::ranges::any_of(uiCommandForms(),
                                        [&](const UiCommandForm& form) { return form.words.starts_with(words + ' '); }))
            << words << " has no sub-words";
        const std::string probes[] = {words, words + " zzz", words + " zzz 1 2 3 4 5 6 7 8"};
        EXPECT_TRUE(std::ranges::any_of(probes, [&](const std::string& probe) {
            return answer(probe).starts_with("S1 ERR " + std::string(refusal.error));
        })) << words << ": " << refusal.error;
    }
}

// The sub-words the guide lists are not refused as unknown.
TEST_F(CommandGuideTest, ListedSubwordsAreAccepted) {
    QuietConsole console;
    addTarget();
    // These drive the instruments at once; the analyzer and generator tests
    // cover them.
    const std::set<std::string_view> instrumentWords = {"check generator", "check analyzer", "check acpower",
                                                        "check peak", "check read"};
    for (const UiCommandForm& form : uiCommandForms()) {
        std::string_view words = form.words;
        if (words.find(' ') == words.npos || instrumentWords.contains(words)) continue;
        std::string reply = answer(std::string(words));
        // Refused as unknown by any shorter beginning of its words.
        for (std::size_t end = words.find(' '); end != words.npos; end = words.find(' ', end + 1)) {
            EXPECT_FALSE(isRefusalOf(words.substr(0, end), reply)) << words << ": " << reply;
        }
    }
}
