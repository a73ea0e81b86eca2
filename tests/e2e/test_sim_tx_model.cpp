// The transmit side of the virtual station: the simulated device's transmit
// tests set its output power, which reaches the simulated analyzers through
// the transmit cable; the analyzers are read with the engine's own driver,
// in-process and as the two programs sharing a model file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lxi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/CJsonTool.h"
#include "config/FabConfig.h"
#include "device/tsp_ump.h"
#include "dut/SimDut.h"
#include "e2e/Process.h"
#include "e2e/ServedInstruments.h"
#include "instrument/Analyzer.h"
#include "instruments/InstrumentServer.h"
#include "model/RfModel.h"
#include "util/TestResponse.h"
#include "util/UniqueFd.h"

namespace {

using namespace std::chrono_literals;

// Loopback addresses for the device and the two analyzers. kDutIp is also the address the
// standalone device program is told to serve and that UdpEngine sends to.
constexpr char kDutIp[] = "127.0.0.2";
constexpr char kAnalyzerIp[] = "127.0.0.21";
constexpr char kE8600bIp[] = "127.0.0.22";
// cfg/fab.cfg's txPaths at 5180 and 5500 MHz, and the default tx_loss_error.
constexpr double kLoss5180 = 21.4;
constexpr double kLoss5500 = 23.5;
// Together with kLoss5180 this gives 21.7 dB, the cable's true loss at 5180 MHz in the
// expectations below. The station compensates only 21.4, so a compensated reading comes out 0.3 dB
// below the port's output.
constexpr double kLossError = 0.3;
constexpr double kTolerance = 0.01;  // the model keeps hundredths of a dB

// The text of the device's one answer to a test operation.
std::optional<std::string> answerOf(std::span<const uint8_t> reply) {
    // The answer is returned only when the reply is one well-formed test-operation reply, with no
    // problems found and at least four payload bytes. Those first four bytes come before the text
    // and are dropped.
    Problems problems;
    std::optional<TspView> frame = checkTspFrame(reply, problems);
    if (!frame || !problems.empty() || frame->type != TSP_TEST_OPER_REPLY || frame->payload.size() < 4)
        return std::nullopt;
    return std::string(frame->payload.begin() + 4, frame->payload.end());
}

// A test operation as the engine frames it; test operations need no session.
Frame testOperation(uint32_t sequence, const std::string& line) {
    // The payload is the sequence number as four little-endian bytes, then the command line ended
    // by CR LF. clearFrame wraps it as a TSP_TEST_OPER frame.
    Frame request;
    appendLe32(request, sequence);
    request.insert(request.end(), line.begin(), line.end());
    request.push_back('\r');
    request.push_back('\n');
    return clearFrame(TSP_TEST_OPER, request);
}

// A device driven in-process, transmitting into `rf` through cables with
// the station's losses.
class TxDevice {
public:
    // Options are appended straight to the address, so they start with ':' as in ":tx_port=B". The
    // model and the loss table are set after parsing. Only 5180 and 5500 MHz carry losses (21.4
    // and 23.5 dB), and the cases show tx_loss_error adding to the loss the analyzers see.
    explicit TxDevice(RfModel& rf, const std::string& options = "", const std::string& ip = kDutIp) {
        SimDutConfig config;
        std::string error;
        EXPECT_TRUE(parseDutArgument(ip + options, config, &error)) << error;
        config.rf = &rf;
        config.txLossDb = {{5180, kLoss5180}, {5500, kLoss5500}};
        dut = std::make_unique<SimDut>(config);
    }

    // Each call uses the next sequence number. Anything other than exactly one reply frame, or a
    // frame answerOf rejects, gives nullopt, which compares unequal to any expected answer.
    std::optional<std::string> ask(const std::string& line) {
        std::vector<Frame> replies = dut->handle(testOperation(sequence_++, line), 0);
        if (replies.size() != 1) return std::nullopt;
        return answerOf(replies[0]);
    }

    std::unique_ptr<SimDut> dut;

private:
    uint32_t sequence_ = 1;
};

struct Tssi {
    // Every field starts at -1, so an unread value stands out; tssiOf either fills all four or
    // returns nothing.
    int sar10 = -1, sarAvg = -1, bbAg = -1, rfAg = -1;
};

// A TSSI reading as the engine takes it: its own answer parser, then the
// JSON, which must hold every key as an integer.
std::optional<Tssi> tssiOf(const std::optional<std::string>& answer) {
    TestResponse response{};
    // parseTestResponse must return 1, report ok and carry JSON, so an ERROR answer yields
    // nullopt.
    if (!answer || parseTestResponse(answer->c_str(), &response) != 1 || !response.ok || response.json.empty())
        return std::nullopt;
    CJsonTree json(cJSON_Parse(response.json.c_str()));
    Tssi t;
    std::pair<const char*, int*> fields[] = {
        {"sar10", &t.sar10}, {"sar_avg", &t.sarAvg}, {"bb_ag", &t.bbAg}, {"rf_ag", &t.rfAg}};
    for (auto [key, value] : fields) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), key);
        // A missing key, a non-number, or a fractional value such as 480.5 (where valuedouble
        // differs from valueint) rejects the whole reading.
        if (!cJSON_IsNumber(item) || item->valuedouble != item->valueint) return std::nullopt;
        *value = item->valueint;
    }
    return t;
}

