/*
 * Registers the dashboard's HTTP routes on a cpp-httplib server. It serves the page's files from
 * built-in strings, an optional chart script and four JSON API endpoints. Query parameters are
 * checked before the shared lock is taken. Each API answer then refreshes the store or asks the
 * engine while holding state.lock, so one request at a time touches them. JSON answers are marked
 * no-store so the browser fetches fresh data each time.
 */
#include "WebServer.h"

#include <httplib.h>

#include <charconv>
#include <ctime>
#include <mutex>

namespace {

constexpr std::size_t kWorkers = 8;
constexpr const char* kJson = "application/json; charset=utf-8";

bool parseCount(const std::string& text, std::size_t& count) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Zero, a sign or trailing text fail; values above kMaxRows are capped, so 5000 becomes 1000.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return false;
    count = std::min(value, kMaxRows);
    return true;
}

// Milliseconds since the epoch, or a local time "YYYY-MM-DD", "YYYY-MM-DDTHH:MM"
// or "YYYY-MM-DDTHH:MM:SS".
bool parseSince(const std::string& text, int64_t& ms) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Plain digits are epoch milliseconds; a negative number is refused.
    if (ec == std::errc() && end == text.data() + text.size()) return ms >= 0;
    // Longest format first, and the whole text must be used, so a value with a time never matches
    // a shorter format.
    for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
        std::tm local{};
        const char* rest = strptime(text.c_str(), format, &local);
        if (rest == nullptr || *rest != '\0') continue;
        // Lets mktime work out daylight saving for the local time.
        local.tm_isdst = -1;
        std::time_t seconds = std::mktime(&local);
        if (seconds == -1) return false;
        ms = static_cast<int64_t>(seconds) * 1000;
        return true;
    }
    return false;
}

void answerJson(httplib::Response& response, std::string body) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(body), kJson);
}

void refuse(httplib::Response& response, const std::string& why) {
    response.status = 400;
    answerJson(response, "{\"error\":" + jsonQuoted(why) + "}");
}

void answerFile(httplib::Response& response, const char* body, const char* type) {
    // no-cache makes the browser revalidate the page files rather than reuse them unasked.
    response.set_header("Cache-Control", "no-cache");
    response.set_content(body, type);
}

}  // namespace

void installRoutes(httplib::Server& server, WebState& state) {
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:"}});
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        answerFile(response, kPageHtml, "text/html; charset=utf-8");
    });
    server.Get("/app.js", [](const httplib::Request&, httplib::Response& response) {
        answerFile(response, kPageJs, "text/javascript; charset=utf-8");
    });
    server.Get("/style.css", [](const httplib::Request&, httplib::Response& response) {
        answerFile(response, kPageCss, "text/css; charset=utf-8");
    });
    server.Get("/chart.js", [&state](const httplib::Request&, httplib::Response& response) {
        // With no chart script loaded, the answer is a 404 with an empty body.
        if (state.chartJs.empty()) {
            response.status = 404;
            return;
        }
        response.set_header("Cache-Control", "max-age=3600");
        response.set_content(state.chartJs, "text/javascript; charset=utf-8");
    });
    server.Get("/api/status", [&state](const httplib::Request&, httplib::Response& response) {
        // engineStatusJson may wait up to kStatusWait while holding the lock, which delays the
        // other API routes.
        std::lock_guard<std::mutex> one(state.lock);
        answerJson(response, engineStatusJson(&state.engine));
    });
    server.Get("/api/results", [&state](const httplib::Request& request, httplib::Response& response) {
        ResultsQuery query;
        query.session = request.get_param_value("session");
        query.task = request.get_param_value("task");
        // Bad parameters are refused before the lock, so they never wait on other requests.
        if (request.has_param("last") && !parseCount(request.get_param_value("last"), query.last)) {
            refuse(response, "last needs a positive number");
            return;
        }
        std::lock_guard<std::mutex> one(state.lock);
        refreshStationStore(&state.store);
        answerJson(response, resultsJson(state.store, query));
    });
    server.Get("/api/duts", [&state](const httplib::Request& request, httplib::Response& response) {
        DutsQuery query;
        if (request.has_param("last") && !parseCount(request.get_param_value("last"), query.last)) {
            refuse(response, "last needs a positive number");
            return;
        }
        if (request.has_param("since") && !parseSince(request.get_param_value("since"), query.sinceMs)) {
            refuse(response, "since needs milliseconds since the epoch or a local time YYYY-MM-DD[THH:MM[:SS]]");
            return;
        }
        std::lock_guard<std::mutex> one(state.lock);
        refreshStationStore(&state.store);
        answerJson(response, dutsJson(state.store, query));
    });
    server.Get("/api/summary", [&state](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> one(state.lock);
        refreshStationStore(&state.store);
        answerJson(response, summaryJson(state.store));
    });
    // A browser holds a few connections open at once: each gets a worker,
    // and the answers themselves are made one at a time.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Closes a connection after two idle seconds, which frees its worker for another connection.
    server.set_keep_alive_timeout(2);
    // Answers go out whole at once, not held back for the peer's delayed ACK.
    server.set_tcp_nodelay(true);
}
