#pragma once
// What the simulated instruments know of the station: the settings the
// engine has sent them and the readings they report. Tests and the command
// line set the readings; the SCPI personalities record the settings. A
// reading left unset comes from the device's transmission in the RF model
// while one reaches the analyzer, and from the defaults otherwise.

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

class RfModel;

struct GeneratorModel {
    std::string identity = "Radado,SimGen-100,SN0001,1.0";
    // The carrier fed into the device under test.
    double levelDbm = -135.0;
    double frequencyMhz = 1000.0;
    bool levelSet = false;
    bool frequencySet = false;
    int levelCommands = 0;
    int frequencyCommands = 0;
};

struct AcpValues {
    double power = -10.0;  // channel power, dBm
    double lower = -45.0;  // adjacent channels, dBc
    double upper = -47.0;
};

inline constexpr double kDefaultChannelPowerDbm = -10.0;
inline const std::vector<double> kDefaultLogPlot = {-80.5, -90.25, -100.0, -110.75, -120.5};

struct AnalyzerModel {
    std::string identity = "Radado,SimSA-200,SN0002,1.0";
    // Settings as received.
    std::string mode = "SA";  // INST:SEL
    double centreMhz = 1000.0;
    double externalGainDb = 0.0;
    bool continuous = false;
    std::string measurement;                   // "ACP", "CHP" after a MEASure query
    std::map<std::string, std::string> setup;  // other set-up commands: header -> argument
    // Readings.
    std::optional<AcpValues> acp;
    std::optional<double> channelPowerDbm;       // at any centre without an entry below
    std::map<int, double> channelPowerByCentre;  // centre MHz -> dBm
    std::optional<std::vector<double>> logPlot;  // any trace without an entry below
    std::map<int, std::vector<double>> logPlotByTrace;  // trace -> values
    double peakExcursionDb = 6.0;
    std::mt19937 noise{0x5a};  // jitter of the readings from a transmission: the same every run
};

struct E8600bModel {
    std::string identity = "Deviser,E8600B,SN123,1.0";
    std::string configuration = "ACP";  // answer to "CONFigure?"
    double centreMhz = 1000.0;
    std::map<std::string, std::string> setup;  // set-up commands: header -> argument
    std::optional<AcpValues> acp;
    std::mt19937 noise{0xe8};
};

struct StationModel {
    GeneratorModel generator;
    AnalyzerModel analyzer;
    E8600bModel e8600b;
    // Where the generator's level and frequency are published for the
    // devices under test, and where the analyzers find the devices'
    // transmission; none: the generator's settings stay here only and the
    // analyzers see no transmission.
    RfModel* rf = nullptr;
};