// --- the device ----------------------------------------------------------

TEST(SimTxDevice, OpenLoopPowerFollowsMaxRfAndGains) {
    struct Case {
        const char* name;
        std::string options;
        const char* request;
        TxKind kind;
        int mhz;
        double analyzerInput;  // dBm: the cabled port's output minus the true loss
        int sarAvg;            // path A's sensor code
    } cases[] = {
        {"station start", "", "test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=3&b_gain=3", TxKind::kTssi, 5180,
         10 - 21.7, 480},
        {"16 dBm", "", "test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=3&b_gain=3", TxKind::kTssi, 5180,
         16 - 21.7, 576},
        {"gains", "", "test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=5&b_gain=1", TxKind::kTssi, 5180, 17 - 21.7,
         592},
        {"cable on B", ":tx_port=B", "test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=5&b_gain=1", TxKind::kTssi,
         5180, 15 - 21.7, 592},
        {"weaker transmitter", ":tx_max=25", "test_run_tssi ctrl=open&freq=5180&max_rf=14", TxKind::kTssi, 5180,
         11 - 21.7, 496},
        {"aging, gains at their defaults", "", "test_run_tssi ctrl=open&freq=5500&max_rf=20&duty_ratio=50",
         TxKind::kTssi, 5500, 10 - 23.8, 480},
        {"flatness spectrum", "", "test_run_tssi freq=5500&output=18&duty_ratio=50", TxKind::kSpectrum, 5500,
         18 - 23.8, 608},
        {"tone", "", "test_singletune freq=5180&max_rf=20&a_gain=0&b_gain=0", TxKind::kTone, 5180, 8.5 - 21.7, 456},
        {"frequency not in the table", "", "test_run_tssi ctrl=open&freq=5745&max_rf=20", TxKind::kTssi, 5745,
         10 - 0.3, 480},
        {"other cable error", ":tx_loss_error=1", "test_run_tssi ctrl=open&freq=5180&max_rf=20", TxKind::kTssi, 5180,
         10 - 22.4, 480},
    };
    // In these cases the port output is 30 dB less max_rf (25 with tx_max=25), plus half a dB per
    // gain step above 3 on the cabled port. For example, max_rf=14 with a_gain=5 gives 17 dBm on
    // A, and b_gain=1 gives 15 on B. analyzerInput subtracts 21.7; at 5745 MHz only the 0.3 error
    // remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh model and device, so nothing carries over from the case before.
        RfModel rf;
        TxDevice device(rf, c.options);
        ASSERT_EQ(device.ask(c.request), "OK");
        Transmission t = rf.transmission();
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.device, device.dut->config().ip);
        EXPECT_DOUBLE_EQ(t.frequencyMhz, c.mhz);
        EXPECT_NEAR(t.powerDbm, c.analyzerInput, kTolerance);
        std::optional<Tssi> tssi = tssiOf(device.ask("test_get_tssi"));
        ASSERT_TRUE(tssi.has_value());
        // The sensor code is 16 per dB above -20 dBm on path A: 10 dBm gives 480, 16 gives 576 and
        // 17 gives 592. It reads path A even with the cable on B, so the two gain cases share 592.
        EXPECT_EQ(tssi->sarAvg, c.sarAvg);
        EXPECT_EQ(tssi->sar10, c.sarAvg);
        EXPECT_TRUE(device.dut->violations().empty());
    }
}

