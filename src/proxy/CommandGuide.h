#pragma once
// The command guide: every command the dispatcher takes, in English, for
// clients that explain the engine to an operator (radctl help). The engine's
// own `help` answer is ProxyHelp's and stays as it is.

#include <span>
#include <string_view>

// One form of a command: the command word, followed by the sub-words that
// select what it does when it has them.
struct UiCommandForm {
    std::string_view words;      // "measure rssiA"
    std::string_view arguments;  // "<MHz>", empty when there are none
    std::string_view action;     // what it does
    std::string_view replies;    // what it answers
    bool needsDevice;            // refused with a not-ready ERR without a ready target
};

// How the engine refuses a sub-word it does not know: the start of the ERR
// text (after "ERR "), and the words the refused one followed.
struct UiSubwordRefusal {
    std::string_view words;  // "measure", "start tone"
    std::string_view error;  // "unknown measure function!"
};

// Every form, grouped by command word in the dispatcher's order.
std::span<const UiCommandForm> uiCommandForms();

std::span<const UiSubwordRefusal> uiSubwordRefusals();
