// radado-sim-dut: simulated devices under test on UDP port 5656 of their
// own loopback addresses, for dry runs of the engine without hardware.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SimDutServer.h"
#include "config/FabConfig.h"
#include "model/RfModel.h"

namespace {

// Set by SIGINT or SIGTERM through onSignal; the main loop ends once it is non-zero. Each flag is
// volatile sig_atomic_t because the handler writes it and main reads it between waits.
volatile sig_atomic_t gStop = 0;
// Set by SIGUSR1 and cleared by the main loop before it sends the identity records, so several
// signals during one wait cause a single round of sends.
volatile sig_atomic_t gApInfo = 0;
volatile sig_atomic_t gButton = 0;

// Only records which signal came. All work happens in main after serveOnce returns. It is
// installed for SIGINT, SIGTERM, SIGUSR1 and SIGUSR2, so every signal that is not SIGUSR1 or
// SIGUSR2 means stop.
void onSignal(int signal) {
    if (signal == SIGUSR1)
        gApInfo = 1;
    else if (signal == SIGUSR2)
        gButton = 1;
    else
        gStop = 1;
}

// Prints the full help. The device option list comes from dutOptionHelp() and fills the single %s.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: radado-sim-dut [--log FILE] [--model FILE] [--fab FILE]\n"
                 "                      --dut IP[:KEY=VALUE...] [--set KEY=VALUE...] [--dut ...]\n"
                 "\n"
                 "Serves one simulated device under test on IP:5656 per --dut (127.0.0.2, 127.0.0.3, ...).\n"
                 "Options after the address, separated by ':' (a backslash keeps the next character as it\n"
                 "is), or given by --set for the latest --dut:\n"
                 "%s"
                 "\n"
                 "  --log FILE    append the log to FILE instead of standard output\n"
                 "  --model FILE  the station model shared with radado-sim-instruments --model FILE: every\n"
                 "                device receives the generator's carrier from it and transmits into it for\n"
                 "                the analyzers (default: no carrier, no transmission reaches them)\n"
                 "  --fab FILE    the station's fab.cfg: its rxPaths and txPaths tables are the receive and\n"
                 "                transmit cable losses\n"
                 "\n"
                 "Every fault in what the engine sends is logged as a line starting with \"VIOLATION: \".\n"
                 "SIGUSR1: every device sends its identity record (TSP_AP_INFO) to the engine it last heard.\n"
                 "SIGUSR2: every device's button is pressed: it sends {\"type\":\"button\",\"key\":1} as a fab\n"
                 "answer to the engine it last heard.\n"
                 "SIGINT, SIGTERM: print the violation counts and end; exit status 0 without violations,\n"
                 "1 with some, 2 for a usage or bind error.\n",
                 dutOptionHelp());
}

// An empty string means the option was not given; main tests each field for emptiness before using
// it.
struct Paths {
    std::string log, model, fab;
};

// Reads options in pairs, because every option except -h/--help takes exactly one value from the
// next argument. It prints the reason and returns false at the first bad pair; main then prints
// usage and exits with status 2. At least one --dut is required.
bool parseArgs(int argc, char** argv, std::vector<SimDutConfig>& duts, Paths& paths) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        }
        // Checked before the value is consumed. A trailing "--log" with nothing after it, or even
        // an unknown last argument, reports "needs a value".
        if (i + 1 >= argc) {
            std::fprintf(stderr, "radado-sim-dut: %s needs a value\n", argv[i]);
            return false;
        }
        std::string_view value = argv[++i];
        std::string error;
        if (arg == "--log") {
            paths.log = value;
        } else if (arg == "--model") {
            paths.model = value;
        } else if (arg == "--fab") {
            paths.fab = value;
        } else if (arg == "--dut") {
            // The config is appended before it is parsed so that later --set options reach it
            // through duts.back(). A parse failure returns false at once, so the half-filled entry
            // never reaches main.
            duts.emplace_back();
            if (!parseDutArgument(value, duts.back(), &error)) {
                std::fprintf(stderr, "radado-sim-dut: --dut %s: %s\n", argv[i], error.c_str());
                return false;
            }
        } else if (arg == "--set") {
            // Splits at the first '=', so the value may itself contain '='. For example, "--set
            // a=b=c" gives key "a" and value "b=c", applied to the latest --dut.
            std::size_t eq = value.find('=');
            // The message depends on the failure. With no --dut yet, it says so. With no '='
            // (error still empty), it says "expected KEY=VALUE". Otherwise it shows
            // applyDutOption's reason.
            if (duts.empty() || eq == std::string_view::npos ||
                !applyDutOption(duts.back(), value.substr(0, eq), value.substr(eq + 1), &error)) {
                std::fprintf(stderr, "radado-sim-dut: --set %s: %s\n", argv[i],
                             duts.empty()    ? "no --dut before it"
                             : error.empty() ? "expected KEY=VALUE"
                                             : error.c_str());
                return false;
            }
        } else {
            // The argument name is argv[i - 1] because i was already advanced past the value it
            // would have taken.
            std::fprintf(stderr, "radado-sim-dut: unknown argument %s\n", argv[i - 1]);
            return false;
        }
    }
    if (duts.empty()) std::fprintf(stderr, "radado-sim-dut: no --dut given\n");
    return !duts.empty();
}

}  // namespace

