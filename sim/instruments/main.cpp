// radado-sim-instruments: the station's signal generator and spectrum
// analyzers, simulated on loopback addresses of their own, for dry runs of
// the engine without instruments.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "InstrumentServer.h"
#include "model/RfModel.h"

namespace {

// Written only by the signal handler and read by the serve loop; volatile sig_atomic_t keeps that
// write and read well defined across the handler.
volatile sig_atomic_t gStop = 0;

// Only raises the flag, which keeps the handler async-signal-safe; the loop sees it once serveOnce
// returns.
void onSignal(int) { gStop = 1; }

// The format takes kGarbageReply, kDefaultSplitGapMs and instrumentSettingHelp() as arguments, so
// its %s, %d and %s must stay in that order.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: radado-sim-instruments [--generator IP] [--analyzer IP] [--e8600b IP]\n"
                 "                              [--fault NAME=FAULT]... [--set NAME.KEY=VALUE]... [--log FILE]\n"
                 "                              [--model FILE] [--capture DIR] [--faults PERCENT[,SEED]]\n"
                 "\n"
                 "Serves each instrument given on its own address (127.0.0.20, 127.0.0.21, ...):\n"
                 "  --generator IP   signal generator over VXI-11 (portmapper on IP:111)\n"
                 "  --analyzer IP    spectrum analyzer over VXI-11 (portmapper on IP:111)\n"
                 "  --e8600b IP      E8600B analyzer, SCPI lines on IP:5025\n"
                 "\n"
                 "--fault NAME=FAULT[@COMMAND][#TIMES] spoils the answers of instrument NAME (generator,\n"
                 "analyzer, e8600b), or with @COMMAND only those to commands beginning with COMMAND (any\n"
                 "case), or with #TIMES only the first TIMES messages it hits, after which it answers well:\n"
                 "  refuse       nothing listens on the instrument's ports\n"
                 "  close        the answer is cut in the middle and the connection closed\n"
                 "  garbage      replies are replaced by \"%s\"\n"
                 "  late:MS      answers are sent MS milliseconds late\n"
                 "  silent       no answer at all; the connection stays open\n"
                 "  split[:MS]   each answer goes in three TCP segments, MS apart (%d)\n"
                 "\n"
                 "--faults PERCENT[,SEED] hits that share of the messages (0 to 100 percent) to instruments\n"
                 "without a --fault with a fault chosen at random, each logged as \"FAULT <kind>\": drop (the\n"
                 "connection closes in the middle of the answer), late (200 to 1500 ms), overdue (6.5 to 9 s,\n"
                 "beyond the engine's time-outs), silent (never answered); SEED makes the run repeatable\n"
                 "\n"
                 "--set NAME.KEY=VALUE sets what instrument NAME reports:\n"
                 "%s"
                 "\n"
                 "  --log FILE    append the log to FILE instead of standard output\n"
                 "  --model FILE  the station model shared with radado-sim-dut --model FILE (created when\n"
                 "                missing): the generator publishes its level and frequency there, and the\n"
                 "                analyzers read the devices' transmission from it\n"
                 "  --capture DIR keep each command's reply as one file in DIR, for fuzz seeds\n"
                 "\n"
                 "Prints \"ready\" (on standard output too) once every instrument listens.\n"
                 "SIGINT, SIGTERM end it with status 0; status 2 for a usage or bind error.\n",
                 kGarbageReply, kDefaultSplitGapMs, instrumentSettingHelp());
}

// The pointer points into the vector and is valid only until the vector grows; parseArgs looks
// configs up for --fault and --set only after every instrument has been pushed. Duplicates are
// refused, so at most one config matches a kind.
InstrumentConfig* configFor(std::vector<InstrumentConfig>& configs, InstrumentKind kind) {
    for (InstrumentConfig& c : configs)
        if (c.kind == kind) return &c;
    return nullptr;
}

// A percent of 0 leaves random faults off, because main enables them only above 0; with no seed,
// main draws one.
struct RandomFaults {
    double percent = 0;
    std::optional<uint32_t> seed;
};

