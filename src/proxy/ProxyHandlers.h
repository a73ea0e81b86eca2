#pragma once
// The UI request dispatcher and the argument checks shared by handlers.

#include <span>
#include <string_view>

struct ProxyServer;

inline constexpr int kUiMaxWords = 64;

// Handlers get the words of the request (session first) and their count.
using UiCommandHandler = void (*)(ProxyServer* server, char** words, int count);

// Every command word the dispatcher knows: "?", `interrupt` and `status`,
// served even while a task runs, then the words of its table. For the
// documentation's checks; dispatching does not go through it.
std::span<const std::string_view> uiCommandWords();

// Splits one request line (changed in place) and answers or dispatches it.
void handleRequest(ProxyServer* server, char* line);

// 1 when the text begins with a decimal integer; otherwise replies
// ERR "非法<label> '<text>'" and returns 0.
int parseIntArg(ProxyServer* server, const char* label, const char* text, int* out);