TEST(SimTxDevice, ClosedLoopHoldsTheSensorOnTheReferenceCode) {
    struct Case {
        std::string options;
        const char* parameters;
        double pathA, pathB;  // dBm at the ports
        int sarAvg;
    } cases[] = {
        // code 576 is 16 dBm; B is 1.2 dB low until b_gain makes up for it
        {"", "ref_code=576&init_gain=14&a_gain=3&b_gain=3", 16, 14.8, 576},
        {"", "ref_code=581&init_gain=14&a_gain=3&b_gain=3", 16.3125, 15.1125, 581},
        {"", "ref_code=576&init_gain=14&a_gain=3&b_gain=6", 16, 16.3, 576},
        // the sensor sits on port A: the loop takes a_gain out
        {"", "ref_code=576&init_gain=14&a_gain=5&b_gain=3", 16, 14.8, 576},
        {":tx_b_offset=0", "ref_code=576&init_gain=14&a_gain=3&b_gain=3", 16, 16, 576},
        // no code yet: open loop at max_rf = init_gain, which the station reads the code of
        {"", "ref_code=0&init_gain=14&a_gain=3&b_gain=3", 16, 16, 576},
        {"", "ref_code=0&init_gain=20&a_gain=3&b_gain=5", 10, 11, 480},
    };
    for (const Case& c : cases) {
        // Each request runs once with the cable on A and once on B, each time with a fresh model.
        // Adding back 21.7 dB recovers the port output. For example, ref_code=581 gives 581/16 -
        // 20 = 16.3125 dBm on A and 1.2 dB less, 15.1125, on B. With ref_code=0 and b_gain=5, B
        // sits two half-dB steps above A's 10 dBm.
        std::string request = std::string("test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&") + c.parameters;
        SCOPED_TRACE(c.options + " " + request);
        for (char port : {'A', 'B'}) {
            RfModel rf;
            TxDevice device(rf, c.options + ":tx_port=" + port);
            ASSERT_EQ(device.ask(request), "OK");
            EXPECT_NEAR(rf.transmission().powerDbm + kLoss5180 + kLossError, port == 'A' ? c.pathA : c.pathB,
                        kTolerance)
                << port;
            std::optional<Tssi> tssi = tssiOf(device.ask("test_get_tssi"));
            ASSERT_TRUE(tssi.has_value());
            EXPECT_EQ(tssi->sarAvg, c.sarAvg);
        }
    }
}

TEST(SimTxDevice, TransmitOperationsFollowTheDevicesState) {
    struct Step {
        const char* request;
        const char* answer;
        TxKind after;  // what the model holds then
    } steps[] = {
        {"test_get_tssi", "ERROR: tx test not running", TxKind::kNone},
        {"test_singletune freq=5180&max_rf=20", "OK", TxKind::kTone},
        {"test_get_tssi", R"(VALUE:{"sar10":480,"sar_avg":480,"bb_ag":3,"rf_ag":20})", TxKind::kTone},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=3&b_gain=3", "OK", TxKind::kTssi},
        {"test_get_tssi", R"(VALUE:{"sar10":576,"sar_avg":576,"bb_ag":3,"rf_ag":14})", TxKind::kTssi},
        {"test_run_rssi freq=5180", "OK", TxKind::kTssi},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=64", "ERROR: bad parameter", TxKind::kTssi},
        {"test_get_tssi", R"(VALUE:{"sar10":576,"sar_avg":576,"bb_ag":3,"rf_ag":14})", TxKind::kTssi},
        {"test_stop", "OK", TxKind::kNone},
        {"test_get_tssi", "ERROR: tx test not running", TxKind::kNone},
        {"test_get_rssi", "ERROR: rx test not running", TxKind::kNone},
        {"test_stop", "OK", TxKind::kNone},
        {"test_run_tssi freq=5500&output=18&duty_ratio=50", "OK", TxKind::kSpectrum},
        {"test_get_tssi", R"(VALUE:{"sar10":608,"sar_avg":608,"bb_ag":3,"rf_ag":12})", TxKind::kSpectrum},
    };
    RfModel rf;
    TxDevice device(rf);
    // One device and model take the steps in order, and each answer must also parse with the
    // engine's parser. test_run_rssi leaves the transmission alone, the refused max_rf=64 keeps
    // the previous TSSI state (rf_ag 14), and a second test_stop still answers OK. output=18
    // reports rf_ag 12.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        std::optional<std::string> answer = device.ask(step.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, step.answer);
        TestResponse response{};
        EXPECT_EQ(parseTestResponse(answer->c_str(), &response), 1) << *answer;
        EXPECT_EQ(rf.transmission().kind, step.after);
    }
    // Another device stopping does not end this one's transmission; this
    // one switched off does.
    TxDevice(rf, "", "127.0.0.3").ask("test_stop");
    EXPECT_EQ(rf.transmission().kind, TxKind::kSpectrum);
    // Destroying the SimDut ends its transmission in the model.
    device.dut.reset();
    EXPECT_EQ(rf.transmission().kind, TxKind::kNone);
}

TEST(SimTxDevice, MalformedParametersChangeNothing) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {"test_run_tssi", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=half&freq=5180&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=0&freq=5180&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=0&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=100001&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=-1", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20.5", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20&a_gain=x", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20&duty_ratio=101", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20&max_rf=10", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&&freq=5180&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20&", "ERROR: bad parameter"},
        {"test_run_tssi =open&freq=5180&max_rf=20", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&init_gain=14", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=close&freq=5180&ref_code=576", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=close&freq=5180&ref_code=4096&init_gain=14", "ERROR: bad parameter"},
        {"test_run_tssi ctrl=close&tssi_period=x&freq=5180&ref_code=576&init_gain=14", "ERROR: bad parameter"},
        {"test_run_tssi freq=5500&duty_ratio=50", "ERROR: bad parameter"},
        {"test_run_tssi freq=5500&output=51", "ERROR: bad parameter"},
        {"test_singletune freq=5180", "ERROR: bad parameter"},
        {"test_singletune freq=5180&max_rf=20&b_gain=64", "ERROR: bad parameter"},
        // unknown keys and blanks around the parameters are no fault
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20&colour=red", "OK"},
        {"test_run_tssi   ctrl=open&freq=5180&max_rf=20  ", "OK"},
    };
    RfModel rf;
    TxDevice device(rf);
    // The baseline is open loop at max_rf=20: 10 dBm out, -11.7 dBm at the analyzer, code 480.
    // Every case, accepted or refused, must leave exactly this; the two accepted cases repeat the
    // baseline's parameters.
    ASSERT_EQ(device.ask("test_run_tssi ctrl=open&freq=5180&max_rf=20"), "OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(device.ask(c.request), c.answer);
        Transmission t = rf.transmission();
        EXPECT_EQ(t.kind, TxKind::kTssi);
        EXPECT_NEAR(t.powerDbm, 10 - 21.7, kTolerance);
        // A failed reading becomes Tssi{} with sarAvg -1, failing the comparison instead of
        // throwing.
        EXPECT_EQ(tssiOf(device.ask("test_get_tssi")).value_or(Tssi{}).sarAvg, 480);
    }
}