// "PERCENT" or "PERCENT,SEED".
bool parseRandomFaults(std::string_view text, RandomFaults& faults) {
    // Without a comma, find gives npos and substr(0, npos) takes the whole text as the percent;
    // "12.5,7" gives 12.5 and seed 7.
    std::size_t comma = text.find(',');
    std::string percent(text.substr(0, comma));
    char* end = nullptr;
    double value = std::strtod(percent.c_str(), &end);
    // strtod must consume the whole percent text, so "5x" is refused; the negated range test also
    // refuses NaN, since every comparison with NaN is false, as well as "150" or "-1".
    if (percent.empty() || end != percent.c_str() + percent.size() || !(value >= 0 && value <= 100)) return false;
    faults.percent = value;
    if (comma == std::string_view::npos) return true;
    std::string_view seed = text.substr(comma + 1);
    uint32_t number = 0;
    // from_chars accepts no sign and no spaces and fails on values beyond uint32_t, so "5,-1" and
    // "5,4294967296" are refused, as is "5," by the empty check.
    auto [ptr, ec] = std::from_chars(seed.data(), seed.data() + seed.size(), number);
    if (seed.empty() || ec != std::errc() || ptr != seed.data() + seed.size()) return false;
    faults.seed = number;
    return true;
}

// Options come in pairs of name and value. Instrument options ("--" plus a name kindFromName
// knows) are applied at once, while --fault and --set are only collected. Every refusal prints its
// reason and returns false, and -h or --help exits with 0 on the spot.
bool parseArgs(int argc, char** argv, std::vector<InstrumentConfig>& configs, StationModel& model,
               std::string& logPath, std::string& modelPath, std::string& capturePath, RandomFaults& faults) {
    struct Pending {
        std::string_view option, value;
    };
    // The views point into argv, which lasts for the whole run, so they stay valid after the loop.
    std::vector<Pending> later;  // --fault and --set may come before the instrument
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        }
        // An option in last place has no value and is refused; a value is never checked for being
        // an option, so "--log -h" logs to a file named "-h".
        if (i + 1 >= argc) {
            std::fprintf(stderr, "radado-sim-instruments: %s needs a value\n", argv[i]);
            return false;
        }
        // The ++i consumes the value, so argv[i - 1] is the option name in the messages below.
        std::string_view value = argv[++i];
        if (arg == "--log") {
            logPath = value;
        } else if (arg == "--model") {
            modelPath = value;
        } else if (arg == "--capture") {
            capturePath = value;
        } else if (arg == "--faults") {
            if (!parseRandomFaults(value, faults)) {
                std::fprintf(stderr, "radado-sim-instruments: --faults %s: expected PERCENT[,SEED]\n", argv[i]);
                return false;
            }
        } else if (arg == "--fault" || arg == "--set") {
            later.push_back({arg, value});
        } else if (arg.starts_with("--") && kindFromName(arg.substr(2))) {
            InstrumentKind kind = *kindFromName(arg.substr(2));
            if (configFor(configs, kind)) {
                std::fprintf(stderr, "radado-sim-instruments: %s given twice\n", argv[i - 1]);
                return false;
            }
            InstrumentConfig config;
            config.kind = kind;
            config.ip = value;
            configs.push_back(config);
        } else {
            std::fprintf(stderr, "radado-sim-instruments: unknown argument %s\n", argv[i - 1]);
            return false;
        }
    }
    for (const Pending& p : later) {
        // --fault splits at the first '=' and --set at the first '.', so "analyzer=late:200" gives
        // "analyzer" and "late:200", and "generator.level=-10" gives "generator" and "level=-10".
        std::size_t split = p.option == "--fault" ? p.value.find('=') : p.value.find('.');
        std::optional<InstrumentKind> kind;
        // With no separator the kind stays empty, which is reported as no such instrument.
        if (split != std::string_view::npos) kind = kindFromName(p.value.substr(0, split));
        InstrumentConfig* config = kind ? configFor(configs, *kind) : nullptr;
        if (!config) {
            std::fprintf(stderr, "radado-sim-instruments: %.*s %.*s: no such instrument given\n",
                         static_cast<int>(p.option.size()), p.option.data(), static_cast<int>(p.value.size()),
                         p.value.data());
            return false;
        }
        // split is known not to be npos here, because a config was found only through a kind
        // parsed from the text before it.
        std::string_view rest = p.value.substr(split + 1);
        std::string error;
        bool ok = false;
        if (p.option == "--fault") {
            std::optional<Fault> fault = parseFault(rest, &error);
            if (fault) {
                config->fault = *fault;
                ok = true;
            }
        } else {
            // The key ends at the first '=', so a value may itself contain '='.
            std::size_t eq = rest.find('=');
            if (eq == std::string_view::npos)
                error = "expected NAME.KEY=VALUE";
            else
                ok = applyInstrumentSetting(*config, model, rest.substr(0, eq), rest.substr(eq + 1), &error);
        }
        if (!ok) {
            std::fprintf(stderr, "radado-sim-instruments: %.*s %.*s: %s\n", static_cast<int>(p.option.size()),
                         p.option.data(), static_cast<int>(p.value.size()), p.value.data(), error.c_str());
            return false;
        }
    }
    // With no instrument nothing would be served, so this too counts as a usage error.
    if (configs.empty()) std::fprintf(stderr, "radado-sim-instruments: no instrument given\n");
    return !configs.empty();
}

}  // namespace

