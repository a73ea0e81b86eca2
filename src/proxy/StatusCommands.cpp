/*
 * Builds the replies of the read-only status and record commands. handleStatus acknowledges first,
 * then writes one JSON object into the server's shared listing buffer and sends it with
 * sendUiResponse. handleRecord looks up the session's kept results line and wraps it in the same
 * buffer. It replies with an error when no line is kept or the formatted reply does not fit.
 */
#include "proxy/StatusCommands.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <string_view>

#include "app/app_version.h"
#include "device/UmpClient.h"
#include "proxy/ProxyIO.h"
#include "proxy/ProxyServer.h"
#include "runner/TaskRecord.h"

namespace {

using JsonText = decltype(ProxyServer::listingBuf);

// Every key is written with a leading comma, so this helper is valid only after the object's first
// member; appendJsonString writes into the buffer's whole data array.
void appendText(JsonText* out, const char* key, std::string_view value) {
    out->appendFormat(",\"%s\":", key);
    appendJsonString(out->data, sizeof out->data, value);
}

void appendFlag(JsonText* out, const char* key, bool value) {
    out->appendFormat(",\"%s\":%s", key, value ? "true" : "false");
}

// Any status not listed maps to UCS_UNKNOWN, so an unexpected state still gives a complete reply.
std::string_view clientStateName(int32_t status) {
    switch (status) {
    case UCS_INIT: return "UCS_INIT";
    case UCS_LOGGED_IN: return "UCS_LOGGED_IN";
    case UCS_IDENTING: return "UCS_IDENTING";
    case UCS_AS_OLD_DEV: return "UCS_AS_OLD_DEV";
    case UCS_AS_NEW_DEV: return "UCS_AS_NEW_DEV";
    case UCS_AUTH_FAIL: return "UCS_AUTH_FAIL";
    default: return "UCS_UNKNOWN";
    }
}

// Any state other than the two listed is reported as "ok".
std::string_view configStateName(uint32_t state) {
    switch (state) {
    case CONFIG_RELOAD_FAILED: return "failed";
    case CONFIG_DEFAULTS: return "defaults";
    default: return "ok";
    }
}

// strnlen keeps the view inside the array even when the global serial text fills it with no
// terminator.
std::string_view boundedText(const char* text, std::size_t capacity) { return {text, strnlen(text, capacity)}; }

// Both keys are always written. With no target, both are empty strings; a failed inet_ntop empties
// only the address and keeps the state name.
void appendTarget(JsonText* out, const UmpClient* target) {
    char address[INET_ADDRSTRLEN] = "";
    std::string_view state;
    if (target != nullptr) {
        in_addr ip{target->ip};
        if (inet_ntop(AF_INET, &ip, address, sizeof address) == nullptr) address[0] = '\0';
        state = clientStateName(target->status);
    }
    appendText(out, "target", address);
    appendText(out, "target_state", state);
}

}  // namespace

void handleStatus(ProxyServer* server) {
    sendUiAck(server);
    const Runner* runner = server->curRunner;
    JsonText* out = &server->listingBuf;
    // The version is the first member and has no comma before it, so it must be written before any
    // of the comma-led helpers.
    out->format("%s OK {\"version\":", server->session.c_str());
    appendJsonString(out->data, sizeof out->data, getAppVersion());
    appendFlag(out, "busy", runner != nullptr);
    appendText(out, "task", runner != nullptr ? runner->taskName.view() : "");
    appendText(out, "session", runner != nullptr ? runner->session.view() : "");
    // An idle engine reports 0 as the start time.
    out->appendFormat(",\"start_ms\":%" PRId64, runner != nullptr ? runner->startMs : 0);
    appendText(out, "progress", runner != nullptr ? runner->progress.view() : "");
    appendTarget(out, server->umpManager.target);
    appendText(out, "device_sn", boundedText(g_devicesn, sizeof g_devicesn));
    appendText(out, "board_sn", boundedText(g_boardsn, sizeof g_boardsn));
    appendFlag(out, "generator_open", isGeneratorOpen(&server->generator));
    appendFlag(out, "analyzer_open", isAnalyzerOpen(&server->analyzer));
    appendText(out, "config_state", configStateName(server->configState));
    out->append("}");
    sendUiResponse(server, out->view());
}

void handleRecord(ProxyServer* server, char**, int) {
    std::string_view line = findTaskRecord(&server->taskRecords, server->session.view());
    FixedText<256> message;
    if (line.empty()) {
        message.format("会话 %s 没有已结束的任务", server->session.c_str());
        reportUiError(server, message.c_str());
        return;
    }
    JsonText* out = &server->listingBuf;
    // A false result from format is taken to mean the reply is too large; the record is then
    // refused whole rather than sent cut.
    if (!out->format("%s OK %.*s", server->session.c_str(), static_cast<int>(line.size()), line.data())) {
        message.format("会话 %s 的任务记录超出一个数据报", server->session.c_str());
        reportUiError(server, message.c_str());
        return;
    }
    sendUiResponse(server, out->view());
}