TEST(SimTxDevice, StuckDeviceSwingsAboutThePowerOfItsFirstRequest) {
    struct Step {
        const char* request;
        double stuck, free;  // the output on A, dBm
    } steps[] = {
        {"test_run_tssi ctrl=open&freq=5180&max_rf=20", 10, 10},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=14", 11.5, 16},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=7", 8.5, 18},
        {"test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=0&init_gain=16", 11.5, 14},
        {"test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=600&init_gain=16", 8.5, 17.5},
        {"test_stop", 0, 0},
        {"test_run_tssi ctrl=open&freq=5180&max_rf=14", 11.5, 16},
    };
    // Two identical devices, one with tx_stuck=1, each on its own model, take the same requests.
    // The stuck output stays within 1.5 dB of the 10 dBm the first request set: max_rf=14 gives
    // 11.5 instead of 16, a_gain=7 gives 8.5 instead of 18, and after test_stop the same request
    // gives 11.5 again.
    RfModel stuckRf, freeRf;
    TxDevice stuck(stuckRf, ":tx_stuck=1"), free(freeRf, ":tx_stuck=0");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        ASSERT_EQ(stuck.ask(step.request), "OK");
        ASSERT_EQ(free.ask(step.request), "OK");
        // After test_stop there is no transmission to read, so this step only checks that both
        // devices answered OK.
        if (std::string_view(step.request) == "test_stop") continue;
        EXPECT_NEAR(stuckRf.transmission().powerDbm + 21.7, step.stuck, kTolerance);
        EXPECT_NEAR(freeRf.transmission().powerDbm + 21.7, step.free, kTolerance);
        // The stuck device's sensor follows its actual output; for example, 11.5 dBm is code
        // lround(16 * 31.5) = 504.
        EXPECT_EQ(tssiOf(stuck.ask("test_get_tssi")).value_or(Tssi{}).sarAvg, std::lround(16 * (step.stuck + 20)));
    }
}

TEST(SimTxDevice, NoiseJittersTheSensorCodesWithinItsBoundRepeatably) {
    // A fresh device with tx_noise=0.5 at max_rf=14 (16 dBm) gives 200 TSSI readings of two codes
    // each. It stops early on any failure, which the size check then catches.
    auto readings = [] {
        RfModel rf;
        TxDevice device(rf, ":tx_noise=0.5");
        std::vector<int> codes;
        if (device.ask("test_run_tssi ctrl=open&freq=5180&max_rf=14") != "OK") return codes;
        EXPECT_DOUBLE_EQ(rf.transmission().noiseDb, 0.5);
        for (int i = 0; i < 200; ++i) {
            std::optional<Tssi> t = tssiOf(device.ask("test_get_tssi"));
            if (!t) return codes;
            codes.push_back(t->sar10);
            codes.push_back(t->sarAvg);
        }
        return codes;
    };
    std::vector<int> first = readings();
    ASSERT_EQ(first.size(), 400u);
    auto [low, high] = std::minmax_element(first.begin(), first.end());
    // 16 dBm is code 576; half a dB is 8 codes
    EXPECT_GE(*low, 568);
    EXPECT_LE(*low, 570);
    EXPECT_GE(*high, 582);
    EXPECT_LE(*high, 584);
    // A second run from scratch must give the same 400 codes, so the noise repeats for the same
    // setup.
    EXPECT_EQ(readings(), first);
}

// --- the analyzers, through the engine's driver ------------------------

