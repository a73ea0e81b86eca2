#pragma once
// The simulated instruments' SCPI personalities behind the engine's
// instrument transport, in the test's own process: a connect finds the
// instrument by its address, a send runs each command line against the
// station model at once, a receive hands out what the commands answered.
// No portmapper, no RPC, no time passes.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/LxiLink.h"
#include "instruments/Scpi.h"
#include "instruments/StationModel.h"

class InProcessInstruments {
public:
    InProcessInstruments() {
        gCurrent = this;
        setInstrumentTransport(&kTransport);
    }
    ~InProcessInstruments() {
        setInstrumentTransport(nullptr);
        gCurrent = nullptr;
    }
    InProcessInstruments(const InProcessInstruments&) = delete;
    InProcessInstruments& operator=(const InProcessInstruments&) = delete;

    void add(InstrumentKind kind, const std::string& address) { instruments_.push_back({kind, address}); }

    StationModel model;
    // One line per command and answer, as the instrument server logs them.
    std::string log;

private:
    struct Instrument {
        InstrumentKind kind;
        std::string address;
    };
    struct Link {
        InstrumentKind kind;
        std::string unread;
        bool open = true;
    };

    Link* link(int device) {
        if (device < 0 || static_cast<std::size_t>(device) >= links_.size() || !links_[device].open) return nullptr;
        return &links_[static_cast<std::size_t>(device)];
    }

    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
        return text;
    }

    static int connect(const char* address, int) {
        for (const Instrument& instrument : gCurrent->instruments_) {
            if (instrument.address != address) continue;
            gCurrent->links_.push_back({instrument.kind, {}, true});
            return static_cast<int>(gCurrent->links_.size() - 1);
        }
        return -1;
    }

    static int send(int device, const char* message, int length, int) {
        Link* link = gCurrent->link(device);
        if (link == nullptr || length < 0) return -1;
        std::string_view text(message, static_cast<std::size_t>(length));
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view command = trimmed(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (command.empty()) continue;
            ScpiOutcome outcome = executeScpi(link->kind, gCurrent->model, command);
            gCurrent->log += std::string(kindName(link->kind)) + " <- " + std::string(command) + "\n";
            if (outcome.reply) link->unread += *outcome.reply;
        }
        return length;
    }

    // Nothing to read is a timed-out read, at once.
    static int receive(int device, char* message, int length, int) {
        Link* link = gCurrent->link(device);
        if (link == nullptr || link->unread.empty() || length <= 0) return -1;
        std::size_t count = std::min(link->unread.size(), static_cast<std::size_t>(length));
        link->unread.copy(message, count);
        link->unread.erase(0, count);
        return static_cast<int>(count);
    }

    static void disconnect(int device, int) {
        if (Link* link = gCurrent->link(device)) link->open = false;
    }

    static constexpr InstrumentTransport kTransport{connect, send, receive, disconnect};
    static inline InProcessInstruments* gCurrent = nullptr;

    std::vector<Instrument> instruments_;
    std::vector<Link> links_;
};
