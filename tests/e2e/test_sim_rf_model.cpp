// The station model shared by the simulated instruments and devices: one
// file mapped by several owners, and the files it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "model/RfModel.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch model path under the temporary directory, named with the process id so
// test processes running at once do not map the same file. SetUp and TearDown both remove it, so
// every test starts with no file there.
class RfModelFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("rf-model-" + std::to_string(::getpid()));
        fs::remove(path_);
    }
    void TearDown() override { fs::remove(path_); }

    // Maps path_ as one more owner. The check is non-fatal, so a failed mapping still returns
    // null, and callers must ASSERT on the result before using it.
    std::unique_ptr<RfModel> map() {
        std::string error;
        std::unique_ptr<RfModel> model = RfModel::mapFile(path_.string(), &error);
        EXPECT_TRUE(model) << error;
        return model;
    }

    // Replaces the file's whole content with exactly these bytes, truncating anything longer, so a
    // case can plant a file of any size.
    void write(const std::string& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path path_;
};

TEST_F(RfModelFile, OwnersOfOneFileSeeEachOthersWrites) {
    std::unique_ptr<RfModel> instruments = map(), device = map();
    ASSERT_TRUE(instruments && device);
    // Mapping a missing file creates it at exactly one record's size, with no generator level set
    // yet.
    EXPECT_EQ(fs::file_size(path_), sizeof(RfModelRecord));
    EXPECT_FALSE(device->generator().levelSet);

    instruments->publishGeneratorFrequency(5180.5);
    instruments->publishGeneratorLevel(-61.25);
    GeneratorOutput seen = device->generator();
    EXPECT_TRUE(seen.levelSet);
    // The level is kept in hundredths of a dBm and the frequency in kHz: -61.25 dBm reads back as
    // -6125, and 5180.5 MHz as 5180500.
    EXPECT_EQ(seen.levelCentiDbm, -6125);
    EXPECT_EQ(seen.frequencyKhz, 5180500);
    // Each publish counts as one change, frequency and level alike, so the two calls above give 2.
    EXPECT_EQ(device->record().generatorChanges, 2u);

    // Values no generator makes are bounded, not wrapped.
    instruments->publishGeneratorLevel(1e300);
    instruments->publishGeneratorFrequency(-1e300);
    // Only the sign is checked: a huge level stays positive and a huge negative frequency stays
    // negative, rather than wrapping to the other sign.
    EXPECT_GT(device->generator().levelCentiDbm, 0);
    EXPECT_LT(device->generator().frequencyKhz, 0);
    // A last in-range level, so the owner mapped after both are gone can check that it reads -40
    // dBm as -4000.
    instruments->publishGeneratorLevel(-40);

    // The file outlives its owners; a new one finds the last values.
    instruments.reset();
    device.reset();
    std::unique_ptr<RfModel> later = map();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->generator().levelCentiDbm, -4000);
    later->resetGenerator();
    // The reset reaches the file: a fresh mapping, held only for this expression, sees the level
    // unset again.
    EXPECT_FALSE(map()->generator().levelSet);
}