// The LXI analyzer and the E8600B served in-process, reading the
// transmission from the model a device in-process writes.
class SimTxAnalyzer : public ::testing::Test, public ServedInstruments {
protected:
    // Skips unless the analyzer address can be served. It then registers both analyzers and points
    // the server's model at rf_, so they read what devices write there. rf_ is set before start().
    // Both analyzers are then opened through the engine's driver.
    void SetUp() override {
        if (!canServeInstrumentsOn(kAnalyzerIp))
            GTEST_SKIP() << "port 111 on " << kAnalyzerIp << " cannot be bound (not root in a private namespace)";
        lxi_init();
        std::string error;
        ASSERT_TRUE(add(InstrumentKind::kAnalyzer, kAnalyzerIp, &error)) << error;
        ASSERT_TRUE(add(InstrumentKind::kE8600b, kE8600bIp, &error)) << error;
        server_.model().rf = &rf_;
        start();
        initAnalyzer(&lxi_);
        initAnalyzer(&e8600b_);
        ASSERT_GE(openAnalyzer(&lxi_, kAnalyzerIp), 0);
        ASSERT_EQ(queryAnalyzerName(&lxi_), 1);
        ASSERT_GE(openAnalyzerE8600B(&e8600b_, kE8600bIp), 0);
    }
    void TearDown() override {
        if (isAnalyzerOpen(&lxi_)) closeAnalyzer(&lxi_);
        if (isAnalyzerOpen(&e8600b_)) closeAnalyzer(&e8600b_);
        // The loop reads rf_, which goes before the base class stops it.
        stop();
    }

    // Sets spectrum analysis at the centre with the loss the station compensates, then queries
    // ACP. Any non-zero status gives nullopt.
    std::optional<AcpReading> acp(Analyzer& analyzer, int centreMhz, double lossDb) {
        if (setSpectrumAnalysis(&analyzer, centreMhz, static_cast<float>(lossDb)) != 0) return std::nullopt;
        AcpReading reading{};
        if (queryAnalyzerACPower(&analyzer, &reading) != 0) return std::nullopt;
        return reading;
    }
    // Power at the centre, and the channels 40 MHz either side relative to it.
    std::optional<AcpReading> channels(int centreMhz) {
        AcpReading reading{};
        if (setCHPowerInterface(&lxi_) != 0 || queryAnalyzerCHPower(&lxi_, &reading, centreMhz, 1) != 0)
            return std::nullopt;
        return reading;
    }
    // Asks for up to 64 values of the trace and keeps as many as the driver reports. A negative
    // count leaves the vector empty.
    std::vector<double> logPlot(int trace) {
        std::vector<double> values(64);
        int n = queryLogPlot(&lxi_, trace, values.data(), static_cast<int>(values.size()));
        values.resize(static_cast<std::size_t>(std::max(n, 0)));
        return values;
    }

    // Shared by every device a test creates and read by the served analyzers.
    RfModel rf_;
    Analyzer lxi_{}, e8600b_{};
};

// ASSERT inside a void helper returns only from the helper, so a missing reading fails without the
// field checks running.
void expectReading(const std::optional<AcpReading>& r, double power, double low, double high) {
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->power, power, kTolerance);
    EXPECT_NEAR(r->low, low, kTolerance);
    EXPECT_NEAR(r->high, high, kTolerance);
}

TEST_F(SimTxAnalyzer, AcpAndChannelPowerFollowTheDeviceThroughTheCable) {
    struct Case {
        const char* name;
        std::string options;
        const char* parameters;
        double lossDb;  // what the station compensates
        double power, acpLow, acpHigh, channelLow, channelHigh;
    } cases[] = {
        // 16 dBm out, 0.3 dB more loss than the station knows of
        {"16 dBm", "", "ctrl=open&freq=5180&max_rf=14", kLoss5180, 15.7, -41, -39, -55, -54},
        {"weaker, less leakage", "", "ctrl=open&freq=5180&max_rf=20", kLoss5180, 9.7, -50, -48, -64, -63},
        {"other cable error", ":tx_loss_error=1", "ctrl=open&freq=5180&max_rf=14", kLoss5180, 15, -41, -39, -55, -54},
        {"cable on B", ":tx_port=B", "ctrl=open&freq=5180&max_rf=14&b_gain=5", kLoss5180, 16.7, -39.5, -37.5, -53.5,
         -52.5},
        {"closed loop", "", "ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=581&init_gain=14", kLoss5180,
         16.0125, -40.53, -38.53, -54.53, -53.53},
        {"no loss compensated: the input", "", "ctrl=open&freq=5180&max_rf=14", 0, -5.7, -41, -39, -55, -54},
        {"other frequency", "", "ctrl=open&freq=5500&max_rf=14", kLoss5500, 15.7, -41, -39, -55, -54},
    };
    // Each case's device transmits into rf_, and its destruction at the end of the iteration ends
    // the transmission before the next case. Power is the port output less the true loss plus
    // lossDb: 16 - 21.7 + 21.4 = 15.7, or -5.7 with nothing compensated. Leakage moves 1.5 dB per
    // dB of output: 10 dBm gives -50/-48, and 16.3125 gives -41 + 0.47 = -40.53.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxDevice device(rf_, c.options);
        ASSERT_EQ(device.ask(std::string("test_run_tssi ") + c.parameters), "OK");
        // The analyzers are tuned to the frequency the model holds, rounded to whole MHz.
        int mhz = static_cast<int>(std::lround(rf_.transmission().frequencyMhz));
        expectReading(acp(lxi_, mhz, c.lossDb), c.power, c.acpLow, c.acpHigh);
        expectReading(acp(e8600b_, mhz, c.lossDb), c.power, c.acpLow, c.acpHigh);
        expectReading(channels(mhz), c.power, c.channelLow, c.channelHigh);
    }
}

