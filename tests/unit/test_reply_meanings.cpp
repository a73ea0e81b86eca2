// The table of reply texts: complete against the engine's source, equal to
// docs/replies.md, and what radctl makes of a reply with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ReplyMeanings.h"
#include "unit/ReplyLiteralScan.h"

using namespace radctl;

namespace {

// Root of the source tree, taken from a macro the build must define; the scan reads `src` under it
// and the docs test reads `docs/replies.md` under it.
const std::filesystem::path kSourceDir = RADADO_SOURCE_DIR;

// Texts that are only a part of a reply, with the row of the whole reply.
const std::map<std::string, std::string> kFragments = {
    {"RX频率", "非法{} '{}'"},   {"TX频率", "非法{} '{}'"},   {"TX功率", "非法{} '{}'"}, {"最大增益", "非法{} '{}'"},
    {"初始增益", "非法{} '{}'"}, {"参考code", "非法{} '{}'"}, {"增益A", "非法{} '{}'"},  {"增益B", "非法{} '{}'"},
    {"{\"version\":", "{\"version\":{}}"},
};

// Strips only spaces and newlines, and only at the two ends, so `"done\n"` and `" done"` both
// become `"done"` while tabs and inner spaces stay; an all-blank text becomes empty.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text);
}

// A text of variable parts only, or one that starts with another reply
// text (found on its own), says nothing to look up.
bool carriesWords(std::string_view text) {
    // A text that opens with a placeholder is ruled out before any character is looked at, so `"{}
    // OK {}"` gives false even though it holds a word.
    if (text.substr(0, 2) == "{}") return false;
    // Any byte other than a brace or a space counts as a word, so `"{} {}"` and `""` give false
    // while `"载入 {} 失败"` gives true; each byte of a multibyte UTF-8 character counts.
    return std::any_of(text.begin(), text.end(), [](char c) { return c != '{' && c != '}' && c != ' '; });
}

// Linear search over the whole table on each call, comparing each row's trimmed text for exact
// equality; callers pass a text that is already trimmed, or a row text from kFragments.
bool hasRow(std::string_view text) {
    auto rows = replyMeanings();
    return std::any_of(rows.begin(), rows.end(), [&](const ReplyMeaning& row) { return trimmed(row.text) == text; });
}

// Opened in binary mode so the file is compared byte for byte with no line-ending translation; a
// missing file reads as an empty string and then fails the comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from parsing as a function
    // declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every text the scan finds in `src` is trimmed and skipped if it carries no words. A text listed
// in kFragments must have its whole reply's row, for example `"TX功率"` needs `"非法{} '{}'"`. Any
// other text must have a row of its own, and the failure message gives the file, the line and a
// row to paste.
TEST(ReplyMeanings, EveryReplyTextOfTheEngineHasARow) {
    std::vector<reply_scan::FoundText> found = reply_scan::scanReplyTexts(kSourceDir / "src");
    // Without this floor a scan that found nothing would let the loop below pass with no checks at
    // all.
    ASSERT_GT(found.size(), 150u) << "the scan no longer finds the engine's replies";
    for (const reply_scan::FoundText& item : found) {
        std::string text = trimmed(item.text);
        if (!carriesWords(text)) continue;
        // Fragments are looked up by their trimmed text, so only an exact match in kFragments
        // redirects the check to the whole reply's row.
        auto fragment = kFragments.find(text);
        if (fragment != kFragments.end()) {
            EXPECT_TRUE(hasRow(fragment->second)) << item.file << ":" << item.line << ": \"" << text
                                                  << "\" is a part of \"" << fragment->second << "\", which has no row";
            continue;
        }
        EXPECT_TRUE(hasRow(text)) << item.file << ":" << item.line << ": the reply text \"" << text
                                  << "\" has no row in tools/ReplyMeanings.cpp; add one like\n"
                                  << "    {\"ERR\", \"" << text
                                  << "\", \"<meaning>\", \"<likely cause>\", \"<what to do>\"},";
    }
}

