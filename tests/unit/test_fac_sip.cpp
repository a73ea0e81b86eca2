/*
 * Checks the FAC SIP path from a text command to a device frame and back to a UI reply.
 * buildFacSipRequest turns the command text and a sequence number into a FacSipRequest holding a
 * type byte, payload bytes and a console line, or an error. classifyFacSipAnswer splits a device
 * answer into a verdict and a value. In the runner, startFacSipTestRunner stores the command, and
 * the first facSipTestRunnerOnTimer tick builds the frame and sends it over the fake link. Later
 * ticks count towards a time-out, and facSipTestRunnerOnFacSipTestResponse turns the answer into a
 * reply of the form id, OK or ERR, value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "runner/FacSipRequest.h"
#include "runner/FacSipTestRunner.h"

namespace {

// One request case: the command text, the type byte it must yield and the exact payload bytes.
struct PayloadCase {
    const char* text;
    uint8_t type;
    Bytes payload;
};

// Lays v out least significant byte first: 9600, which is 0x2580, becomes 80 25 00 00.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Copies text into a zero-filled field of size bytes, as the SN payloads expect: PRD-9 becomes
// five characters followed by 27 zeros.
Bytes field(const std::string& text, std::size_t size) {
    Bytes b(text.begin(), text.end());
    b.resize(size, 0);
    return b;
}

// The expected type 4 payload is a zeroed record of kOtaRecordSize bytes, with url, md5 and ver
// copied in at offsets 4, 132 and 165.
TEST(FacSipRequestTest, PayloadsFollowTheTypeTable) {
    Bytes ota(kOtaRecordSize, 0);
    std::string url = "http://10.0.0.9/fw.bin";
    std::copy(url.begin(), url.end(), ota.begin() + 4);
    std::string md5 = "0123456789abcdef0123456789abcdef";
    std::copy(md5.begin(), md5.end(), ota.begin() + 132);
    std::string ver = "2.1";
    std::copy(ver.begin(), ver.end(), ota.begin() + 165);

    // Quotes around values are optional. For type 3 the bytes are trx, path, band and bypass, and
    // each is 3 when absent or not understood: trx=tx gives 0, path b gives 1, band 2.4 gives 0,
    // band 5 gives 1, and trx=up falls back to 3. Type 17 defaults to 115200. Types 21 to 27 take
    // plain words after the type, and type 23 pads to four bytes. -3 is stored as the byte 0xfd,
    // and type 25 writes 300 and 513 as two bytes each, low byte first: 2c 01 and 01 02.
    const PayloadCase cases[] = {
        {"type=\"4\" url=\"http://10.0.0.9/fw.bin\" md5=\"0123456789abcdef0123456789abcdef\" ver=\"2.1\"", 4, ota},
        {"type=\"2\" start=\"1\"", 2, {1}},
        {"type=3 trx=tx", 3, {0, 3, 3, 3}},
        {"type=3 band=5 bypass=1", 3, {3, 3, 1, 1}},
        {"type=\"3\" path=\"b\" band=\"2.4\" bypass=\"0\"", 3, {3, 1, 0, 0}},
        {"type=3 trx=up", 3, {3, 3, 3, 3}},
        {"type=\"5\" sn=\"ABC-123\"", 5, field("ABC-123", 32)},
        {"type=\"8\" sn=\"PRD-9\"", 8, field("PRD-9", 32)},
        {"type=\"6\" cmd=\"9\"", 6, le32(9)},
        {"type=\"7\"", 7, {}},
        {"type=\"17\" baud=\"9600\"", 17, le32(9600)},
        {"type=\"17\"", 17, le32(115200)},
        {"type=\"18\" role=\"1\"", 18, {1}},
        {"test fac_sip type=18 role=0", 18, {0}},
        // The values are the words after the type, whatever comes before it.
        {"type=21 20 10 3 36", 21, {20, 10, 3, 36}},
        {"test fac_sip type=22 20 10 3 149", 22, {20, 10, 3, 149}},
        {"type=23 1 2", 23, {1, 2, 0, 0}},
        {"type=27 1 6", 27, {1, 6}},
        {"type=\"255\"", 255, {}},
        {"type=\"17\" baud=\"4294967295\"", 17, le32(4294967295u)},
        {"type=\"2\" start=\"255\"", 2, {255}},
        {"test fac_sip type=24 1 2 1 -3", 24, {1, 2, 1, 0xfd}},
        {"test fac_sip type=25 1 300 513", 25, {1, 0x2c, 0x01, 0x01, 0x02}},
        {"test fac_sip type=26 4 9", 26, {4, 9}},
        {"test fac_sip type=27 1 6", 27, {1, 6}},
        {"type=\"99\"", 99, {}},
    };
    for (const PayloadCase& c : cases) {
        FacSipRequest r;
        // Sequence number 1 is used throughout, and on a refusal the error text is shown with the
        // case.
        ASSERT_TRUE(buildFacSipRequest(c.text, 1, &r)) << c.text << ": " << r.error.c_str();
        EXPECT_EQ(r.type, c.type) << c.text;
        EXPECT_EQ(Bytes(r.payload, r.payload + r.length), c.payload) << c.text;
    }
}

// The console line starts with the sequence number passed in, 7 here, then names the request and
// its fields. Type 3 lists each field with its default.
TEST(FacSipRequestTest, ConsoleLinesNameTheRequest) {
    const std::pair<const char*, const char*> cases[] = {
        {"type=3 trx=tx", "7: send RF Switch Control: type=3, trx=0(tx), path=3(default[default=3]), "
                          "band=3(default[default=3]), bypass=3[default=3]\n"},
        {"type=\"7\"", "7: send FAC SIP Clean Flash test request: type=7\n"},
        {"type=\"20\"", "7: send FAC SIP MCU Reboot request: type=20\n"},
        {"test fac_sip type=23 1 2 3 4", "7: send FAC SIP UL Frame request: type=23 (bw=1, power=2, mcs=3, start_freq=4)\n"},
        {"type=\"18\" role=\"1\"", "7: send FAC SIP common param test request: type=18, role=1 (Slave)\n"},
    };
    for (const auto& [text, line] : cases) {
        FacSipRequest r;
        ASSERT_TRUE(buildFacSipRequest(text, 7, &r)) << text;
        EXPECT_EQ(std::string(r.line.view()), line);
    }
}

// Each refusal returns false and leaves the reason in error. sn fits up to 31 characters in its
// 32-byte field, so 32 is refused, while the 31-character sn after the loop is accepted. A url may
// hold 127 characters and the whole parameter text 255, so type="9" plus a space plus 250
// characters, 259 in all, is too long.
TEST(FacSipRequestTest, RefusalsSendNothing) {
    const std::pair<std::string, const char*> cases[] = {
        {"cmd=\"9\"", "Missing type parameter in FAC SIP test command"},
        {"type=\"256\"", "Missing type parameter in FAC SIP test command"},
        {"type=\"5\" sn=\"\"", "Missing sn parameter in FAC SIP device SN test command"},
        {"type=\"8\"", "Missing sn parameter in FAC SIP product SN test command"},
        {"type=\"6\" cmd=\"0\"", "Missing cmd parameter in FAC SIP system parameter read test command"},
        {"type=\"17\" baud=\"fast\"", "Invalid baud rate parameter in logbaud command"},
        {"type=\"17\" baud=\"0\"", "Invalid baud rate parameter in logbaud command"},
        {"type=\"18\"", "Missing role parameter in common command"},
        {"type=\"18\" role=\"2\"", "Invalid role parameter (must be 0 or 1)"},
        // Longer than their fields: refused, never cut.
        {"type=\"5\" sn=\"" + std::string(32, 'A') + "\"", "sn parameter longer than 31 characters in FAC SIP test command"},
        {"type=\"1\" url=\"" + std::string(128, 'u') + "\"", "url parameter longer than 127 characters in FAC SIP OTA command"},
        {"type=\"9\" " + std::string(250, 'x'), "FAC SIP test parameters longer than 255 characters"},
    };
    for (const auto& [text, error] : cases) {
        FacSipRequest r;
        EXPECT_FALSE(buildFacSipRequest(text.c_str(), 1, &r)) << text;
        EXPECT_EQ(std::string(r.error.view()), error) << text;
    }
    FacSipRequest r;
    EXPECT_TRUE(buildFacSipRequest(("type=\"5\" sn=\"" + std::string(31, 'A') + "\"").c_str(), 1, &r));
}

// A value that does not fit its field is refused by name, never cut or
// wrapped into one that does.
TEST(FacSipRequestTest, ValuesOutsideTheirFieldAreRefused) {
    // Byte parameters accept -128 to 255, so both signed and unsigned bytes fit. per_th takes 16
    // bits either way, and cmd takes the full unsigned 32 bits. The refused values would otherwise
    // wrap: type 263 to 7, type 4294967303 to 7 and cmd 4294967305 to 9.
    const std::string byteRange = " parameter (must be a number from -128 to 255)";
    const std::string typeRange = "Invalid type parameter (must be a number from 0 to 255)";
    const std::pair<std::string, std::string> cases[] = {
        {"type=263", typeRange},
        {"type=\"-1\"", typeRange},
        {"type=seven", typeRange},
        {"type=\"4294967303\"", typeRange},
        {"type=\"2\" start=\"256\"", "Invalid start" + byteRange},
        {"type=\"2\" start=\"on\"", "Invalid start" + byteRange},
        {"type=\"3\" bypass=\"257\"", "Invalid bypass" + byteRange},
        {"type=\"6\" cmd=\"4294967305\"", "Invalid cmd parameter (must be a number from 0 to 4294967295)"},
        {"type=\"6\" cmd=\"x\"", "Invalid cmd parameter (must be a number from 0 to 4294967295)"},
        {"type=\"17\" baud=\"4294967296\"", "Invalid baud rate parameter in logbaud command"},
        {"type=\"17\" baud=\"9600x\"", "Invalid baud rate parameter in logbaud command"},
        {"type=\"18\" role=\"257\"", "Invalid role parameter (must be 0 or 1)"},
        {"type=\"18\" role=\"x\"", "Invalid role parameter (must be 0 or 1)"},
        {"test fac_sip type=21 20 10 3 5180", "Invalid start_freq" + byteRange},
        {"type=22 wide 10 3 36", "Invalid bw" + byteRange},
        {"type=23 20 300 3 36", "Invalid power" + byteRange},
        {"type=24 1 2 1 -129", "Invalid power_delta" + byteRange},
        {"type=25 1 65536 0", "Invalid per_th parameter (must be a number from -32768 to 65535)"},
        {"type=26 4 256", "Invalid max_pow_adap" + byteRange},
        {"type=27 on 6", "Invalid enable" + byteRange},
        // A quote inside a quoted value would end it early.
        {"type=\"8\" sn=\"ABC-00\"01\"", "Invalid sn parameter (a value may not hold a double quote)"},
        {"type=\"1\" url=\"http://x/a\"b\" md5=\"m\"", "Invalid url parameter (a value may not hold a double quote)"},
        {"type=\"4\" url=\"u\" md5=\"m\" ver=\"1\"2\"", "Invalid ver parameter (a value may not hold a double quote)"},
    };
    for (const auto& [text, error] : cases) {
        FacSipRequest r;
        EXPECT_FALSE(buildFacSipRequest(text.c_str(), 1, &r)) << text;
        EXPECT_EQ(std::string(r.error.view()), error) << text;
    }
}

// A whole word OK or SUCCESS, in any case, means success unless a failure word is also present.
// The value is the text after the deciding word with spaces skipped: OK   ABC-123 gives ABC-123,
// and OK, 0 errors keeps the comma. A word inside another word does not count, so TOKEN holds no
// OK. When a failure word ends the answer, or no known word appears, the value is the whole
// answer.
TEST(FacSipAnswerTest, WholeWordsDecideAndAFailureWordWins) {
    struct Case {
        const char* answer;
        bool success;
        const char* value;
    };
    const Case cases[] = {
        {"OK", true, ""},
        {"OK   ABC-123", true, "ABC-123"},
        {"ok mcu-1.0.0", true, "mcu-1.0.0"},
        {"set SUCCESS done", true, "done"},
        {"register success", true, ""},
        {"OK, 0 errors", true, ", 0 errors"},
        {"ERROR: TOKEN INVALID", false, "TOKEN INVALID"},
        {"Error: TOKEN INVALID", false, "TOKEN INVALID"},
        {"failed:  busy", false, "busy"},
        {"error:OK later", false, "OK later"},
        {"write failed: flash", false, "flash"},
        {"write failed (TOKEN)", false, "(TOKEN)"},
        {"OK but write FAILED", false, "OK but write FAILED"},
        {"NOT OK", false, "NOT OK"},
        {"status: not ok - flash", false, "- flash"},
        {"FAIL", false, "FAIL"},
        {"flash BROKEN", false, "flash BROKEN"},
        {"TOKEN", false, "TOKEN"},
        {"huh", false, "huh"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        FacSipAnswer a = classifyFacSipAnswer(c.answer);
        EXPECT_EQ(a.success, c.success) << c.answer;
        EXPECT_EQ(std::string(a.value.view()), c.value) << c.answer;
    }
}

// Each test starts from an initialised runner with stdout captured, and the capture is printed to
// stderr only when the test failed.
class FacSipRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        initFacSipTestRunner(&runner);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stderr);
    }
    // Calls the timer handler count times and returns the last result, so a run of ticks is judged
    // by its final answer.
    int tick(int count = 1) {
        int result = 0;
        for (int i = 0; i < count; ++i) result = facSipTestRunnerOnTimer(&runner);
        return result;
    }
    // The reply is read from the runner's embedded generic runner state.
    std::string reply() { return std::string(runner.runner.reply.view()); }

    FakeDeviceLink link;
    FacSipTestRunner runner;
};

// The frame holds 4 bytes before the type byte at index 4, then a 4-byte payload from index 7,
// here cmd 9 little endian. The reply is the id, OK and the answer's value.
TEST_F(FacSipRunnerTest, SendsOneRequestAndReportsTheAnswer) {
    startFacSipTestRunner(&runner, "S1", link.client(), "type=\"6\" cmd=\"9\"");
    EXPECT_EQ(tick(), 0);
    Bytes frame = link.nextFrame(TSP_FAC_SIP_TEST);
    ASSERT_EQ(frame.size(), 4u + 3 + 4);
    EXPECT_EQ(frame[4], 6);
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.end()), le32(9));
    EXPECT_EQ(facSipTestRunnerOnFacSipTestResponse(&runner, "OK VR-DEV-0001"), 1);
    EXPECT_EQ(reply(), "S1 OK VR-DEV-0001");

    startFacSipTestRunner(&runner, "S1", link.client(), "type=\"9\"");
    // With hexAnswer set, the value is sent as hex of page, tag, length and the value bytes: 03,
    // 01, 07 for the seven characters of mcu-1.0, then their character codes.
    runner.hexAnswer = 1;
    runner.page = 3;
    runner.tag = 1;
    tick();
    EXPECT_EQ(facSipTestRunnerOnFacSipTestResponse(&runner, "OK mcu-1.0"), 1);
    EXPECT_EQ(reply(), "S1 OK 0301076d63752d312e30");

    startFacSipTestRunner(&runner, "S1", link.client(), "type=\"9\"");
    tick();
    // A failure answer makes the handler return RUNNER_ERR_PARSE, and the reply carries ERR with
    // the value after ERROR:.
    EXPECT_EQ(facSipTestRunnerOnFacSipTestResponse(&runner, "ERROR: TOKEN INVALID"), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "S1 ERR TOKEN INVALID");
}

// The device's secret key goes to the UI that asked for it, and nowhere else.
TEST_F(FacSipRunnerTest, TheSecretKeyAnswerStaysOffTheConsole) {
    // Ends the fixture's capture and starts a fresh one so that only this test's console is
    // searched. The capture restarted at the end gives TearDown one to close.
    std::string before = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    startFacSipTestRunner(&runner, "S1", link.client(), "type=\"6\" cmd=\"14\"");
    tick();
    EXPECT_EQ(facSipTestRunnerOnFacSipTestResponse(&runner, "OK 5ec7e7c0ffee"), 1);
    EXPECT_EQ(reply(), "S1 OK 5ec7e7c0ffee");
    // The reply for cmd 14 carries the answer in full, while shownReply gives a placeholder and
    // the console states only the length: 15 is the length of OK 5ec7e7c0ffee.
    EXPECT_EQ(shownReply(&runner.runner), "<secret withheld>");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("5ec7e7c0ffee"), std::string::npos) << console;
    EXPECT_NE(console.find("<secret, 15 characters>"), std::string::npos) << console;
    testing::internal::CaptureStdout();
}

// Limits count ticks after the sending tick: 1000 for types 1 and 2, and 30000 for type 4. The
// sending tick and the limit ticks after it return 0, and the next tick times out with the fixed
// reply.
TEST_F(FacSipRunnerTest, TimeOutsDependOnTheType) {
    const std::pair<const char*, int> cases[] = {{"type=\"1\" url=\"u\"", 1000}, {"type=\"4\" url=\"u\"", 30000},
                                                 {"type=\"2\" start=\"1\"", 1000}};
    for (const auto& [text, limit] : cases) {
        startFacSipTestRunner(&runner, "S1", link.client(), text);
        tick();
        EXPECT_EQ(tick(limit), 0) << text;
        EXPECT_EQ(tick(), RUNNER_ERR_TIMEOUT) << text;
        EXPECT_EQ(reply(), "S1 ERR FAC SIP测试超时，设备无响应");
    }
}

// A download is answered only once it is done: the wait shows as progress,
// other requests are answered at once and show none.
TEST_F(FacSipRunnerTest, DownloadsShowTheirWait) {
    // After the sending tick a download type already has a WIP reply stating its wait, while type
    // 2 leaves the reply empty. In both cases the later OK answer replaces it.
    const std::pair<const char*, const char*> cases[] = {
        {"type=\"1\" url=\"u\"", "S1 WIP download requested, waiting up to 10 s for the device"},
        {"type=\"4\" url=\"u\"", "S1 WIP download requested, waiting up to 300 s for the device"},
        {"type=\"2\" start=\"1\"", ""},
    };
    for (const auto& [text, progress] : cases) {
        startFacSipTestRunner(&runner, "S1", link.client(), text);
        EXPECT_EQ(tick(), 0) << text;
        EXPECT_EQ(reply(), progress) << text;
        EXPECT_EQ(facSipTestRunnerOnFacSipTestResponse(&runner, "OK"), 1) << text;
        EXPECT_EQ(reply(), "S1 OK ") << text;
    }
}

// A null device link ends the run on the first tick with a parse error and the not-ready reply. A
// request that fails to build also ends with its build error, and link.quiet() confirms that
// nothing was sent.
TEST_F(FacSipRunnerTest, RefusedRequestsEndBeforeSending) {
    startFacSipTestRunner(&runner, "S1", nullptr, "type=\"9\"");
    EXPECT_EQ(tick(), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "S1 ERR target device not ready");

    startFacSipTestRunner(&runner, "S1", link.client(), "type=\"5\"");
    EXPECT_EQ(tick(), RUNNER_ERR_PARSE);
    EXPECT_EQ(reply(), "S1 ERR Missing sn parameter in FAC SIP device SN test command");
    EXPECT_TRUE(link.quiet());
}

}  // namespace
