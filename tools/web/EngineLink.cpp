/*
 * Keeps the dashboard's view of the engine's status. Each call first takes any replies already
 * waiting on the UDP socket, which openEngineLink has connected to the engine. If at least
 * kStatusWait has passed since the last request, it sends one "web status" request and waits up to
 * kStatusWait for the answer. The newest compact status object and its arrival time stay in the
 * EngineLink, so a reply that comes late still serves a later call.
 */
#include "EngineLink.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <cerrno>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string_view>

#include "RadctlProtocol.h"

namespace {

// The status object of an OK reply; nothing for any other datagram.
std::optional<std::string> statusObject(std::string_view datagram) {
    if (radctl::classifyReply(datagram, kWebSession) != radctl::ReplyKind::Ok) return std::nullopt;
    // Drops the first word (the session) here and the next ("OK") below; "web OK {...}" leaves
    // "{...}".
    std::string_view text = datagram.substr(datagram.find(' ') + 1);
    text.remove_prefix(text.find(' ') + 1);  // "OK "
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_ParseWithLength(text.data(), text.size()),
                                                          cJSON_Delete);
    if (!json || !cJSON_IsObject(json.get())) return std::nullopt;
    // Printed compact so the object can be spliced whole into the reply JSON.
    std::unique_ptr<char, decltype(&cJSON_free)> compact(cJSON_PrintUnformatted(json.get()), cJSON_free);
    if (!compact) return std::nullopt;
    return std::string(compact.get());
}

// Takes every datagram waiting; true when a status object came.
bool drain(EngineLink* link) {
    bool got = false;
    char buffer[8192];
    for (;;) {
        // MSG_DONTWAIT never blocks, so the loop ends once the queue is empty.
        ssize_t n = recv(link->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            // A refused send (nobody on the port) shows here; nothing to read.
            if (errno == ECONNREFUSED) continue;
            // Any other error, including EAGAIN on an empty queue, ends the drain.
            return got;
        }
        if (std::optional<std::string> status = statusObject(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            link->latest = std::move(*status);
            link->latestAt = EngineLink::Clock::now();
            link->everAnswered = true;
            got = true;
        }
    }
}

}  // namespace

bool openEngineLink(EngineLink* link, const sockaddr_in& engine) {
    link->engine = engine;
    link->socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return link->socket.valid() &&
           connect(link->socket.get(), reinterpret_cast<const sockaddr*>(&engine), sizeof engine) == 0;
}

std::string engineStatusJson(EngineLink* link) {
    using namespace std::chrono;
    drain(link);
    auto now = EngineLink::Clock::now();
    // Sends at most one request per kStatusWait, however often the page asks.
    if (now - link->askedAt >= kStatusWait) {
        std::string request = std::string(kWebSession) + " status";
        (void)!send(link->socket.get(), request.data(), request.size(), 0);
        link->askedAt = now;
        auto deadline = now + kStatusWait;
        for (auto left = kStatusWait; left.count() > 0;
             left = duration_cast<milliseconds>(deadline - EngineLink::Clock::now())) {
            pollfd readable{link->socket.get(), POLLIN, 0};
            // A timeout or poll error ends the wait, and the last kept status is used.
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            // Stops once a status object arrives; other datagrams keep it waiting until the
            // deadline.
            if (drain(link)) break;
        }
        now = EngineLink::Clock::now();
    }
    // A kept status older than kStatusFresh (2000 ms) still counts as not answering.
    if (!link->everAnswered || now - link->latestAt > kStatusFresh) return "{\"engine\":\"not answering\"}";
    auto age = duration_cast<milliseconds>(now - link->latestAt).count();
    return "{\"engine\":\"answering\",\"age_ms\":" + std::to_string(age) + ",\"status\":" + link->latest + "}";
}