// Two in-memory sources show which texts the scan must follow. It follows names bound to
// constants, designated-initializer fields, returns of helper functions, arguments passed on
// through helpers to `abortRunner` or `format`, and both branches of a conditional. The text given
// to `printf` and the one given to `requestDevice` are not in the expected set, while the unused
// `kLabel` text is.
TEST(ReplyMeanings, TheScanFollowsTextsThroughHelpersNamesAndReturns) {
    reply_scan::Scanner scanner;
    scanner.add("a.cpp", R"(
        constexpr const char* kGone = "设备消失";
        struct Texts { const char* failed; };
        const char* refusal(int loss) { if (loss > 50) return "too much loss"; return nullptr; }
        void finish(Runner* runner, int code, const char* text) { abortRunner(runner, code, text); }
        void done(Runner* runner, const char* text) { runner->reply.format("%s OK %s", runner->session.c_str(), text); }
        void handle(ProxyServer* server, Runner* runner, bool model) {
            finish(runner, -2, "helper text");
            done(runner, "formatted helper text");
            reportUiError(server, kGone);
            FixedText<64> message;
            message.format("载入 %s 失败 %d%%", "x", 3);
            reportUiError(server, message.c_str());
            reportUiError(server, model == "model" ? "one" : "other");
            if (const char* why = refusal(60)) reportUiError(server, why);
            std::printf("控制台 %d\n", 1);
            requestDevice(runner->client, "device command");
        }
    )");
    scanner.add("b.cpp", R"(
        const Texts kTexts = {.failed = "stop failed"};
        void stop(Runner* runner, const Texts& texts) { abortRunner(runner, -2, texts.failed); }
        const char* kLabel = "未用的标签";
    )");
    // A set ignores order and duplicates, and only the text is compared, not the file or the line.
    std::set<std::string> texts;
    for (const reply_scan::FoundText& item : scanner.scan()) texts.insert(item.text);
    // Format strings come back with each `%s` and `%d` as `{}` and `%%` as `%`: `"载入 %s 失败 %d%%"`
    // becomes `"载入 {} 失败 {}%"`.
    const std::set<std::string> expected = {
        "设备消失", "helper text", "formatted helper text", "{}",          "载入 {} 失败 {}%",
        "one",      "other",       "too much loss",         "stop failed", "未用的标签"};
    EXPECT_EQ(texts, expected);
}

// The docs must equal the generated markdown byte for byte, so any difference, down to a trailing
// space, fails; the message names the command that rewrites the file.
TEST(ReplyMeanings, DocsHoldTheTable) {
    std::string docs = readFile(kSourceDir / "docs" / "replies.md");
    EXPECT_TRUE(docs == formatReplyTableMarkdown())
        << "docs/replies.md differs from tools/ReplyMeanings.cpp: run `build/tools/reply-table > docs/replies.md`";
}

// Checks each row on its own: its text occurs once in the table, its verb is one of five, it has a
// meaning and an action, its meaning is pure ASCII, and only an ERR row may be marked as a
// time-out.
TEST(ReplyMeanings, RowsAreWhole) {
    std::set<std::string_view> texts;
    const std::set<std::string_view> verbs = {"OK", "ERR", "WIP", "NAK", "OK/ERR"};
    for (const ReplyMeaning& row : replyMeanings()) {
        SCOPED_TRACE(row.text);
        // The set's insert returns false in `second` when the text was already present, which
        // flags a duplicate row.
        EXPECT_TRUE(texts.insert(row.text).second) << "twice in the table";
        EXPECT_TRUE(verbs.count(row.verb)) << row.verb;
        EXPECT_FALSE(row.meaning.empty());
        EXPECT_FALSE(row.action.empty());
        EXPECT_TRUE(std::all_of(row.meaning.begin(), row.meaning.end(), [](char c) {
            // The cast matters because `char` may be signed; every byte of a non-ASCII UTF-8
            // character is 0x80 or above, so one such byte fails the row.
            return static_cast<unsigned char>(c) < 0x80;
        })) << "the meaning is the English one";
        EXPECT_FALSE(row.timeOut && row.verb != "ERR") << "only an ERR ends on a time-out";
    }
}

