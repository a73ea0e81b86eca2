/*
 * canServeInstrumentsOn reports whether a socket can bind port 111 on the given address.
 * ServedInstruments owns an InstrumentServer, which a background thread drives with serveOnce(5)
 * until stopLoop_ is set. paused stops that thread, runs the change on the caller's thread and
 * restarts it, so setFault and other edits never race the loop. Server log lines come in through a
 * callback and are kept in log_ under logMutex_ for logText.
 */
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "instruments/InstrumentServer.h"
#include "util/UniqueFd.h"

// Whether the portmapper port of `ip` can be bound: root in a private
// network namespace, as the test binaries run.
inline bool canServeInstrumentsOn(const char* ip) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(111);
    inet_pton(AF_INET, ip, &a.sin_addr);
    int on = 1;
    // SO_REUSEADDR keeps a recently closed listener on the port from making the probe fail.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Instruments served in-process from a thread of their own; the loop is
// stopped while a test reads or changes the model.
class ServedInstruments {
public:
    ServedInstruments() = default;
    ServedInstruments(const ServedInstruments&) = delete;
    ServedInstruments& operator=(const ServedInstruments&) = delete;
    ~ServedInstruments() { stop(); }

    bool add(InstrumentKind kind, const char* ip, std::string* error, uint32_t portmapperVersions = 4,
             Fault fault = {}) {
        InstrumentConfig config;
        config.kind = kind;
        config.ip = ip;
        config.portmapperVersions = portmapperVersions;
        config.fault = fault;
        return server_.add(config, error);
    }
    void start() {
        // A second start while the thread runs does nothing.
        if (loop_.joinable()) return;
        stopLoop_ = false;
        loop_ = std::thread([this] {
            while (!stopLoop_) server_.serveOnce(5);
        });
    }
    void stop() {
        // stop does nothing when no loop runs, so the destructor may call it after TearDown has.
        if (!loop_.joinable()) return;
        stopLoop_ = true;
        loop_.join();
    }
    // Runs `change` with the loop stopped.
    void paused(const std::function<void(InstrumentServer&)>& change) {
        stop();
        change(server_);
        start();
    }
    void setFault(InstrumentKind kind, const std::string& text) {
        paused([&](InstrumentServer& s) {
            std::string error;
            auto fault = parseFault(text, &error);
            // A failed ASSERT returns only from this lambda, so paused still restarts the loop.
            ASSERT_TRUE(fault) << error;
            ASSERT_TRUE(s.setFault(kind, *fault, &error)) << error;
        });
    }
    std::string logText() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

protected:
    std::mutex logMutex_;
    std::string log_;
    // The callback runs on the loop thread; logMutex_ and log_ are declared earlier, so they exist
    // before server_ can call it.
    InstrumentServer server_{[this](std::string_view line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.append(line).append("\n");
    }};
    std::thread loop_;
    std::atomic<bool> stopLoop_{false};
};