TEST_F(SimTxAnalyzer, AwayFromTheCarrierAndAfterTheStopTheReadingsAreStatic) {
    TxDevice device(rf_);
    ASSERT_EQ(device.ask("test_run_tssi ctrl=open&freq=5180&max_rf=14"), "OK");
    // Tuned 320 MHz away: the static readings, and the noise floor in every channel.
    expectReading(acp(lxi_, 5500, kLoss5500), -10, -47, -45);
    // The E8600B's static power comes back raised by the compensated loss: 23.5 - 10.
    expectReading(acp(e8600b_, 5500, kLoss5500), kLoss5500 - 10, -47, -45);
    expectReading(channels(5500), -90, 0, 0);
    // Tuned to the channel above the carrier: no ACP there; its channel
    // power is the upper channel's, the carrier is 40 MHz below it and the
    // noise floor 40 MHz above.
    expectReading(acp(lxi_, 5220, kLoss5180), -10, -47, -45);
    // The upper channel sits 54 dB below the 15.7 dBm carrier, at -38.3 dBm. Relative to it, the
    // carrier is 54 dB above and the noise floor is -90 + 38.3 = -51.7 dB.
    expectReading(channels(5220), 15.7 - 54, 54, -90 - (15.7 - 54));
    ASSERT_EQ(device.ask("test_stop"), "OK");
    // After the stop, all three readings are static even at the carrier frequency.
    expectReading(acp(lxi_, 5180, kLoss5180), -10, -47, -45);
    expectReading(acp(e8600b_, 5180, kLoss5180), kLoss5180 - 10, -47, -45);
    expectReading(channels(5180), -10, 0, 0);
}

TEST_F(SimTxAnalyzer, PhaseNoiseTracesOfALiveTone) {
    const std::vector<double> defaults = {-80.5, -90.25, -100.0, -110.75, -120.5};
    TxDevice device(rf_);
    ASSERT_EQ(device.ask("test_singletune freq=5180&max_rf=20&a_gain=0&b_gain=0"), "OK");
    ASSERT_TRUE(acp(lxi_, 5180, kLoss5180).has_value());
    // ACP leaves the analyzer in spectrum analysis, so trace 6 still holds the defaults despite
    // the live tone.
    EXPECT_EQ(logPlot(6), defaults);  // still in spectrum analysis
    ASSERT_EQ(setPhaseNoiseAnalysis(&lxi_), 0);
    ASSERT_EQ(requestAutoTune(&lxi_), 0);

    std::vector<double> curve = logPlot(6);
    ASSERT_EQ(curve.size(), 40u);
    EXPECT_DOUBLE_EQ(curve.front(), -80);
    EXPECT_DOUBLE_EQ(curve.back(), -140);
    // adjacent_find finds no value at or below its successor, so the curve falls strictly from -80
    // to -140.
    EXPECT_TRUE(std::adjacent_find(curve.begin(), curve.end(), std::less_equal<double>()) == curve.end());
    std::vector<double> summary = logPlot(1);
    ASSERT_EQ(summary.size(), 8u);
    EXPECT_NEAR(summary[1], 8.5 - kLossError, kTolerance);  // the tone, less the uncompensated loss
    // Trace 2 takes nothing from the tone and keeps the defaults.
    EXPECT_EQ(logPlot(2), defaults);

    // A TSSI transmission is no tone; and nothing after the stop.
    ASSERT_EQ(device.ask("test_run_tssi ctrl=open&freq=5180&max_rf=20"), "OK");
    // The TSSI transmission replaces the tone, so trace 6 falls back to the defaults. A second
    // tone restores the 40 points.
    EXPECT_EQ(logPlot(6), defaults);
    ASSERT_EQ(device.ask("test_singletune freq=5180&max_rf=20"), "OK");
    EXPECT_EQ(logPlot(6).size(), 40u);
    ASSERT_EQ(device.ask("test_stop"), "OK");
    EXPECT_EQ(logPlot(6), defaults);
    EXPECT_EQ(logPlot(1), defaults);
}