// Setup runs in order: arguments, station model, log, server, instruments, random faults, then
// "ready"; any failure before the loop ends the run with status 2.
int main(int argc, char** argv) {
    std::vector<InstrumentConfig> configs;
    StationModel model;
    std::string logPath, modelPath, capturePath;
    RandomFaults faults;
    if (!parseArgs(argc, argv, configs, model, logPath, modelPath, capturePath, faults)) {
        usage(stderr);
        return 2;
    }
    // Declared before the server, so it is destroyed after it; the raw pointer in model.rf stays
    // valid for the server's whole life.
    std::unique_ptr<RfModel> rf;
    if (!modelPath.empty()) {
        std::string error;
        if (!(rf = RfModel::mapFile(modelPath, &error))) {
            std::fprintf(stderr, "radado-sim-instruments: %s\n", error.c_str());
            return 2;
        }
        // The generator has just been switched on: no carrier yet, whatever
        // an earlier run left in the file.
        rf->resetGenerator();
        model.rf = rf.get();
    }
    FILE* log = stdout;
    // The file is opened in append mode, so one log can collect several runs.
    if (!logPath.empty() && !(log = std::fopen(logPath.c_str(), "a"))) {
        std::fprintf(stderr, "radado-sim-instruments: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
        return 2;
    }
    // Each line is flushed at once, so a file or a pipe shows it without waiting for a buffer to
    // fill.
    InstrumentServer server([log](std::string_view line) {
        std::fprintf(log, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(log);
    });
    // The server gets the model as --set filled it, together with the mapped rf when --model was
    // given.
    server.model() = model;
    server.captureTo(capturePath);
    for (const InstrumentConfig& config : configs) {
        std::string error;
        // The first instrument that cannot be added, for example when its address will not bind,
        // ends the run.
        if (!server.add(config, &error)) {
            std::fprintf(stderr, "radado-sim-instruments: %s\n", error.c_str());
            return 2;
        }
    }
    if (faults.percent > 0) {
        // A drawn seed is logged, so a run can be repeated with --faults PERCENT,SEED.
        uint32_t seed = faults.seed.value_or(std::random_device{}());
        server.setRandomFaults(faults.percent, seed);
        std::fprintf(log, "random faults on %g %% of the messages, seed %u\n", faults.percent, seed);
    }
    if (rf)
        std::fprintf(log, "generator publishes to and analyzers read from the station model %s\n",
                     rf->path().c_str());
    // Printed only after every instrument is added, so a script that waits for it can connect at
    // once; with --log it also goes to standard output.
    std::fprintf(log, "ready\n");
    std::fflush(log);
    if (log != stdout) {
        std::printf("ready\n");
        std::fflush(stdout);
    }

    // The signals are blocked except inside the wait, so none is lost between
    // a check of the flag and the next wait.
    sigset_t handled, waitMask;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM}) sigaddset(&handled, s);
    // sigprocmask stores the mask from before the block in waitMask, and serveOnce gets that mask
    // for its wait.
    sigprocmask(SIG_BLOCK, &handled, &waitMask);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM}) sigaction(s, &action, nullptr);
    // A write to a peer that has closed then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    // The flag is checked after each serveOnce, whose wait is bounded at 1000 ms; a failed wait
    // ends the run with status 2.
    while (!gStop) {
        if (!server.serveOnce(1000, &waitMask)) {
            std::fprintf(stderr, "radado-sim-instruments: wait failed: %s\n", std::strerror(errno));
            return 2;
        }
    }
    // A stop by SIGINT or SIGTERM ends with status 0, as the usage text says.
    return 0;
}
