// The drive model on its own, as a transport serves it: requests with the CDB bytes that arrived,
// and the time given from outside; and the drive with faults that every transport answers through.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/drive_model.h"
#include "sim/faulty_drive.h"

using namespace kx28t::sim;

namespace {

struct Served {
    DriveAnswer answer;
    std::vector<std::string> misuse;
    std::vector<std::string> flash;
};

// Sends one request of cdbLength bytes taken from cdb (a 16-byte array, the rest filled with
// 0xEE so that a byte that was not delivered but read anyway shows).
Served Send(ServedDrive &drive, uint64_t nowMs, std::vector<uint8_t> cdb, uint32_t cdbLength, bool dataIn,
            std::vector<uint8_t> *data)
{
    cdb.resize(16, 0xEE);
    Served out;
    DriveReport report;
    report.misuse = [&](const std::string &why) { out.misuse.push_back(why); };
    report.flash = [&](const std::string &event) { out.flash.push_back(event); };
    DriveRequest r;
    r.cdb = cdb.data();
    r.cdbLength = cdbLength;
    r.dataIn = dataIn;
    r.data = data != nullptr ? data->data() : nullptr;
    r.dataLength = data != nullptr ? (uint32_t)data->size() : 0;
    out.answer = ServeDriveRequest(drive, nowMs, r, report);
    return out;
}

std::vector<uint8_t> WriteBuffer(uint8_t mode, uint32_t offset, uint32_t length, uint8_t b9, uint8_t b10, uint8_t b11)
{
    return {0x3B, mode, 0x00, (uint8_t)(offset >> 16), (uint8_t)(offset >> 8), (uint8_t)offset,
            (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length, b9, b10, b11};
}

// A target drive holding a complete download of an image of revision QM04.
ServedDrive DownloadedDrive()
{
    ServedDrive d;
    d.state = TargetDrive("QM03");
    Served open = Send(d, 0, WriteBuffer(0x01, 0, 0, kOpenDownloadKey, 0, 0), 12, false, nullptr);
    EXPECT_TRUE(open.misuse.empty());
    std::vector<uint8_t> piece(0x4000, 0x5A);
    for (uint32_t offset = 0; offset < kImageSize; offset += 0x4000) {
        if (offset == 0) {
            std::memcpy(piece.data(), "KX28T-FWQM04", 12);
        }
        Served s = Send(d, 0, WriteBuffer(0x06, offset, 0x4000, 0, 0, 0), 12, false, &piece);
        EXPECT_TRUE(s.misuse.empty()) << s.misuse.front();
        if (offset == 0) {
            std::memset(piece.data(), 0x5A, 12);
        }
    }
    return d;
}

struct CommitCase {
    const char *name;
    uint8_t byte10, byte11;
    uint32_t cdbLength;
    bool starts;                // the flash write begins
    const char *misuse;         // the refusal, when it does not
};

void PrintTo(const CommitCase &c, std::ostream *os) { *os << c.name; }

class CommitKey : public testing::TestWithParam<CommitCase> {};

TEST_P(CommitKey, IsCheckedInTheBytesThatArrived)
{
    const CommitCase &c = GetParam();
    ServedDrive d = DownloadedDrive();
    Served s = Send(d, 0, WriteBuffer(0x07, 0, 0, 0, c.byte10, c.byte11), c.cdbLength, false, nullptr);
    if (c.starts) {
        EXPECT_EQ(s.answer.sense.key, 0);
        EXPECT_TRUE(s.misuse.empty());
        EXPECT_EQ(s.flash, std::vector<std::string>{"start QM04"});
        EXPECT_TRUE(d.state.flashing);
    } else {
        EXPECT_EQ(s.answer.sense.key, 0x05);
        EXPECT_EQ(s.answer.sense.asc, 0x24);
        EXPECT_EQ(s.misuse, std::vector<std::string>{c.misuse});
        EXPECT_FALSE(d.state.flashing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DriveModel, CommitKey,
    testing::Values(
        CommitCase{"TwelveBytesWithTheKey", kCommitKeyHigh, kCommitKeyLow, 12, true, ""},
        CommitCase{"TwelveBytesWithAWrongLowKeyByte", kCommitKeyHigh, 0x00, 12, false, "commit without the drive's key"},
        CommitCase{"TwelveBytesWithAWrongHighKeyByte", 0x00, kCommitKeyLow, 12, false, "commit without the drive's key"},
        CommitCase{"SixteenBytesWithTheKey", kCommitKeyHigh, kCommitKeyLow, 16, true, ""},
        // Bytes 10 and 11 never arrived (they hold 0xEE here): nothing of the key is there to check.
        CommitCase{"TenBytesTheKeyNeverArrives", 0xEE, 0xEE, 10, true, ""},
        CommitCase{"NineBytes", kCommitKeyHigh, kCommitKeyLow, 9, false, "WRITE BUFFER with a CDB of 9 bytes"}),
    [](const testing::TestParamInfo<CommitCase> &row) { return std::string(row.param.name); });

// The flash write runs on the caller's clock: progress against the package size while it runs,
// then the drive restarts on the new revision and reports the reset once.
TEST(DriveModelClock, TheFlashWriteRunsOnTheTimeGiven)
{
    ServedDrive d = DownloadedDrive();
    d.state.flashDurationMs = 5000;
    ASSERT_TRUE(Send(d, 1000, WriteBuffer(0x07, 0, 0, 0, kCommitKeyHigh, kCommitKeyLow), 12, false, nullptr).misuse.empty());

    const std::vector<uint8_t> tur = {0x00, 0, 0, 0, 0, 0};
    Served s = Send(d, 1000, tur, 6, true, nullptr);
    EXPECT_EQ(s.answer.sense.key, 0x02);
    EXPECT_EQ(s.answer.sense.asc, 0x04);
    EXPECT_EQ(s.answer.sense.ascq, 0x08);
    EXPECT_EQ(s.answer.sense.information, 0u);

    s = Send(d, 3500, tur, 6, true, nullptr);
    EXPECT_EQ(s.answer.sense.ascq, 0x08);
    EXPECT_EQ(s.answer.sense.information, 2097229u / 2);
    EXPECT_TRUE(s.answer.sense.informationValid);

    s = Send(d, 6000, tur, 6, true, nullptr);
    EXPECT_EQ(s.flash, std::vector<std::string>{"done QM04"});
    EXPECT_EQ(s.answer.sense.key, 0x06);
    EXPECT_EQ(s.answer.sense.asc, 0x29);
    EXPECT_EQ(std::string(d.state.InstalledRevision().data(), 4), "QM04");

    s = Send(d, 6000, tur, 6, true, nullptr);
    EXPECT_EQ(s.answer.sense.key, 0x02) << "the reset is reported once; then the empty drive";
    EXPECT_EQ(s.answer.sense.asc, 0x3A);
}

// The restart that ends the flash write, as the restart options shape it: each row gives the
// answers (sense key/ASC/ASCQ, "good", or "inq" for INQUIRY answered) of a request sequence after
// the flash write of 5 s has ended at 6000 ms.
struct RestartCase {
    const char *name;
    std::function<void(OpticalState &)> shape;
    std::vector<std::pair<uint64_t, uint8_t>> requests;  // (time, operation code: 00h TUR, 12h INQUIRY)
    std::vector<std::string> answers;
    std::vector<std::string> flash;  // flash events of the request at 6000 ms
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class Restart : public testing::TestWithParam<RestartCase> {};

TEST_P(Restart, AnswersAfterTheFlashWrite)
{
    const RestartCase &c = GetParam();
    ServedDrive d = DownloadedDrive();
    d.state.flashDurationMs = 5000;
    c.shape(d.state);
    ASSERT_TRUE(
        Send(d, 1000, WriteBuffer(0x07, 0, 0, 0, kCommitKeyHigh, kCommitKeyLow), 12, false, nullptr).misuse.empty());
    std::vector<std::string> answers;
    std::vector<std::string> flash;
    for (const auto &[timeMs, opcode] : c.requests) {
        std::vector<uint8_t> data(96);
        Served s = Send(d, timeMs, {opcode, 0, 0, 0, (uint8_t)(opcode == 0x12 ? 96 : 0), 0}, 6, true,
                        opcode == 0x12 ? &data : nullptr);
        flash.insert(flash.end(), s.flash.begin(), s.flash.end());
        const Sense &k = s.answer.sense;
        char text[16];
        snprintf(text, sizeof text, "%02x/%02x/%02x", k.key, k.asc, k.ascq);
        answers.push_back(k.key == 0 ? (s.answer.transferred > 0 ? "inq" : "good") : text);
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(flash, c.flash);
}

const uint8_t kTur = 0x00, kInquiry = 0x12;

INSTANTIATE_TEST_SUITE_P(
    DriveModel, Restart,
    testing::Values(
        RestartCase{
            "Plain", [](OpticalState &) {}, {{6000, kTur}, {6000, kTur}}, {"06/29/00", "02/3a/01"}, {"done QM04"}},
        // The reset is reported first, then 02/04/01 until 3 s after the restart; INQUIRY throughout.
        RestartCase{"SlowToBecomeReady",
                    [](OpticalState &s) { s.restartNotReadyMs = 3000; },
                    {{6000, kTur}, {6000, kInquiry}, {6500, kTur}, {8999, kTur}, {9000, kTur}},
                    {"06/29/00", "inq", "02/04/01", "02/04/01", "02/3a/01"},
                    {"done QM04"}},
        RestartCase{"UnitAttentionLost",
                    [](OpticalState &s) { s.restartAttentionLost = true; },
                    {{6000, kTur}, {6100, kTur}},
                    {"02/3a/01", "02/3a/01"},
                    {"done QM04"}},
        RestartCase{"Flaps",
                    [](OpticalState &s) { s.restartFlapMs = 1000; },
                    {{6000, kTur}, {6100, kTur}, {6200, kInquiry}, {6300, kTur}, {6400, kTur}, {7000, kTur}},
                    {"06/29/00", "02/04/08", "inq", "06/29/00", "02/04/08", "02/3a/01"},
                    {"done QM04"}},
        RestartCase{"OnTheOldFirmware",
                    [](OpticalState &s) { s.restartOnOldFirmware = true; },
                    {{6000, kTur}, {6000, kTur}},
                    {"06/29/00", "02/3a/01"},
                    {"reverted QM04"}}),
    [](const testing::TestParamInfo<RestartCase> &row) { return std::string(row.param.name); });

// A drive restarted on its old firmware still holds the old revision in its identity block and
// names it in INQUIRY.
TEST(DriveModelClock, ARestartOnTheOldFirmwareKeepsTheOldRevision)
{
    ServedDrive d = DownloadedDrive();
    d.state.flashDurationMs = 5000;
    d.state.restartOnOldFirmware = true;
    ASSERT_TRUE(
        Send(d, 1000, WriteBuffer(0x07, 0, 0, 0, kCommitKeyHigh, kCommitKeyLow), 12, false, nullptr).misuse.empty());
    Send(d, 6000, {0x00, 0, 0, 0, 0, 0}, 6, true, nullptr);
    EXPECT_FALSE(d.state.flashing);
    EXPECT_EQ(std::string(d.state.InstalledRevision().data(), 4), "QM03");
    EXPECT_EQ(std::string(d.state.revision.data(), 4), "QM03");
}

TEST(DriveModelSense, FixedFormatWithInformation)
{
    Sense sense{0x02, 0x04, 0x08, 0x01020304, true};
    uint8_t out[32];
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(FixedSense(sense, out, sizeof out), 18u);
    const uint8_t expected[18] = {0xF0, 0, 0x02, 0x01, 0x02, 0x03, 0x04, 10, 0, 0, 0, 0, 0x04, 0x08, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, 18), 0);
    EXPECT_EQ(out[18], 0xCC) << "nothing beyond the 18 bytes";
    EXPECT_EQ(FixedSense(sense, out, 8), 8u);
}

// One request through a drive with faults: the rules, the request's place, what the model would
// answer, and what the drive answers.
struct FaultCase {
    const char *name;
    std::vector<std::string> rules;  // in the text form of --fail
    const char *chosen;              // a fault chosen for this request alone (text form), or NULL
    RequestPlace place;              // opcode, request number, nth of its opcode
    Sense model;                     // the model's answer; 16 bytes of data when GOOD
    bool reset;                      // a bus reset comes before the request
    uint8_t status;
    Sense sense;
    bool withSense;
    uint32_t transferred;
    bool modelAsked;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

Fault Rule(const std::string &text)
{
    std::string message;
    std::optional<Fault> f = ParseFault(text, &message);
    EXPECT_TRUE(f.has_value()) << message;
    return f.value_or(Fault{});
}

class DriveWithFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(DriveWithFaults, AnswersByTheFirstRuleThatMatchesOrByTheModel)
{
    const FaultCase &c = GetParam();
    std::vector<Fault> rules;
    for (const std::string &text : c.rules) {
        rules.push_back(Rule(text));
    }
    std::optional<Fault> chosen;
    if (c.chosen != nullptr) {
        chosen = Rule(c.chosen);
    }
    RequestFaults faults;
    faults.rules = &rules;
    faults.chosen = chosen ? &*chosen : nullptr;

    EXPECT_EQ(BusResetBefore(faults, c.place.number), c.reset);
    bool asked = false;
    FaultyAnswer a = AnswerWithFaults(faults, c.place, [&] {
        asked = true;
        DriveAnswer model;
        model.sense = c.model;
        model.transferred = 16;
        return model;
    });
    EXPECT_EQ(asked, c.modelAsked);
    EXPECT_EQ(a.rule == nullptr, c.modelAsked) << "a rule answers exactly when the model does not";
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.sense.key, c.sense.key);
    EXPECT_EQ(a.sense.asc, c.sense.asc);
    EXPECT_EQ(a.sense.ascq, c.sense.ascq);
    EXPECT_EQ(a.withSense, c.withSense);
    EXPECT_EQ(a.transferred, c.transferred);
}

const Sense kGood{};
const Sense kNoDisc{0x02, 0x3A, 0x01, 0, false};
const Sense kWriteError{0x04, 0x44, 0x00, 0, false};

const FaultCase kFaultCases[] = {
    {"NoRuleTheModelAnswers", {}, nullptr, {0x12, 1, 1}, kGood, false, 0x00, kGood, false, 16, true},
    {"TheModelsSenseIsCheckConditionWithoutData", {}, nullptr, {0x00, 1, 1}, kNoDisc, false, 0x02, kNoDisc, true, 0,
     true},
    {"CheckOnTheNthOfItsOpcode", {"3b#2:check=04/44/00"}, nullptr, {0x3B, 7, 2}, kGood, false, 0x02, kWriteError,
     true, 0, false},
    {"CheckNotOnAnotherNth", {"3b#2:check=04/44/00"}, nullptr, {0x3B, 2, 3}, kGood, false, 0x00, kGood, false, 16,
     true},
    {"CheckNotOnAnotherOpcode", {"3b#2:check=04/44/00"}, nullptr, {0x12, 7, 2}, kGood, false, 0x00, kGood, false, 16,
     true},
    {"CheckWithoutNumberOnEveryOne", {"00:check=02/3a/01"}, nullptr, {0x00, 9, 5}, kGood, false, 0x02, kNoDisc, true,
     0, false},
    {"AnyOpcodeCountsTheRequestNumber", {"*#7:status=08"}, nullptr, {0x12, 7, 1}, kGood, false, 0x08, kGood, false, 0,
     false},
    {"AnyOpcodeNotOnTheNthOfItsCode", {"*#7:status=08"}, nullptr, {0x12, 6, 7}, kGood, false, 0x00, kGood, false, 16,
     true},
    {"StatusBeforeCheck", {"3b:check=04/44/00", "3b:status=18"}, nullptr, {0x3B, 1, 1}, kGood, false, 0x18, kGood,
     false, 0, false},
    {"ChosenCheckTakesTheRulesPlace", {"3b:check=02/3a/01"}, "3b:check=04/44/00", {0x3B, 1, 1}, kGood, false, 0x02,
     kWriteError, true, 0, false},
    {"ChosenStatusBeforeARulesCheck", {"3b:check=04/44/00"}, "*:status=28", {0x3B, 1, 1}, kGood, false, 0x28, kGood,
     false, 0, false},
    {"CheckOfNoSenseIsGoodWithoutData", {"12:check=00/00/00"}, nullptr, {0x12, 1, 1}, kGood, false, 0x00, kGood, false,
     0, false},
    {"TheHostsRulesAreNotTheDrives", {"3b:ioctl=1117", "open:E=5", "vanish:E@3", "held:E", "signal:INT@3"}, nullptr,
     {0x3B, 3, 1}, kGood, false, 0x00, kGood, false, 16, true},
    {"ResetBeforeItsRequest", {"reset@5"}, nullptr, {0x00, 5, 1}, kNoDisc, true, 0x02, kNoDisc, true, 0, true},
    {"ResetNotBeforeAnother", {"reset@5"}, nullptr, {0x00, 6, 2}, kGood, false, 0x00, kGood, false, 16, true},
    {"ChosenResetBeforeThisRequest", {}, "reset@1", {0x00, 9, 1}, kGood, true, 0x00, kGood, false, 16, true},
};

INSTANTIATE_TEST_SUITE_P(DriveModel, DriveWithFaults, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase> &row) { return std::string(row.param.name); });

TEST(DriveWithFaults, OnlyTheDrivesRuleKindsAreItsOwn)
{
    for (const char *text : {"00:check=02/3a/01", "00:status=08", "reset@1"}) {
        EXPECT_TRUE(IsDriveFault(Rule(text).kind)) << text;
    }
    for (const char *text : {"00:ioctl=1117", "open:E=5", "vanish:E@1", "held:E", "claim:E=5", "signal:INT@1"}) {
        EXPECT_FALSE(IsDriveFault(Rule(text).kind)) << text;
    }
}

// A bus reset: the drive reports it once, and a download it had open is gone.
TEST(DriveWithFaults, AResetForgetsTheOpenDownload)
{
    ServedDrive d;
    d.state = TargetDrive("QM03");
    ASSERT_TRUE(Send(d, 0, WriteBuffer(0x01, 0, 0, kOpenDownloadKey, 0, 0), 12, false, nullptr).misuse.empty());
    ResetDrive(d.state);
    Served s = Send(d, 0, {0x00, 0, 0, 0, 0, 0}, 6, true, nullptr);
    EXPECT_EQ(s.answer.sense.key, 0x06);
    EXPECT_EQ(s.answer.sense.asc, 0x29);
    std::vector<uint8_t> piece(0x4000, 0x5A);
    s = Send(d, 0, WriteBuffer(0x06, 0, 0x4000, 0, 0, 0), 12, false, &piece);
    EXPECT_EQ(s.answer.sense.key, 0x05);
    EXPECT_EQ(s.misuse.size(), 1u) << "a piece after the reset is outside an open download";
}

}  // namespace