TEST_F(SimTxAnalyzer, ReadingsSetExplicitlyWinOverTheTransmission) {
    using Values = std::vector<double>;
    // A failed reading becomes an empty vector, so the size check fails instead of the element
    // checks.
    auto triple = [](const std::optional<AcpReading>& r) { return r ? Values{r->power, r->low, r->high} : Values{}; };
    auto lxiAcp = [this, triple] { return triple(acp(lxi_, 5180, kLoss5180)); };
    auto e8600bAcp = [this, triple] { return triple(acp(e8600b_, 5180, kLoss5180)); };
    auto channelPowers = [this, triple] { return triple(channels(5180)); };
    // Builds a reader that switches to phase-noise analysis before each read of the given trace.
    auto phaseNoiseTrace = [this](int trace) {
        return [this, trace] {
            setPhaseNoiseAnalysis(&lxi_);
            return logPlot(trace);
        };
    };
    struct Case {
        InstrumentKind kind;
        const char* key;
        const char* value;
        std::function<Values()> read;
        Values expected;
    } cases[] = {
        {InstrumentKind::kAnalyzer, "acp", "1,-30,-31", lxiAcp, {1, -31, -30}},
        {InstrumentKind::kAnalyzer, "chpower", "-20", channelPowers, {-20, 0, 0}},
        // the carrier and the channel above from the tone, the one below as set
        {InstrumentKind::kAnalyzer, "chpower.5140", "-70", channelPowers, {15.7, -70 - 15.7, -54}},
        {InstrumentKind::kAnalyzer, "lplot", "-1,-2", phaseNoiseTrace(6), {-1, -2}},
        {InstrumentKind::kAnalyzer, "lplot.1", "-5", phaseNoiseTrace(1), {-5}},
        {InstrumentKind::kE8600b, "acp", "-9.5,-37,-44.5", e8600bAcp, {kLoss5180 - 9.5, -44.5, -37}},
        {InstrumentKind::kAnalyzer, "reply.FETC:ACPower?", "2,-20,-21", lxiAcp, {2, -21, -20}},
    };
    // A live 16 dBm tone supplies whatever a case does not set: a 15.7 dBm carrier and the upper
    // channel 54 dB down. acp "1,-30,-31" reads back as low -31 and high -30. chpower.5140 sets
    // only the channel below, read relative to the carrier as -70 - 15.7. The E8600B's acp returns
    // raised by the compensated loss.
    TxDevice device(rf_);
    ASSERT_EQ(device.ask("test_singletune freq=5180&max_rf=14"), "OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Clears every override left by the previous case before applying this one. "reply." keys
        // set a raw reply for the named command rather than going through applyInstrumentSetting.
        paused([&](InstrumentServer& s) {
            AnalyzerModel& a = s.model().analyzer;
            a.acp.reset();
            a.channelPowerDbm.reset();
            a.channelPowerByCentre.clear();
            a.logPlot.reset();
            a.logPlotByTrace.clear();
            s.model().e8600b.acp.reset();
            std::string_view key = c.key;
            if (key.starts_with("reply.")) {
                s.setReply(c.kind, key.substr(6), c.value);
                return;
            }
            InstrumentConfig config;
            config.kind = c.kind;
            std::string error;
            ASSERT_TRUE(applyInstrumentSetting(config, s.model(), key, c.value, &error)) << error;
        });
        Values read = c.read();
        ASSERT_EQ(read.size(), c.expected.size());
        for (std::size_t i = 0; i < read.size(); ++i) EXPECT_NEAR(read[i], c.expected[i], kTolerance) << i;
    }
}

TEST_F(SimTxAnalyzer, NoiseJittersEachReadingWithinItsBound) {
    TxDevice device(rf_, ":tx_noise=0.5");
    ASSERT_EQ(device.ask("test_run_tssi ctrl=open&freq=5180&max_rf=14"), "OK");
    std::vector<float> powers;
    for (int i = 0; i < 30; ++i) {
        // Alternates the two analyzers. Every reading must stay within 0.5 dB, plus tolerance, of
        // the noiseless 15.7, -41 and -39.
        std::optional<AcpReading> r = acp(i % 2 ? lxi_ : e8600b_, 5180, kLoss5180);
        ASSERT_TRUE(r.has_value());
        EXPECT_LE(std::abs(r->power - 15.7f), 0.5f + kTolerance);
        EXPECT_LE(std::abs(r->low + 41), 0.5f + kTolerance);
        EXPECT_LE(std::abs(r->high + 39), 0.5f + kTolerance);
        powers.push_back(r->power);
    }
    auto [low, high] = std::minmax_element(powers.begin(), powers.end());
    // A spread above 0.3 dB shows the noise is actually applied to the readings.
    EXPECT_GT(*high - *low, 0.3f);
}

// --- the two programs over one model file -----------------------------

class UdpEngine {
public:
    // Bound to the loopback at port 0, so the system picks the local port the device program
    // replies to.
    UdpEngine() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }

    // Sends one test operation to the device program's port and waits up to 2000 ms for one
    // datagram. A send failure, a timeout or an empty read gives nullopt. The 65536-byte buffer
    // holds any UDP datagram.
    std::optional<std::string> ask(const std::string& line) {
        Frame request = testOperation(sequence_++, line);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5656);
        inet_pton(AF_INET, kDutIp, &to.sin_addr);
        if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return std::nullopt;
        pollfd readable{fd_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 2000) != 1) return std::nullopt;
        Frame reply(65536);
        ssize_t n = ::recv(fd_.get(), reply.data(), reply.size(), 0);
        if (n <= 0) return std::nullopt;
        reply.resize(static_cast<std::size_t>(n));
        return answerOf(reply);
    }

