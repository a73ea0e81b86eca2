/*
 * Tests that `maskControlBytes` replaces control bytes, including ESC, BEL, DEL and NUL, with `?`
 * except for the ones in its keep string, leaving UTF-8 text intact. It also tests that
 * `installSafeConsole` makes stdout apply the same masking. The second test runs in a forked child
 * whose stdout is a pipe, so the installed console never touches the test process's own output.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/SafeConsole.h"

// An empty keep string masks every control byte, including NUL, which the three-argument string
// constructor keeps inside the text.
TEST(SafeConsole, MasksControlBytesButKeepsTheChosenOnes) {
    struct Case {
        std::string text;
        const char* kept;
        std::string masked;
    } cases[] = {
        {"plain text 中文\n", "\n", "plain text 中文\n"},
        {"\x1b[2J\x07\x7f", "\n", "?[2J??"},
        {"a\rb\nc\td", "\n\t", "a?b\nc\td"},
        {"a\rb\nc", "\n\r", "a\rb\nc"},
        {std::string("a\0b", 3), "", "a?b"},
    };
    for (Case& c : cases) {
        std::string text = c.text;
        maskControlBytes(text.data(), text.size(), c.kept);
        EXPECT_EQ(text, c.masked) << c.text;
    }
}

// The console stream, as the engine installs it, in a child whose standard
// output is a pipe.
TEST(SafeConsole, TheInstalledConsoleMasksWhatItWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushed before the fork so pending output is not written twice, once by each process.
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        // Static, so the buffer stays valid for as long as the installed stream uses it, up to
        // `_exit`.
        static char buffer[64];  // smaller than the text: several writes
        // Exit code 3 tells the parent that installing failed; `_exit` ends the child without
        // running the parent's exit handlers.
        if (!installSafeConsole(buffer, sizeof buffer)) _exit(3);
        std::printf("MDNS name \x1b]0;owned\x07 found\n");
        for (int i = 0; i < 20; ++i) std::printf("line %d\x1b[1A\n", i);
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char chunk[512];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The title escape sequence lost its ESC and BEL bytes, while the newline, on the default keep
    // list, passed through.
    EXPECT_EQ(out.substr(0, 32), "MDNS name ?]0;owned? found\nline ");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // With a 64-byte buffer the text goes out in several writes, and masking still holds in the
    // last line.
    EXPECT_NE(out.find("line 19?[1A\n"), std::string::npos) << out;
}