// The order is: parse, map the station model, load the cable losses, give every device its shared
// settings, open the log, bind the devices, then install signal handling and serve until told to
// stop. Every setup failure exits with status 2.
int main(int argc, char** argv) {
    std::vector<SimDutConfig> duts;
    Paths paths;
    if (!parseArgs(argc, argv, duts, paths)) {
        usage(stderr);
        return 2;
    }
    std::unique_ptr<RfModel> rf;
    if (!paths.model.empty()) {
        std::string error;
        // A null result means the mapping failed, and error holds the reason.
        if (!(rf = RfModel::mapFile(paths.model, &error))) {
            std::fprintf(stderr, "radado-sim-dut: %s\n", error.c_str());
            return 2;
        }
    }
    // Receive losses are int-to-int, transmit losses int-to-double. Both stay empty without --fab,
    // and every device gets its own copy.
    std::map<int, int> rxLoss;
    std::map<int, double> txLoss;
    if (!paths.fab.empty()) {
        auto fab = std::make_unique<FabConfig>();
        initFabConfig(fab.get());
        if (!loadFabConfig(fab.get(), paths.fab.c_str())) {
            std::fprintf(stderr, "radado-sim-dut: --fab %s: not a valid fab.cfg\n", paths.fab.c_str());
            return 2;
        }
        const IntPairTable& rx = fab->rxPaths;
        // The loop is bounded by both the table's count and its capacity, so a stored count above
        // kFabTableCapacity reads no further than the arrays. A key that repeats keeps its last
        // value.
        for (int32_t i = 0; i < rx.count && i < kFabTableCapacity; ++i) rxLoss[rx.keys[i]] = rx.values[i];
        const RealPairTable& tx = fab->txPaths;
        for (int32_t i = 0; i < tx.count && i < kFabTableCapacity; ++i) txLoss[tx.keys[i]] = tx.values[i];
    }
    // All devices share one model pointer, which is null without --model.
    for (SimDutConfig& config : duts) {
        config.rf = rf.get();
        config.rxLossDb = rxLoss;
        config.txLossDb = txLoss;
        // A device just switched on transmits nothing, whatever an earlier run left in the file.
        if (rf) rf->endTransmission(config.ip);
    }
    // The log defaults to standard output. --log opens the file for appending, so earlier runs'
    // lines are kept.
    FILE* log = stdout;
    if (!paths.log.empty() && !(log = std::fopen(paths.log.c_str(), "a"))) {
        std::fprintf(stderr, "radado-sim-dut: cannot open %s: %s\n", paths.log.c_str(), std::strerror(errno));
        return 2;
    }
    // Each logged line gets a newline and an immediate flush, so the log can be followed while the
    // simulator runs.
    SimDutServer server([log](std::string_view line) {
        std::fprintf(log, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(log);
    });
    for (const SimDutConfig& config : duts) {
        std::string error;
        // A device whose address cannot be bound ends the run with status 2, as the usage text
        // promises for bind errors.
        if (!server.add(config, &error)) {
            std::fprintf(stderr, "radado-sim-dut: %s\n", error.c_str());
            return 2;
        }
        // "blank" stands in for an empty serial number. Each optional part is a label/value pair
        // of %s that prints as two empty strings when the setting is unset.
        std::fprintf(log, "%s: serving on port %u (%s device)%s%s%s%s\n", dottedIp(config.ip).c_str(), config.port,
                     config.identity.deviceSn.empty() ? "blank" : config.identity.deviceSn.c_str(),
                     config.mdnsName.empty() ? "" : ", mDNS name ", config.mdnsName.c_str(),
                     config.resetInterface.empty() ? "" : ", factory-reset frames on ",
                     config.resetInterface.c_str());
    }
    if (rf)
        std::fprintf(log, "receiving the generator's carrier from and transmitting into the station model %s\n",
                     rf->path().c_str());
    if (!paths.fab.empty())
        std::fprintf(log, "cable losses from %s: receive at %zu frequencies, transmit at %zu\n", paths.fab.c_str(),
                     rxLoss.size(), txLoss.size());
    std::fflush(log);

    // The signals are blocked except inside the wait, so none is lost between
    // a check of the flags and the next wait.
    sigset_t handled, waitMask;
    // sigprocmask stores the mask that was in force before blocking into waitMask. serveOnce hands
    // waitMask to the wait, so the four signals are deliverable only there.
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &waitMask);
    // The handler's mask is empty and no flags are set; each handler is installed only after the
    // signals are blocked.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);

    // Each pass waits at most 1000 ms, then checks the flags. A failing wait ends the run with
    // status 2.
    while (!gStop) {
        if (!server.serveOnce(1000, &waitMask)) {
            std::fprintf(stderr, "radado-sim-dut: wait failed: %s\n", std::strerror(errno));
            return 2;
        }
        if (gApInfo) {
            gApInfo = 0;
            for (std::size_t i = 0; i < server.size(); ++i)
                if (!server.sendApInfo(i))
                    std::fprintf(log, "%s: no engine heard yet, identity record not sent\n",
                                 server.dut(i).name().c_str());
            std::fflush(log);
        }
        if (gButton) {
            gButton = 0;
            for (std::size_t i = 0; i < server.size(); ++i)
                if (!server.pressButton(i))
                    std::fprintf(log, "%s: no engine heard yet, button press not sent\n", server.dut(i).name().c_str());
            std::fflush(log);
        }
    }
    // The violations of all devices are summed; the exit status is 1 if any device saw one.
    uint64_t total = 0;
    for (std::size_t i = 0; i < server.size(); ++i) {
        total += server.dut(i).violationCount();
        std::fprintf(log, "%s: %llu violations\n", server.dut(i).name().c_str(),
                     static_cast<unsigned long long>(server.dut(i).violationCount()));
    }
    std::fflush(log);
    return total == 0 ? 0 : 1;
}
