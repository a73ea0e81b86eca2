/*
 * Tests ProgressView by pointing it at an in-memory stream and comparing the exact bytes it
 * writes. Each test builds a Screen, then constructs a view from the stream, a terminal flag, the
 * request text and a start time. It then drives the view with show, redraw and clearStatus at
 * chosen times. Off a terminal, each changed reply text becomes one line. On a terminal, a single
 * status line is rewritten after a carriage return and an erase-to-end-of-line sequence.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "RadctlProgress.h"

using namespace radctl;
using namespace std::chrono_literals;

namespace {

// What a ProgressView writes, read back as text.
class Screen {
public:
    // open_memstream allocates data_ itself and updates data_ and size_ whenever the stream is
    // flushed or closed, so the destructor must fclose before it frees the buffer.
    Screen() : file_(open_memstream(&data_, &size_)) {}
    ~Screen() {
        std::fclose(file_);
        std::free(data_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    std::FILE* file() { return file_; }
    std::string text() {
        // Without the flush, output still held in the stream's buffer would be missing from data_
        // and size_.
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Every time in these tests is an offset from t0, which sits 100 s past the clock's epoch.
const Clock::time_point t0 = Clock::time_point{} + 100s;

}  // namespace

TEST(RadctlProgress, NotOnATerminalEachNewTextGetsOneLine) {
    Screen screen;
    ProgressView view(screen.file(), false, "S1 measure rssiA 5180", t0);
    EXPECT_FALSE(view.redrawDueAt()) << "nothing is redrawn in a log";
    view.show("S1 ACK", ReplyKind::Ack, t0);
    // Off a terminal, a reply whose text equals the last one written is dropped, as at 2 s. The
    // same text is written again at 4 s because "reading 2" came in between. The redraw at 5 s
    // adds nothing.
    view.show("S1 WIP reading 1", ReplyKind::Progress, t0 + 1s);
    view.show("S1 WIP reading 1", ReplyKind::Progress, t0 + 2s);
    view.show("S1 WIP reading 2", ReplyKind::Progress, t0 + 3s);
    view.show("S1 WIP reading 1", ReplyKind::Progress, t0 + 4s);
    view.redraw(t0 + 5s);
    // The OK text already ends in a line feed and the expected output shows no second one
    // appended.
    view.show("S1 OK \nline 1\n", ReplyKind::Ok, t0 + 6s);
    EXPECT_EQ(screen.text(), "S1 ACK\nS1 WIP reading 1\nS1 WIP reading 2\nS1 WIP reading 1\nS1 OK \nline 1\n");
}

TEST(RadctlProgress, OnATerminalOneStatusLineIsRedrawnInPlace) {
    Screen screen;
    ProgressView view(screen.file(), true, "S1 measure rssiA 5180", t0);
    // The redraw schedule counts from the start time given to the constructor, not from this ACK
    // at 10 ms, so the first redraw is due at t0 + 1 s.
    view.show("S1 ACK", ReplyKind::Ack, t0 + 10ms);
    ASSERT_TRUE(view.redrawDueAt());
    EXPECT_EQ(*view.redrawDueAt(), t0 + 1s);

    view.redraw(t0 + 1s);
    EXPECT_EQ(*view.redrawDueAt(), t0 + 2s);
    // The trailing line feed is dropped from the status line. The elapsed time stays "[1 s]" here
    // because 1500 ms is shown as whole seconds, and it becomes "[2 s]" only at the redraw.
    view.show("S1 WIP reading 1\n", ReplyKind::Progress, t0 + 1500ms);
    view.redraw(t0 + 2s);
    // A final reply first clears the status line with a bare carriage return and erase, then
    // writes the reply on its own line.
    view.show("S1 ERR boom", ReplyKind::Err, t0 + 2500ms);
    EXPECT_EQ(screen.text(),
              "S1 ACK\n"
              "\r\033[K[1 s] S1 measure rssiA 5180"
              "\r\033[K[1 s] S1 WIP reading 1"
              "\r\033[K[2 s] S1 WIP reading 1"
              "\r\033[K"
              "S1 ERR boom\n");
}

TEST(RadctlProgress, ClearingLeavesNothingWhenNoStatusIsShown) {
    Screen screen;
    ProgressView view(screen.file(), true, "S1 version", t0);
    // With no status line drawn yet, clearing writes nothing, so the output holds only the two
    // reply lines.
    view.clearStatus();
    view.show("S1 ACK", ReplyKind::Ack, t0);
    view.show("S1 OK 1", ReplyKind::Ok, t0);
    EXPECT_EQ(screen.text(), "S1 ACK\nS1 OK 1\n");
}