private:
    UniqueFd fd_;
    uint32_t sequence_ = 1;
};

// Checks the process output every 5 ms for up to 5 s, stopping early once the process is no longer
// running. The final search reports whether the text arrived.
bool waitForOutput(Process& p, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (p.running() && p.output().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return p.output().find(text) != std::string::npos;
}

TEST(SimTxStation, TheAnalyzersReadTheDeviceProgramThroughTheModelFile) {
    if (!canServeInstrumentsOn(kAnalyzerIp))
        GTEST_SKIP() << "port 111 cannot be bound (not root in a private namespace)";
    namespace fs = std::filesystem;
    const std::string fabPath = RADADO_SOURCE_DIR "/cfg/fab.cfg";
    auto fab = std::make_unique<FabConfig>();
    initFabConfig(fab.get());
    // The loss is read from the same fab config the device program is given, so the compensation
    // matches the table loss at 5180 MHz.
    ASSERT_TRUE(loadFabConfig(fab.get(), fabPath.c_str()));
    float loss = 0;
    ASSERT_TRUE(lookupTxLoss(fab.get(), 5180, &loss));

    // A pid-named model file, removed first so the instruments program starts with no model.
    fs::path model = fs::temp_directory_path() / ("sim-tx-model-" + std::to_string(::getpid()));
    fs::remove(model);
    // The instruments program must report ready before the device program starts; both map the
    // same model file.
    Process instruments({RADADO_SIM_INSTRUMENTS_BIN, "--model", model.string(), "--analyzer", kAnalyzerIp,
                         "--e8600b", kE8600bIp});
    ASSERT_TRUE(waitForOutput(instruments, "ready\n")) << instruments.output() << instruments.errors();
    // With tx_loss_error=0.5, 16 dBm out reads as 15.5 after compensation.
    Process dut({RADADO_SIM_DUT_BIN, "--model", model.string(), "--fab", fabPath, "--dut",
                 std::string(kDutIp) + ":tx_loss_error=0.5"});
    ASSERT_TRUE(waitForOutput(dut, "serving on port")) << dut.output() << dut.errors();

    lxi_init();
    Analyzer lxi{}, e8600b{};
    initAnalyzer(&lxi);
    initAnalyzer(&e8600b);
    ASSERT_GE(openAnalyzer(&lxi, kAnalyzerIp), 0);
    ASSERT_EQ(queryAnalyzerName(&lxi), 1);
    ASSERT_GE(openAnalyzerE8600B(&e8600b, kE8600bIp), 0);
    auto read = [&](Analyzer& analyzer, double power, double low, double high) {
        ASSERT_EQ(setSpectrumAnalysis(&analyzer, 5180, loss), 0);
        AcpReading r{};
        ASSERT_EQ(queryAnalyzerACPower(&analyzer, &r), 0);
        EXPECT_NEAR(r.power, power, kTolerance);
        EXPECT_NEAR(r.low, low, kTolerance);
        EXPECT_NEAR(r.high, high, kTolerance);
    };
    // 16 dBm out, 0.5 dB more loss than the station knows of; without a
    // transmission the static readings, to which the E8600B's reader adds
    // the loss.
    auto live = [&] {
        read(lxi, 15.5, -41, -39);
        read(e8600b, 15.5, -41, -39);
    };
    auto quiet = [&] {
        read(lxi, -10, -47, -45);
        read(e8600b, loss - 10, -47, -45);
    };

    UdpEngine engine;
    // max_rf=14 with both gains at 3 is 16 dBm out.
    ASSERT_EQ(engine.ask("test_run_tssi ctrl=open&freq=5180&max_rf=14&a_gain=3&b_gain=3"), "OK");
    live();
    ASSERT_EQ(engine.ask("test_stop"), "OK");
    quiet();
    // A device switched off transmits nothing either.
    ASSERT_EQ(engine.ask("test_run_tssi ctrl=close&tssi_period=1&freq=5180&max_rf=2&ref_code=576&init_gain=14"),
              "OK");
    // ref_code=576 holds the loop at 16 dBm, so the readings match the open-loop ones.
    live();
    // SIGTERM must make the device program exit with status 0, and its exit must end the
    // transmission in the shared file.
    dut.signal(SIGTERM);
    EXPECT_EQ(dut.wait(5s), 0) << dut.output();
    quiet();

    closeAnalyzer(&lxi);
    closeAnalyzer(&e8600b);
    instruments.signal(SIGTERM);
    EXPECT_EQ(instruments.wait(5s), 0);
    // The device program must have logged the TSSI transmission at 5180 MHz.
    EXPECT_NE(dut.output().find("127.0.0.2: tx: tssi at 5180 MHz"), std::string::npos) << dut.output();
    fs::remove(model);
}

}  // namespace
