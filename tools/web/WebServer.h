#pragma once
// The dashboard's HTTP side: the page, Chart.js from its installed file, and
// the read-only JSON API. Only GET is served: nothing here reaches the
// engine but its `status`.

#include <mutex>
#include <string>

#include "EngineLink.h"
#include "StationStore.h"

namespace httplib {
class Server;
}

// Debian's libjs-chart.js.
inline constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

struct WebState {
    StationStore store;
    EngineLink engine;
    std::string chartJs;  // empty: the page draws no charts
    std::mutex lock;      // one answer at a time
};

// The routes; the answers are made one at a time.
void installRoutes(httplib::Server& server, WebState& state);

// The embedded page (WebPage.cpp, made from page/ at build time).
extern const char* const kPageHtml;
extern const char* const kPageJs;
extern const char* const kPageCss;