TEST_F(RfModelFile, TheTransmissionReachesEveryOwnerUntilItsDeviceEndsIt) {
    std::unique_ptr<RfModel> device = map(), analyzer = map();
    ASSERT_TRUE(device && analyzer);
    EXPECT_FALSE(analyzer->transmission().on());

    Transmission sent;
    sent.kind = TxKind::kTone;
    // An opaque device number; endTransmission must pass the same number to end this transmission.
    sent.device = 0x0200007f;
    sent.frequencyMhz = 5180.25;
    sent.powerDbm = -5.7;
    sent.acpLowerDbc = -41;
    sent.acpUpperDbc = -39.125;  // kept to hundredths
    sent.channelLowerDbc = -55;
    sent.channelUpperDbc = -54;
    sent.noiseDb = 0.5;
    device->publishTransmission(sent);
    Transmission seen = analyzer->transmission();
    EXPECT_EQ(seen.kind, TxKind::kTone);
    EXPECT_EQ(seen.device, sent.device);
    EXPECT_DOUBLE_EQ(seen.frequencyMhz, 5180.25);
    EXPECT_DOUBLE_EQ(seen.powerDbm, -5.7);
    EXPECT_DOUBLE_EQ(seen.acpLowerDbc, -41);
    // -39.125 is stored to hundredths, so the reader gets -39.13 rather than the value sent.
    EXPECT_DOUBLE_EQ(seen.acpUpperDbc, -39.13);
    EXPECT_DOUBLE_EQ(seen.channelLowerDbc, -55);
    EXPECT_DOUBLE_EQ(seen.channelUpperDbc, -54);
    EXPECT_DOUBLE_EQ(seen.noiseDb, 0.5);
    EXPECT_EQ(analyzer->record().txChanges, 1u);

    // Only the transmitting device ends it; a kind no device writes reads as none.
    device->endTransmission(0x0300007f);
    EXPECT_TRUE(analyzer->transmission().on());
    device->endTransmission(sent.device);
    EXPECT_FALSE(analyzer->transmission().on());
    // Republished so the next check starts from a live transmission.
    device->publishTransmission(sent);
    // Written straight into the shared record through the analyzer's mapping, bypassing
    // publishTransmission. transmission() then reports nothing on.
    analyzer->record().txKind = 77;
    EXPECT_FALSE(analyzer->transmission().on());
    // Values no device makes are bounded, not wrapped.
    sent.powerDbm = -1e300;
    sent.noiseDb = 1e300;
    device->publishTransmission(sent);
    // As with the generator, only the signs are checked.
    EXPECT_LT(analyzer->transmission().powerDbm, 0);
    EXPECT_GT(analyzer->transmission().noiseDb, 0);
}

TEST_F(RfModelFile, RefusesWhatIsNotAModelFile) {
    // Builds the byte image of a valid record from an RfModel mapped to no file, after letting a
    // case alter one header field. The result is exactly sizeof(RfModelRecord) bytes.
    auto recordBytes = [](const std::function<void(RfModelRecord&)>& change) {
        RfModel model;
        change(model.record());
        std::string bytes(sizeof(RfModelRecord), '\0');
        std::memcpy(bytes.data(), &model.record(), bytes.size());
        return bytes;
    };
    struct Case {
        const char* name;
        std::string content;
        const char* reason;  // null: taken as a new model
    } cases[] = {
        {"empty", "", nullptr},
        {"sized but never filled", std::string(sizeof(RfModelRecord), '\0'), nullptr},
        {"text", "level=-60\n", "10 bytes, a model file has"},
        {"one byte too long", recordBytes([](RfModelRecord&) {}) + "x", "bytes, a model file has"},
        {"other magic", recordBytes([](RfModelRecord& r) { r.magic = 0x12345678; }), "magic"},
        {"other version", recordBytes([](RfModelRecord& r) { r.version = kRfModelVersion + 1; }), "version"},
        {"other record size", recordBytes([](RfModelRecord& r) { r.size = 64; }), "record size"},
    };
    // Every case rewrites the same path and then maps it once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        std::string error;
        std::unique_ptr<RfModel> model = RfModel::mapFile(path_.string(), &error);
        // An empty or all-zero file maps successfully and gets the magic stamped in, so it reads
        // as a fresh model with nothing published.
        if (!c.reason) {
            ASSERT_TRUE(model) << error;
            EXPECT_EQ(model->record().magic, kRfModelMagic);
            EXPECT_FALSE(model->generator().levelSet);
            continue;
        }
        EXPECT_FALSE(model);
        // Each refusal must name the file and contain the case's reason. The text case's reason
        // includes the 10 bytes the file was found to hold.
        EXPECT_NE(error.find(path_.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // An empty path, and a path beneath path_, which the last case left as a regular file, so
    // neither can be opened or created. Each must fail with a message.
    for (std::string path : {std::string(), (path_ / "below-a-file").string()}) {
        std::string error;
        EXPECT_FALSE(RfModel::mapFile(path, &error)) << path;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
