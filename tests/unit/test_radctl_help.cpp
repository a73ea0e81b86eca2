/*
 * Tests printCommandHelp and subwordHint. help() runs printCommandHelp with stdout and stderr
 * replaced by two open_memstream streams. It closes them so their buffers and sizes are final,
 * then copies each buffer into a Printed along with the exit status. The tests check three things:
 * the full listing names each word from uiCommandWords and keeps description lines within 78
 * columns; one or more words narrow the listing, or report an unknown subword with status 2; and a
 * refused engine reply yields a hint only when it fits the request.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RadctlHelp.h"
#include "proxy/CommandGuide.h"
#include "proxy/ProxyHandlers.h"

using namespace radctl;

namespace {

using Words = std::vector<std::string>;

struct Printed {
    int status;
    std::string out;
    std::string err;
};

// Takes ownership of a memstream buffer: it copies size bytes, then frees the buffer, which the
// stream leaves for the caller to release.
std::string readBack(char* data, std::size_t size) {
    std::string text(data, size);
    std::free(data);
    return text;
}

Printed help(const Words& words) {
    char* outData = nullptr;
    char* errData = nullptr;
    std::size_t outSize = 0;
    std::size_t errSize = 0;
    std::FILE* out = open_memstream(&outData, &outSize);
    std::FILE* err = open_memstream(&errData, &errSize);
    int status = printCommandHelp(words, out, err);
    // The streams are closed before readBack because open_memstream updates the data pointer and
    // size only on flush or close.
    std::fclose(out);
    std::fclose(err);
    return {status, readBack(outData, outSize), readBack(errData, errSize)};
}

}  // namespace

TEST(RadctlHelp, ListsEveryCommandWord) {
    Printed all = help({});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    for (std::string_view word : uiCommandWords()) {
        // A command word must open an indented line, which the preceding newline and two spaces
        // ensure. A word found only inside a description does not count.
        EXPECT_NE(all.out.find("\n  " + std::string(word)), std::string::npos) << word;
    }
    // Descriptions are wrapped for a terminal of 80 columns.
    for (std::size_t start = 0, end; start < all.out.size(); start = end + 1) {
        end = all.out.find('\n', start);
        std::string line = all.out.substr(start, end - start);
        // Form lines are indented exactly two spaces and may run past the width. Description
        // lines, indented six or more, and all other lines must fit in 78 columns.
        bool formLine = line.starts_with("  ") && !line.starts_with("      ");
        if (!formLine) {
            EXPECT_LE(line.size(), 78u) << line;
        }
    }
}

TEST(RadctlHelp, NarrowsToACommandOrOneForm) {
    // Extra words after a complete form are ignored, as in version x and measure rssiA 5180. An
    // unknown subword gives status 2, no listing, and the list of choices on stderr.
    struct Case {
        Words words;
        int status;
        std::vector<std::string> shown;  // lines that begin a form
        std::vector<std::string> notShown;
        std::string err;
    } cases[] = {
        {{"measure"}, 0, {"  measure rssiA <MHz>\n", "  measure phaseNoise\n"}, {"  start", "  ?\n"}, ""},
        {{"measure", "tssiB"},
         0,
         {"  measure tssiB <MHz> <dBm> <max gain> <initial gain> <code> <gain A> <gain B>\n"},
         {"  measure tssiA"},
         ""},
        {{"measure", "rssiA", "5180"}, 0, {"  measure rssiA <MHz>\n"}, {"  measure rssiB"}, ""},
        {{"version", "x"}, 0, {"  version\n"}, {}, ""},
        {{"poll"}, 0, {"  ?\n"}, {}, ""},
        {{"start", "tone"}, 0, {"  start tone freqBias\n", "  start tone phaseNoise\n"}, {"  start aging"}, ""},
        {{"measure", "rssiC"},
         2,
         {},
         {"  measure"},
         "radctl: 'measure' takes one of: rssiA, rssiB, senseA, senseB, tssiA, tssiB, tssiChPA, tssiChPB, "
         "phaseNoise\n"},
        {{"start", "tone", "x"}, 2, {}, {}, "radctl: 'start tone' takes one of: freqBias, phaseNoise\n"},
        {{"frob"}, 2, {}, {"  "}, "radctl: no command 'frob'; radctl help lists them all\n"},
    };
    for (const Case& c : cases) {
        Printed printed = help(c.words);
        // Label for the failure messages: the first word, plus the second when one is given.
        std::string name = c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : "");
        EXPECT_EQ(printed.status, c.status) << name;
        EXPECT_EQ(printed.err, c.err) << name;
        for (const std::string& line : c.shown) EXPECT_NE(printed.out.find(line), std::string::npos) << name << line;
        for (const std::string& line : c.notShown) {
            // Prefixing a newline to both the text and the line matches only at line starts,
            // including the first line. With the two-space line, this means frob must list no form
            // at all.
            EXPECT_EQ(("\n" + printed.out).find("\n" + line), std::string::npos) << name << line;
        }
    }
}

TEST(RadctlHelp, ExplainsARefusedSubword) {
    struct Case {
        Words request;
        std::string reply;
        std::string hint;  // empty: none
    } cases[] = {
        {{"measure", "rssiC", "5180"},
         "S1 ERR unknown measure function!",
         "radctl: 'measure' takes one of: rssiA, rssiB, senseA, senseB, tssiA, tssiB, tssiChPA, tssiChPB, "
         "phaseNoise (radctl help measure)"},
        {{"test", "prot"},
         "S1 ERR test\xe6\x8c\x87\xe4\xbb\xa4\xe6\x8c\x87\xe5\xae\x9a\xe4\xba\x86\xe6\x9c\xaa\xe7\x9f\xa5\xe5\x8a\x9f"
         "\xe8\x83\xbd!",
         "radctl: 'test' takes one of: port, button, mesh, fac_sip (radctl help test)"},
        {{"load", "rsi", "/tmp/x"},
         "S1 ERR load\xe6\x8c\x87\xe4\xbb\xa4\xe6\x8c\x87\xe5\xae\x9a\xe4\xba\x86\xe6\x9c\xaa\xe7\x9f\xa5\xe6\x95\xb0"
         "\xe6\x8d\xae!",
         "radctl: 'load' takes one of: rssi, tssi_200m_2tx (radctl help load)"},
        {{"check", "gen"},
         "S1 ERR \xe6\x9c\xaa\xe7\x9f\xa5\xe8\xae\xbe\xe5\xa4\x87'gen'!",
         "radctl: 'check' takes one of: target, generator, analyzer, acpower, peak, read (radctl help check)"},
        {{"start", "tone", "bias"},
         "S1 ERR \xe6\x9c\xaa\xe7\x9f\xa5\xe5\x8d\x95\xe9\x9f\xb3\xe6\xb5\x8b\xe8\xaf\x95\xe7\xb1\xbb\xe5\x9e\x8b",
         "radctl: 'start tone' takes one of: freqBias, phaseNoise (radctl help start tone)"},
        {{"measure", "rssiA", "5180"}, "S1 ERR target device not ready", ""},
        {{"measure", "rssiC"}, "S1 OK unknown measure function!", ""},
        {{"test", "prot"}, "S1 ERR unknown measure function!", ""},
        {{"measure", "rssiC"}, "S2 ERR unknown measure function!", ""},
    };
    for (const Case& c : cases) {
        // Session S1 is passed in. No hint results for a reply from another session, an OK reply,
        // a refusal unrelated to subwords, or a refusal text that belongs to a different command
        // than the request's. value_or maps a missing hint to the empty string of the case.
        std::optional<std::string> hint = subwordHint(c.request, c.reply, "S1");
        EXPECT_EQ(hint.value_or(""), c.hint) << c.reply;
    }
}