// A placeholder matches any run of characters, but the whole reply must match: `"TIMEOUTS"` and a
// trailing `" again"` find nothing. A trailing newline is ignored. When two rows match, the one
// with more fixed text wins, so `"升级 100% - 等待重启 ..."` beats `"升级 {}% - {}"`.
TEST(ReplyMeanings, LooksUpRepliesWithTheirVariableParts) {
    struct Case {
        std::string_view text;
        std::string_view row;  // empty: none
    } cases[] = {
        {"任务 S1 已被中断", "任务 {} 已被中断"},
        {"载入 /etc/radadodev/fab.cfg 失败", "载入 {} 失败"},
        {"非法TX功率 'x1'", "非法{} '{}'"},
        {"0 - 失败次数过多，不合格！ good=3 bad=12", "0 - 失败次数过多，不合格！ good={} bad={}"},
        {"升级 45% - downloading", "升级 {}% - {}"},
        {"升级 100% - 等待重启 ...\n", "升级 100% - 等待重启 ..."},  // the most fixed text wins
        {"rxStatus or txStatus wrong! rx=1 tx=0", "rxStatus or txStatus wrong! rx={} tx={}"},
        {"rxStatus or txStatus wrong!", "rxStatus or txStatus wrong!"},
        {"TIMEOUT", "TIMEOUT"},
        {"TIMEOUTS", ""},
        {"任务 S1 已被中断 again", ""},
        {"the device's own words", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const ReplyMeaning* row = findReplyMeaning(c.text);
        // A null result maps to an empty view, so "no row" compares equal to an empty expectation.
        EXPECT_EQ(row != nullptr ? row->text : std::string_view(), c.row) << c.text;
    }
}

// A line `"  = <meaning>"` comes only for a datagram of session S1 exactly (not S2 or S1x) with a
// final OK or ERR verb whose text has a row and is not English. `"TIMEOUT"` has a row but gives no
// line, and WIP, ACK, a bare session and an empty datagram give none.
TEST(ReplyMeanings, EnglishMeaningOnlyUnderAFinalReplyThatIsNotEnglish) {
    struct Case {
        std::string_view datagram;
        std::string_view line;  // empty: no line
    } cases[] = {
        {"S1 ERR 未找到目标设备", "  = no blank device answered the search"},
        {"S1 OK 任务 R1 已被中断", "  = the task of that session was interrupted"},
        {"S1 WIP 开始重启 ...", ""},  // progress: not a final reply
        {"S1 ERR 指令 R1 尚未结束", "  = a task of that session is still running; one task runs at a time"},
        {"S1 ERR TIMEOUT", ""},         // English already
        {"S1 OK 46.42v6e7r", ""},       // English already
        {"S1 ERR 设备自己的话", ""},    // the device's own words: no row
        {"S2 ERR 未找到目标设备", ""},  // another session
        {"S1x ERR 未找到目标设备", ""},
        {"S1 ACK", ""},
        {"S1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::optional<std::string> line = englishMeaningLine(c.datagram, "S1");
        // An empty optional is turned into `""` so it compares equal to the "no line" cases.
        EXPECT_EQ(line.value_or(""), c.line) << c.datagram;
    }
}

// Whether a result is a time-out depends on the task, the code and sometimes the reply text. The
// TSSI measurements' -15 counts whatever the text says, rssi's -13 and save's -12 count only for
// some texts, and check target's -12 never does; `"ERR TIMEOUT"` counts even with the code 200.
TEST(ReplyMeanings, TimeOutEndings) {
    struct Case {
        std::string_view task;
        int64_t result;
        std::string_view reply;
        bool timeOut;
    } cases[] = {
        {"getprop", -12, "ERR TIMEOUT", true},
        {"clean", 200, "ERR TIMEOUT", true},                      // older records
        {"measure tssiB", -15, "ERR 停止tssi测试超时", true},      // the TSSI runner's own code for it
        {"measure tssiChPA", -15, "ERR device's own words", true},
        {"measure rssi", -13, "ERR stop rssi timed out", true},   // a code that ends in other ways too
        {"measure rssi", -13, "ERR rssi fetch timed out", true},
        {"measure rssi", -13, "ERR 未知RSSI结果", false},
        {"save", -15, "ERR 读出文件失败", false},
        {"save", -12, "ERR 文件内容超过限制！", false},           // -12 that is no time-out
        {"save", -12, "ERR 写入文件超时，设备无响应", true},
        {"check target", -12, "ERR vexar-1 vexar-2", false},      // several devices
        {"load rssi", -12, "ERR 读取文件超时", true},
        {"register board", -2, "ERR device failed operation", false},
        {"radioOff", 1, "OK 停止TX成功", false},
        {"", -1, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(endedOnTimeOut(c.task, c.result, c.reply), c.timeOut) << c.task << " " << c.result << " " << c.reply;
}

// A task's own entry comes before the common table. Check target's -12 means several devices,
// while getprop falls back to the common -12. TSSI and sense have their own -17, and rssi has
// none, so its lookup returns null.
TEST(ReplyMeanings, ResultCodesOfATaskBeforeTheCommonOnes) {
    struct Case {
        std::string_view task;
        int64_t code;
        std::string_view meaning;  // empty: none
    } cases[] = {
        {"check target", -12, "several blank devices answered; the reply lists them"},
        {"getprop", -12, "a device or instrument did not answer in time"},
        {"measure tssiChPB", -17, "too many control changes: no convergence"},
        {"measure sense", -17, "too many failed readings: the device fails"},
        {"measure rssi", -17, ""},
        {"load rssi", -13, "the device's file is not a calibration file"},
        {"save", 1, "success"},
    };
    for (const Case& c : cases) {
        const ResultCode* entry = findResultCode(c.task, c.code);
        EXPECT_EQ(entry != nullptr ? entry->meaning : std::string_view(), c.meaning) << c.task << " " << c.code;
    }
}

}  // namespace
