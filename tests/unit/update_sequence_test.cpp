// The update sequence against a model of the target drive, with the real process services: the
// embedded package and a stand-in verifier come through the embedded-data override, and the
// temporary folder lives under a TMPDIR of the test's own.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "test_support.h"
#include "drive/drive.h"
#include "model_drive.h"
#include "platform/hooks.h"
#include "unit_fixture.h"
#include "updater/run_end.h"
#include "updater/updater.h"

using fake::Answer;
using testing_support::CaptureStdout;
using testing_support::Cp932;

namespace {

// The texts of the sequence, as the user sees them.
const std::string Banner = "Nuvarro FW Updater for KX28T (QM04)\n\n";
const std::string Identity = "VORTELIXBD-RE KX28T     QM03";
const std::string TargetLine = "Target Drive : " + Identity + "\n\n";
const std::string NoUpdateNeeded = testing_support::kTextNoUpdateNeeded;
const std::string AlreadyLatest = testing_support::kTextAlreadyLatest;
const std::string DiscInserted = testing_support::kTextDiscInserted;
const std::string LoadFailed = testing_support::kTextLoadFailed;
const std::string UpdateFailed = testing_support::kTextUpdateFailed;
const std::string UpdateComplete = testing_support::kTextUpdateComplete;
const std::string PressAnyKey = testing_support::kTextPressAnyKey;

constexpr uint32_t kPackageSize = 2097229;  // 4 + 2,097,152 + 2 + 71

// Writes the package's length fields: L (big-endian, first 4 bytes) and S (2 bytes after the
// 0x200000 bytes of the image, wherever L says the image ends).
void SetFields(std::vector<uint8_t> &package, uint32_t imageLength, uint16_t signatureLength)
{
    package[0] = (uint8_t)(imageLength >> 24);
    package[1] = (uint8_t)(imageLength >> 16);
    package[2] = (uint8_t)(imageLength >> 8);
    package[3] = (uint8_t)imageLength;
    package[4 + 0x200000] = (uint8_t)(signatureLength >> 8);
    package[4 + 0x200000 + 1] = (uint8_t)signatureLength;
}

// The console bytes of an early stop with the given message.
std::string Stop(const std::string &message)
{
    return Cp932(message) + "\n" + Cp932(PressAnyKey) + "\n";
}

// The console bytes from the completion line to the key prompt of a finished update.
std::string Completion(const std::string &identityAfter)
{
    return "FW Updating : 100 %\n\n" + Cp932(UpdateComplete) + "\n\n" + "After FW Updating : " + identityAfter +
           "\n\n" + Cp932(PressAnyKey) + "\n";
}

std::string DeviceControlError(int code)
{
    return "Error : DeviceIoControl Error: Error Code " + std::to_string(code) + "\nI can't issue Command through SPTI";
}

class UpdateSequence : public UnitFixture {
protected:
    void SetUp() override
    {
        UnitFixture::SetUp();
        char pattern[] = "/tmp/kx28t-unit-tmpdir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tempDir = pattern;
        setenv("TMPDIR", tempDir.c_str(), 1);

        package.resize(kPackageSize);
        for (size_t i = 0; i < package.size(); i++)
            package[i] = (uint8_t)((i >> 8) ^ (i * 13));
        SetFields(package, 0x200000, 71);
        PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, package.data(), (uint32_t)package.size());
        SetVerifierStatus(0);

        host().setDrive('C', PLAT_DRIVE_FIXED);
        host().setDrive('D', PLAT_DRIVE_CDROM);
        host().setDrive('E', PLAT_DRIVE_CDROM);
        ASSERT_EQ(EnumOpticalDrives(), 2);
        TargetDriveIndex = 1;
        host().responder = drive.responder();
    }

    void TearDown() override
    {
        ClearEmbeddedOverrides();
        std::error_code ec;
        std::filesystem::remove_all(tempDir, ec);
        unsetenv("TMPDIR");
        UnitFixture::TearDown();
    }

    // A stand-in verifier that exits with status.
    void SetVerifierStatus(int status)
    {
        verifier = "#!/bin/sh\nexit " + std::to_string(status) + "\n";
        PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.data(), (uint32_t)verifier.size());
    }

    int Run()
    {
        int status = -1;
        console = CaptureStdout([&] {
            WatchInterruptions();
            status = EndRun(UpdateFirmware());
        });
        return status;
    }

    std::vector<std::string> Commands() const
    {
        std::vector<std::string> names;
        for (const fake::Request &r : fake::host().requests)
            names.push_back(Describe(r));
        return names;
    }

    // Nothing at all is left under the test's TMPDIR: no file, no folder.
    bool TempDirEmpty() const
    {
        return std::filesystem::is_empty(tempDir);
    }

    std::string tempDir;
    std::vector<uint8_t> package;
    std::string verifier;
    ModelDrive drive;
    std::string console;
};

TEST_F(UpdateSequence, ACompleteUpdateSendsTheImageInOrderAndShowsItsProgress)
{
    drive.flashing = {Answer::check(0x02, 0x04, 0x08, 0), Answer::check(0x02, 0x04, 0x08, 1048576),
                      Answer::check(0x02, 0x04, 0x08, 2097152), Answer::check(0x02, 0x04, 0x08, 2097229),
                      Answer::check(0x06, 0x29, 0x00)};
    int inquiries = 0;
    drive.fault = [&](const fake::Request &r, size_t) -> std::optional<Answer> {
        // The drive names its new revision once it has restarted.
        if (r.received.spt.Cdb[0] == 0x12 && ++inquiries == 2)
            return Answer::good(InquiryData("VORTELIXBD-RE KX28T     QM04"));
        return std::nullopt;
    };

    EXPECT_EQ(Run(), 0);

    std::vector<std::string> expected = {"INQUIRY 255", "READ BUFFER 06 @1EC000", "TEST UNIT READY", "BEGIN DOWNLOAD"};
    for (uint32_t offset = 0; offset < 0x200000; offset += 0x4000) {
        char name[40];
        snprintf(name, sizeof name, "WRITE BUFFER 06 @%06X", offset);
        expected.push_back(name);
    }
    expected.push_back("COMMIT DOWNLOAD");
    for (int i = 0; i < 5 + 2; i++)
        expected.push_back("TEST UNIT READY");
    // The identity block says whether the drive now runs the package's revision.
    expected.push_back("READ BUFFER 06 @1EC000");
    expected.push_back("INQUIRY 255");
    EXPECT_EQ(Commands(), expected);

    // Each piece is the 16 KiB of the package that start 4 bytes further on: the length field
    // before the image and the signature after it are never sent.
    size_t first = *FindRequest(fake::host().requests, "WRITE BUFFER 06 @000000");
    for (size_t piece = 0; piece < 128; piece++) {
        const fake::Request &r = fake::host().requests[first + piece];
        size_t from = 4 + piece * 0x4000;
        ASSERT_EQ(r.dataOut.size(), 0x4000u);
        EXPECT_TRUE(std::equal(r.dataOut.begin(), r.dataOut.end(), package.begin() + from)) << "piece " << piece;
    }
    EXPECT_EQ(fake::host().requests[first + 127].received.spt.Cdb[4], 0xC0);

    EXPECT_EQ(console, Banner + TargetLine + "FW Updating : 0 %\rFW Updating : 49 %\rFW Updating : 99 %\r"
                           "FW Updating : 100 %\r" + Completion("VORTELIXBD-RE KX28T     QM04"));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{500, 500, 500, 500, 200, 200}));
    EXPECT_EQ(keyWaits, 1);
    EXPECT_TRUE(TempDirEmpty());
}

// One line per way the sequence ends before or after the download.
struct Outcome {
    const char *name;
    std::function<void(ModelDrive &, UpdateSequence &)> arrange;
    std::string console;        // what follows the banner and the target line
    int status;
    const char *lastCommand;
    int keyWaits;
};

// Makes the drive fail the first request described as command with answer.
std::function<std::optional<Answer>(const fake::Request &, size_t)> FailFirst(std::string command, Answer answer)
{
    auto done = std::make_shared<bool>(false);
    return [=](const fake::Request &r, size_t) -> std::optional<Answer> {
        if (!*done && Describe(r) == command) {
            *done = true;
            return answer;
        }
        return std::nullopt;
    };
}

class UpdateOutcome : public UpdateSequence {
public:
    void SetPackage(std::vector<uint8_t> bytes)
    {
        package = std::move(bytes);
        PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, package.data(), (uint32_t)package.size());
    }
    std::vector<uint8_t> &Package() { return package; }
    void Fields(uint32_t imageLength, uint16_t signatureLength)
    {
        SetFields(package, imageLength, signatureLength);
        PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, package.data(), (uint32_t)package.size());
    }
    void Verifier(int status) { SetVerifierStatus(status); }
};

void PrintTo(const Outcome &o, std::ostream *os) { *os << o.name; }

// The outcomes, built on first use (their console text is made at test time).
const std::vector<Outcome> &OutcomeRows()
{
    const Answer hardwareError = Answer::check(0x04, 0x44, 0x00);
    const std::string done = Completion(Identity);
    static const std::vector<Outcome> rows = {
{"InstalledQM04", [](ModelDrive &d, UpdateSequence &) { d.revision = "QM04"; },
     Stop(AlreadyLatest), 0, "READ BUFFER 06 @1EC000", 1},
{"InstalledQM00", [](ModelDrive &d, UpdateSequence &) { d.revision = "QM00"; },
     Stop(NoUpdateNeeded), 0, "READ BUFFER 06 @1EC000", 1},
{"InstalledQm03ComparedExactly", [](ModelDrive &d, UpdateSequence &) { d.revision = "qm03"; },
     Stop(NoUpdateNeeded), 0, "READ BUFFER 06 @1EC000", 1},
{"IdentityBlockOfZeros", [](ModelDrive &d, UpdateSequence &) { d.revision = std::string(4, '\0'); },
     Stop(NoUpdateNeeded), 0, "READ BUFFER 06 @1EC000", 1},
{"InstalledQM01", [](ModelDrive &d, UpdateSequence &) { d.revision = "QM01"; },
     done, 0, "INQUIRY 255", 1},
{"InstalledQM02", [](ModelDrive &d, UpdateSequence &) { d.revision = "QM02"; },
     done, 0, "INQUIRY 255", 1},
{"IdentityBlockUnreadable",
     [=](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("READ BUFFER 06 @1EC000", hardwareError); },
     "", 1, "READ BUFFER 06 @1EC000", 0},
{"IdentityBlockReadNeverReachesTheDrive",
     [](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("READ BUFFER 06 @1EC000", Answer::failure(1117)); },
     DeviceControlError(1117), 1, "READ BUFFER 06 @1EC000", 0},
{"DiscInsertedReady", [](ModelDrive &d, UpdateSequence &) { d.tray = Answer::good(); },
     Stop(DiscInserted), 1, "TEST UNIT READY", 1},
{"DiscBecomingReady", [](ModelDrive &d, UpdateSequence &) { d.tray = Answer::check(0x02, 0x04, 0x01); },
     Stop(DiscInserted), 1, "TEST UNIT READY", 1},
{"SenseKeyByteWithAFlagBit", [](ModelDrive &d, UpdateSequence &) { d.tray = Answer::check(0x22, 0x3A, 0x00); },
     Stop(DiscInserted), 1, "TEST UNIT READY", 1},
{"TrayCheckNeverReachesTheDrive",
     [](ModelDrive &d, UpdateSequence &) { d.tray = Answer::failure(31); },
     DeviceControlError(31) + Stop(DiscInserted), 1, "TEST UNIT READY", 1},
{"TrayOpenAndEmpty", [](ModelDrive &d, UpdateSequence &) { d.tray = Answer::check(0x02, 0x3A, 0x02); },
     done, 0, "INQUIRY 255", 1},
{"PackageMissing", [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).SetPackage({}); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"PackageOneByteShort",
     [](ModelDrive &, UpdateSequence &t) {
         auto &u = static_cast<UpdateOutcome &>(t);
         std::vector<uint8_t> p = u.Package();
         p.pop_back();
         u.SetPackage(p);
     },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"PackageOneByteLong",
     [](ModelDrive &, UpdateSequence &t) {
         auto &u = static_cast<UpdateOutcome &>(t);
         std::vector<uint8_t> p = u.Package();
         p.push_back(0);
         u.SetPackage(p);
     },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
    // The verifier accepts each of these (it hashes only the L bytes L names, and reads S
    // bytes of signature): the updater's own check of the fields refuses them first.
{"LengthField16TheRestUnsignedPadding",
     [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(16, 71); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"LengthField0x200001",
     [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0x200001, 71); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"LengthField0", [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0, 71); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"SignatureLength0", [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0x200000, 0); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"SignatureLength70FieldsEndBeforeThePackage",
     [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0x200000, 70); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"SignatureLength72FieldsEndAfterThePackage",
     [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0x200000, 72); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"SignatureLength142",
     [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Fields(0x200000, 142); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"VerifierRefusesThePackage", [](ModelDrive &, UpdateSequence &t) { static_cast<UpdateOutcome &>(t).Verifier(1); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"VerifierMissing",
     [](ModelDrive &, UpdateSequence &) { PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, nullptr, 0); },
     Stop(LoadFailed), 1, "TEST UNIT READY", 1},
{"BeginDownloadFails", [=](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("BEGIN DOWNLOAD", hardwareError); },
     Stop(UpdateFailed), 2, "BEGIN DOWNLOAD", 1},
{"Piece1Fails",
     [=](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("WRITE BUFFER 06 @000000", hardwareError); },
     Stop(UpdateFailed), 2, "WRITE BUFFER 06 @000000", 1},
{"Piece64NeverReachesTheDrive",
     [](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("WRITE BUFFER 06 @0FC000", Answer::failure(1167)); },
     DeviceControlError(1167) + Stop(UpdateFailed), 2, "WRITE BUFFER 06 @0FC000", 1},
{"Piece128Fails",
     [=](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("WRITE BUFFER 06 @1FC000", hardwareError); },
     Stop(UpdateFailed), 2, "WRITE BUFFER 06 @1FC000", 1},
    // After the flash write only the package's revision in the identity block is success.
{"DriveBackOnTheOldRevisionAfterTheFlash", [](ModelDrive &d, UpdateSequence &) { d.flashedRevision = "QM03"; },
     "FW Updating : 100 %\n\n" + Stop(UpdateFailed), 2, "READ BUFFER 06 @1EC000", 1},
{"IdentityBlockUnreadableAfterTheFlash",
     [=](ModelDrive &d, UpdateSequence &) {
         auto reads = std::make_shared<int>(0);
         d.fault = [=](const fake::Request &r, size_t) -> std::optional<Answer> {
             if (Describe(r) == "READ BUFFER 06 @1EC000" && ++*reads == 2)
                 return hardwareError;
             return std::nullopt;
         };
     },
     "FW Updating : 100 %\n\n" + Stop(UpdateFailed), 2, "READ BUFFER 06 @1EC000", 1},
{"ResetReportedOnTheFirstReadOfTheNewRevision",
     [=](ModelDrive &d, UpdateSequence &) {
         auto reads = std::make_shared<int>(0);
         d.fault = [=](const fake::Request &r, size_t) -> std::optional<Answer> {
             if (Describe(r) == "READ BUFFER 06 @1EC000" && ++*reads == 2)
                 return Answer::check(0x06, 0x29, 0x00);
             return std::nullopt;
         };
     },
     done, 0, "INQUIRY 255", 1},
{"CommitDownloadFails",
     [=](ModelDrive &d, UpdateSequence &) { d.fault = FailFirst("COMMIT DOWNLOAD", Answer::check(0x05, 0x26, 0x00)); },
     Stop(UpdateFailed), 2, "COMMIT DOWNLOAD", 1},
    };
    return rows;
}

class EachOutcome : public UpdateOutcome, public testing::WithParamInterface<Outcome> {};

TEST_P(EachOutcome, HasItsMessageAndExitStatus)
{
    const Outcome &o = GetParam();
    o.arrange(drive, *this);

    EXPECT_EQ(Run(), o.status);
    EXPECT_EQ(console, Banner + TargetLine + o.console);
    ASSERT_FALSE(fake::host().requests.empty());
    EXPECT_EQ(Describe(fake::host().requests.back()), o.lastCommand);
    EXPECT_EQ(keyWaits, o.keyWaits);
    EXPECT_TRUE(TempDirEmpty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, EachOutcome, testing::ValuesIn(OutcomeRows()),
                         [](const testing::TestParamInfo<Outcome> &row) { return std::string(row.param.name); });

// ---- the progress monitor -----------------------------------------------------------------------

Answer LongWrite(uint32_t count) { return Answer::check(0x02, 0x04, 0x08, count); }

std::vector<Answer> Repeat(const std::vector<Answer> &block, int times)
{
    std::vector<Answer> out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), block.begin(), block.end());
    return out;
}

struct MonitorCase {
    const char *name;
    std::vector<Answer> flashing;
    std::string output;              // the monitor's own output before the completion line
    std::vector<uint32_t> pauses;    // the monitor's sleeps, before the completion's two of 200 ms
};

void PrintTo(const MonitorCase &c, std::ostream *os) { *os << c.name; }

// The monitor's cases, built on first use (their console text is made at test time).
const std::vector<MonitorCase> &MonitorRows()
{
    std::string dc31;
    for (int i = 0; i < 49; i++)
        dc31 += DeviceControlError(31);
    static const std::vector<MonitorCase> rows = {
        {"ProgressCounts", {LongWrite(0), LongWrite(1048576), LongWrite(2097152), LongWrite(2097229), LongWrite(0xFFFFFFFF)},
         // 0xFFFFFFFF / 2097229.0 * 100.0 truncates to 204792, whose low 8 bits are 248.
         "FW Updating : 0 %\rFW Updating : 49 %\rFW Updating : 99 %\rFW Updating : 100 %\rFW Updating : 248 %\r",
         {500, 500, 500, 500, 500}},
        {"ReadyAtTheFirstPoll", {}, "", {}},
        {"UnitAttention29h00hEndsTheMonitor", {LongWrite(4096), Answer::check(0x06, 0x29, 0x00)},
         "FW Updating : 0 %\r", {500}},
        {"UnrecognisedOutcomesPause100msWithoutOutput",
         {Answer::check(0x02, 0x04, 0x01), Answer::check(0x06, 0x29, 0x01), Answer::check(0x02, 0x04, 0x07),
          Answer::check(0x04, 0x44, 0x00)},
         "", {100, 100, 100, 100}},
        {"FortyNinePollsInARowThatNeverReachTheDrive", Repeat({Answer::failure(31)}, 49), dc31,
         std::vector<uint32_t>(49, 100)},
        {"FailuresInARowAreCountedAfreshAfterALongWriteReport",
         [&] {
             std::vector<Answer> v;
             for (int i = 0; i < 3; i++) {
                 std::vector<Answer> block = Repeat({Answer::failure(31)}, 49);
                 v.insert(v.end(), block.begin(), block.end());
                 v.push_back(LongWrite(0));
             }
             return v;
         }(),
         dc31 + "FW Updating : 0 %\r" + dc31 + "FW Updating : 0 %\r" + dc31 + "FW Updating : 0 %\r",
         [] {
             std::vector<uint32_t> v;
             for (int i = 0; i < 3; i++) {
                 v.insert(v.end(), 49, 100);
                 v.push_back(500);
             }
             return v;
         }()},
    };
    return rows;
}

class Monitor : public UpdateSequence, public testing::WithParamInterface<MonitorCase> {};

TEST_P(Monitor, PrintsPercentagesOfTheWholePackageAndPausesByOutcome)
{
    const MonitorCase &c = GetParam();
    drive.flashing = c.flashing;

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(console, Banner + TargetLine + c.output + Completion(Identity));
    std::vector<uint32_t> expectedSleeps = c.pauses;
    expectedSleeps.push_back(200);
    expectedSleeps.push_back(200);
    EXPECT_EQ(sleeps, expectedSleeps);
    // Polls until ready (a unit attention counts as ready), then the two after the completion line.
    bool endsInAttention = !c.flashing.empty() && c.flashing.back().sense[2] == 0x06 &&
                           c.flashing.back().sense[12] == 0x29;
    EXPECT_EQ(drive.flashPolls, c.flashing.size() + (endsInAttention ? 0 : 1) + 2);
}

INSTANTIATE_TEST_SUITE_P(Flashing, Monitor, testing::ValuesIn(MonitorRows()),
                         [](const testing::TestParamInfo<MonitorCase> &row) { return std::string(row.param.name); });

// A drive that answers polls with a status and no sense is reached and still writing: only polls
// that never reach it count toward the 50 that mean it is gone.
struct SenselessPollCase {
    const char *name;
    fake::Answer answer;  // 60 polls in a row mid-flash
};

void PrintTo(const SenselessPollCase &c, std::ostream *os) { *os << c.name; }

class SenselessPolls : public UpdateSequence, public testing::WithParamInterface<SenselessPollCase> {};

TEST_P(SenselessPolls, AreNotADriveThatIsGone)
{
    const SenselessPollCase &c = GetParam();
    drive.flashing.push_back(Answer::check(0x02, 0x04, 0x08, 1048576));
    drive.flashing.insert(drive.flashing.end(), 60, c.answer);
    drive.flashing.push_back(Answer::check(0x02, 0x04, 0x08, 2097229));

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(console, Banner + TargetLine + "FW Updating : 49 %\rFW Updating : 100 %\r" + Completion(Identity));
    std::vector<uint32_t> expected{500};
    expected.insert(expected.end(), 60, 100);
    expected.insert(expected.end(), {500, 200, 200});
    EXPECT_EQ(sleeps, expected);
}

const SenselessPollCase kSenselessPollRows[] = {
    {"Busy", Answer::statusOnly(0x08)},
    {"ReservationConflict", Answer::statusOnly(0x18)},
    {"TaskSetFull", Answer::statusOnly(0x28)},
    {"CheckConditionWithoutSenseBytes", Answer{Answer::CheckCondition, {}, {}, 0}},
};

INSTANTIATE_TEST_SUITE_P(PollAnswers, SenselessPolls, testing::ValuesIn(kSenselessPollRows),
                         [](const testing::TestParamInfo<SenselessPollCase> &row) { return std::string(row.param.name); });

// A unit attention ends the monitor, but the drive decides: one that reports a long write again on
// the completion polls is followed on, within the monitor's 10 minutes from its first poll.
struct ResetCase {
    const char *name;
    std::vector<Answer> flashing;
    std::string output;  // between the target line and the end
    int status;
    const char *after;   // identity block revision once ready
};

void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

const Answer kReset = Answer::check(0x06, 0x29, 0x00);

// The cases, built on first use (their console text is made at test time).
const std::vector<ResetCase> &ResetRows()
{
    static const std::vector<ResetCase> rows = {
        {"ThenTheWriteGoesOnToTheNewRevision",
         {LongWrite(4096), kReset, LongWrite(1048576), LongWrite(2097229)},
         "FW Updating : 0 %\rFW Updating : 49 %\rFW Updating : 100 %\r" + Completion(Identity),
         0,
         "QM04"},
        {"LongWriteOnTheSecondCompletionPoll",
         {LongWrite(4096), kReset, Answer::good(), LongWrite(2097229)},
         "FW Updating : 0 %\rFW Updating : 100 %\r" + Completion(Identity),
         0,
         "QM04"},
        {"ThenReadyOnTheOldRevision",
         {LongWrite(4096), kReset},
         "FW Updating : 0 %\rFW Updating : 100 %\n\n" + Stop(UpdateFailed),
         2,
         "QM03"},
    };
    return rows;
}

class ResetMidFlash : public UpdateSequence, public testing::WithParamInterface<ResetCase> {};

TEST_P(ResetMidFlash, ALongWriteReportedAgainIsFollowedOn)
{
    const ResetCase &c = GetParam();
    drive.flashing = c.flashing;
    drive.flashedRevision = c.after;

    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(console, Banner + TargetLine + c.output);
    EXPECT_EQ(Describe(fake::host().requests.back()), c.status == 0 ? "INQUIRY 255" : "READ BUFFER 06 @1EC000");
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetMidFlash, testing::ValuesIn(ResetRows()),
                         [](const testing::TestParamInfo<ResetCase> &row) { return std::string(row.param.name); });

// After the commit the drive is followed until it answers the identity block read: a monitor that
// has seen a long write also ends on a few polls in a row that report something else of the drive
// (its reset taken by someone else), and a read answered NOT READY, UNIT ATTENTION or a long write
// is made again. "FW Updating : 100 %" is printed once, when the drive answers the read.
struct ReadBackCase {
    const char *name;
    std::vector<Answer> flashing;  // TEST UNIT READY answers after the commit, then ready
    std::vector<Answer> reads;     // answers to the reads after the commit, then the block
    std::string output;            // between the target line and the end
    int status;
    std::vector<uint32_t> sleeps;
    bool refused = false;  // the last of reads ends the run: the block is never read
};

void PrintTo(const ReadBackCase &c, std::ostream *os) { *os << c.name; }

const Answer kNoMedium = Answer::check(0x02, 0x3A, 0x01);
const Answer kHardwareError = Answer::check(0x04, 0x44, 0x00);
const Answer kBecomingReady = Answer::check(0x02, 0x04, 0x01);

const std::vector<ReadBackCase> &ReadBackRows()
{
    static const std::vector<ReadBackCase> rows = {
        {"MediumNotPresentThreeTimesAfterALongWriteEndsTheMonitor",
         {LongWrite(1048576), kNoMedium, kNoMedium, kNoMedium},
         {},
         "FW Updating : 49 %\r" + Completion(Identity),
         0,
         {500, 100, 100, 200, 200}},
        {"TheCountOfOtherAnswersStartsAfreshAtALongWrite",
         {LongWrite(1048576), kNoMedium, kNoMedium, LongWrite(2097229), kNoMedium, kNoMedium, kNoMedium},
         {},
         "FW Updating : 49 %\rFW Updating : 100 %\r" + Completion(Identity),
         0,
         {500, 100, 100, 500, 100, 100, 200, 200}},
        // The monitor ended while the drive still said it was not ready: the read-back judges, and
        // the model still holds the old revision.
        {"EndedByOtherAnswersTheOldRevisionIsAFailure",
         {LongWrite(1048576), kNoMedium, kNoMedium, kNoMedium, kNoMedium, kNoMedium, kNoMedium},
         {},
         "FW Updating : 49 %\rFW Updating : 100 %\n\n" + Stop(UpdateFailed),
         2,
         {500, 100, 100, 200, 200}},
        // A drive that answers MEDIUM NOT PRESENT from the first poll has left its write (ended
        // before that poll, its reset report taken by someone else): three in a row end the monitor.
        {"MediumNotPresentThreeTimesFromTheFirstPollEndsTheMonitor",
         {kNoMedium, kNoMedium, kNoMedium},
         {},
         Completion(Identity),
         0,
         {100, 100, 200, 200}},
        {"MediumNotPresentFromTheFirstPollOnTheOldRevisionIsAFailure",
         {kNoMedium, kNoMedium, kNoMedium, kNoMedium, kNoMedium, kNoMedium},
         {},
         "FW Updating : 100 %\n\n" + Stop(UpdateFailed),
         2,
         {100, 100, 200, 200}},
        {"ReadBecomingReadyThenTheBlock",
         {LongWrite(4096), kReset},
         {kBecomingReady, kBecomingReady, kReset},
         "FW Updating : 0 %\r" + Completion(Identity),
         0,
         {500, 200, 200, 100, 100, 100}},
        {"ReadAnsweredWithALongWriteShowsItsProgress",
         {LongWrite(4096), kReset},
         {LongWrite(2097152), LongWrite(2097229)},
         "FW Updating : 0 %\rFW Updating : 99 %\rFW Updating : 100 %\r" + Completion(Identity),
         0,
         {500, 200, 200, 500, 500}},
        {"ReadRefusedByTheDriveIsAFailure",
         {LongWrite(4096), kReset},
         {kBecomingReady, kHardwareError},
         "FW Updating : 0 %\rFW Updating : 100 %\n\n" + Stop(UpdateFailed),
         2,
         {500, 200, 200, 100},
         true},
    };
    return rows;
}

class ReadBack : public UpdateSequence, public testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBack, FollowsTheDriveUntilItAnswersTheRead)
{
    const ReadBackCase &c = GetParam();
    drive.flashing = c.flashing;
    auto reads = std::make_shared<size_t>(0);
    const std::vector<Answer> readAnswers = c.reads;
    drive.fault = [=](const fake::Request &r, size_t) -> std::optional<Answer> {
        if (Describe(r) != "READ BUFFER 06 @1EC000" || (*reads)++ == 0 || *reads - 2 >= readAnswers.size())
            return std::nullopt;
        return readAnswers[*reads - 2];
    };

    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(console, Banner + TargetLine + c.output);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(*reads, 1 + c.reads.size() + (c.refused ? 0 : 1)) << "reads of the identity block";
    EXPECT_EQ(Describe(fake::host().requests.back()), c.status == 0 ? "INQUIRY 255" : "READ BUFFER 06 @1EC000");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBack, testing::ValuesIn(ReadBackRows()),
                         [](const testing::TestParamInfo<ReadBackCase> &row) { return std::string(row.param.name); });

// A drive whose answers alternate between a long write and a reset is given up when the 10
// minutes from the commit end, with the completion line never printed.
TEST_F(UpdateSequence, ADriveThatFlapsIsGivenUpTenMinutesAfterTheCommit)
{
    drive.flashing = Repeat({LongWrite(2097229), kReset}, 5000);
    EXPECT_EQ(Run(), 2);
    EXPECT_GE(fake::host().clockMs, 600000u);
    EXPECT_LE(fake::host().clockMs, 600000u + 500u);
    EXPECT_EQ(console.find("FW Updating : 100 %\n"), std::string::npos);
    EXPECT_TRUE(console.ends_with("FW Updating : 100 %\r\n" + Stop(UpdateFailed)));
}

// A drive that keeps reporting the long write after the reset is given up after the same 10
// minutes from the first poll, not 10 minutes more.
TEST_F(UpdateSequence, ALongWriteReportedForeverAfterAResetIsGivenUpTenMinutesFromTheFirstPoll)
{
    drive.flashing = {LongWrite(4096), kReset};
    drive.flashing.insert(drive.flashing.end(), 10000, LongWrite(8192));
    EXPECT_EQ(Run(), 2);
    EXPECT_GE(fake::host().clockMs, 600000u);
    EXPECT_LE(fake::host().clockMs, 600000u + 500u + 400u);
    EXPECT_EQ(Describe(fake::host().requests.back()), "TEST UNIT READY");
    EXPECT_EQ(console.substr(console.size() - Stop(UpdateFailed).size()), Stop(UpdateFailed));
}

constexpr uint64_t kNearWrap = 0x100000000ull - 300000;  // the tick count wraps 5 minutes in

struct GiveUpCase {
    const char *name;
    Answer answer;            // every poll after the commit
    uint32_t minMs, maxMs;    // bounds of the clock time from the commit to giving up
    size_t maxPolls;
    uint64_t clockStart = 0;  // the machine's clock when the run begins
};

void PrintTo(const GiveUpCase &c, std::ostream *os) { *os << c.name; }

const GiveUpCase kGiveUpRows[] = {
    // Polled every 500 ms for the full 10 minutes.
    {"LongWriteForever", Answer::check(0x02, 0x04, 0x08, 1000), 600000, 600500, 1202},
    // The same 10 minutes when the tick count wraps in between.
    {"LongWriteForeverAcrossTheWrapOfTheTickCount", Answer::check(0x02, 0x04, 0x08, 1000), 600000,
     600500, 1202, kNearWrap},
    // Polled every 100 ms for the full 10 minutes, without a flood of output.
    {"HardwareErrorForever", Answer::check(0x04, 0x44, 0x00), 600000, 600100, 6002},
    // Each poll takes 5 s: the 10 minutes count the drive's time too, so it ends after some
    // 118 polls (at most one poll and its pause late), not after 6000 pauses of 100 ms.
    {"EveryPollTakes5sAndAnswersAnUnrecognisedOutcome", Answer::check(0x02, 0x04, 0x01).after(5000),
     600000, 605100, 120},
    // The drive is gone: 50 polls in a row never reach it.
    {"DriveGone", Answer::failure(1167), 4900, 4900, 50},
};

class NoCompletion : public UpdateSequence, public testing::WithParamInterface<GiveUpCase> {};

TEST_P(NoCompletion, TheMonitorGivesUpWithUpdateFailed)
{
    const GiveUpCase &c = GetParam();
    drive.flashing.assign(10000, c.answer);
    fake::host().clockMs = c.clockStart;

    EXPECT_EQ(Run(), 2);
    uint64_t elapsedMs = fake::host().clockMs - c.clockStart;
    EXPECT_GE(elapsedMs, c.minMs);
    EXPECT_LE(elapsedMs, c.maxMs);
    EXPECT_LE(drive.flashPolls, c.maxPolls);
    // Only the monitor sleeps in a failed run, with the pause of the drive's outcome.
    bool longWrite = c.answer.kind == Answer::CheckCondition && c.answer.sense[2] == 0x02 &&
                     c.answer.sense[12] == 0x04 && c.answer.sense[13] == 0x08;
    EXPECT_EQ(sleeps, std::vector<uint32_t>(drive.flashPolls - 1, longWrite ? 500u : 100u));
    EXPECT_EQ(Describe(fake::host().requests.back()), "TEST UNIT READY");
    EXPECT_EQ(keyWaits, 1);
    ASSERT_GE(console.size(), Stop(UpdateFailed).size());
    EXPECT_EQ(console.substr(console.size() - Stop(UpdateFailed).size()), Stop(UpdateFailed));
    EXPECT_EQ(console.find("FW Updating : 100"), std::string::npos);
    if (c.answer.kind == Answer::DeviceControlFailure) {
        size_t errors = 0;
        for (size_t at = 0; (at = console.find("Error : ", at)) != std::string::npos; at++)
            errors++;
        EXPECT_EQ(errors, 50u);
    }
    if (c.answer.kind == Answer::CheckCondition && !longWrite) {
        EXPECT_EQ(console, Banner + TargetLine + Stop(UpdateFailed));
    }
}

INSTANTIATE_TEST_SUITE_P(Polls, NoCompletion, testing::ValuesIn(kGiveUpRows),
                         [](const testing::TestParamInfo<GiveUpCase> &row) { return std::string(row.param.name); });

// With a console on standard output (the hook stands in for one), the sequence's texts reach it as
// characters: the code page 932 messages converted, the device error texts as they are, and not
// one byte goes to standard output.
std::wstring g_consoleShown;
void ConsoleShows(const wchar_t *text, uint32_t length) { g_consoleShown.append(text, length); }

TEST_F(UpdateSequence, AConsoleReceivesTheTextsAsCharactersAndStandardOutputNothing)
{
    drive.tray = Answer::failure(31);
    g_consoleShown.clear();
    PlatSetConsoleHook(ConsoleShows);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(console, "");
    EXPECT_EQ(g_consoleShown,
              L"Nuvarro FW Updater for KX28T (QM04)\n\nTarget Drive : VORTELIXBD-RE KX28T     QM03\n\n"
              L"Error : DeviceIoControl Error: Error Code 31\nI can't issue Command through SPTI"
              L"ディスクが挿入された状態では書き換えできません。\n取り出してから再度アップデートをお願いします。\n"
              L"何かキーを押してください。\n");
}

// A monitor that gives up after a progress line ending in a carriage return ends that line first,
// so the failure message starts on a line of its own; after any other last output it adds nothing.
struct LastLineCase {
    const char *name;
    std::vector<Answer> before;  // the first polls after the commit
    Answer then;                 // every poll after those
    std::string lastOutput;      // the monitor's output after its repeated progress lines, if any
};

void PrintTo(const LastLineCase &c, std::ostream *os) { *os << c.name; }

class MonitorGivesUp : public UpdateSequence, public testing::WithParamInterface<LastLineCase> {
};

TEST_P(MonitorGivesUp, TheFailureMessageStartsOnALineOfItsOwn)
{
    const LastLineCase &c = GetParam();
    drive.flashing = c.before;
    drive.flashing.insert(drive.flashing.end(), 10000, c.then);

    EXPECT_EQ(Run(), 2);
    const bool progressForever = c.then.kind == Answer::CheckCondition && c.then.sense[12] == 0x04;
    std::string progress;
    for (size_t i = 0; progressForever && i < drive.flashPolls; i++)
        progress += "FW Updating : 49 %\r";
    const std::string expected = Banner + TargetLine + progress + c.lastOutput + Stop(UpdateFailed);
    // The last 300 bytes show the difference; the repeated progress lines before them do not.
    const size_t tail = std::min<size_t>(300, std::max(console.size(), expected.size()));
    EXPECT_TRUE(console == expected)
        << "got " << console.size() << " bytes, ending\n"
        << testing::PrintToString(console.substr(console.size() - std::min(tail, console.size())))
        << "\nexpected " << expected.size() << " bytes, ending\n"
        << testing::PrintToString(expected.substr(expected.size() - std::min(tail, expected.size())));
}

std::string DeviceControlErrors(int code, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += DeviceControlError(code);
    return out;
}

const Answer kHalfWritten = Answer::check(0x02, 0x04, 0x08, 1048576);  // prints 49 %
const Answer kBusy = Answer::statusOnly(0x08);                         // says nothing of the write: the monitor goes on

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorGivesUp,
    testing::Values(LastLineCase{"ProgressUntilTheTimeLimit", {}, kHalfWritten, "\n"},
                    LastLineCase{"ProgressThenBusyUntilTheTimeLimit", {kHalfWritten}, kBusy, "FW Updating : 49 %\r\n"},
                    LastLineCase{"ProgressThenTheDriveIsGone",
                                 {kHalfWritten},
                                 Answer::failure(1167),
                                 "FW Updating : 49 %\r" + DeviceControlErrors(1167, 50)},
                    LastLineCase{"DeviceErrorsThenProgressThenBusy",
                                 {Answer::failure(31), Answer::failure(31), kHalfWritten},
                                 kBusy,
                                 DeviceControlErrors(31, 2) + "FW Updating : 49 %\r\n"},
                    LastLineCase{"NoProgressLine", {}, kHardwareError, ""}),
    [](const testing::TestParamInfo<LastLineCase> &row) { return std::string(row.param.name); });

}  // namespace

namespace {

// ---- the verifier as a child process ------------------------------------------------------------

// Ways the verifier's run can go wrong on this system, each ending in a negative verdict with
// nothing sent to the drive and nothing left in the temporary folder, or (where the parent's own
// setting was at fault) in the update it should have been.
class VerifierRun : public UpdateSequence {
protected:
    void SetVerifier(const std::string &text)
    {
        verifier = text;
        PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.data(), (uint32_t)verifier.size());
    }
    bool Downloaded() const { return FindRequest(fake::host().requests, "BEGIN DOWNLOAD").has_value(); }
};

TEST_F(VerifierRun, AHungVerifierIsEndedAfterTheWaitLimitAndGivesANegativeVerdict)
{
    // The limit is 120 s in the product; the seam shortens it to keep the test quick.
    PlatSetChildWaitLimit(300);
    SetVerifier("#!/bin/sh\nexec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    int status = Run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PlatSetChildWaitLimit(0);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(console, Banner + TargetLine + Stop(LoadFailed));
    EXPECT_LT(seconds, 5.0) << "the wait was not bounded";
    EXPECT_FALSE(Downloaded());
    EXPECT_TRUE(TempDirEmpty());
}

TEST_F(VerifierRun, AParentThatIgnoresSigchldStillGetsTheVerdict)
{
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    int status = Run();
    struct sigaction during {};
    sigaction(SIGCHLD, nullptr, &during);
    sigaction(SIGCHLD, &previous, nullptr);

    EXPECT_EQ(status, 0) << console;
    EXPECT_TRUE(Downloaded());
    EXPECT_EQ(during.sa_handler, SIG_IGN) << "the parent's own disposition is given back";
    EXPECT_TRUE(TempDirEmpty());
}

TEST_F(VerifierRun, AVerifierThatCannotBeStartedLeavesOneDebuggerLineWithTheReason)
{
    SetVerifier("not a program the system can start\n");
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(console, Banner + TargetLine + Stop(LoadFailed));
    ASSERT_EQ(debugLines.size(), 1u);
    std::wstring line = debugLines[0];
    EXPECT_NE(line.find(L"PKGAUTH.EXE could not be started: Exec format error (errno 8)\n"), std::wstring::npos)
        << std::string(line.begin(), line.end());
    EXPECT_FALSE(Downloaded());
    EXPECT_TRUE(TempDirEmpty());
}

// A '"' in the temporary folder (legal on POSIX) once shifted the quoted command line's
// arguments: with TMPDIR = <S>/q" "<S>/good.pkg" " the verifier judged <S>/good.pkg while the
// embedded package went to the drive. The stand-in verifier accepts exactly the good package.
TEST_F(VerifierRun, AQuotationMarkInTheTemporaryFolderIsANegativeVerdict)
{
    std::string good = tempDir + "/good.pkg";
    {
        FILE *f = fopen(good.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(package.data(), 1, package.size(), f);
        fclose(f);
    }
    package[100] ^= 0xFF;  // the embedded package is damaged
    SetVerifier("#!/bin/sh\ncmp -s \"$1\" '" + good + "'\n");
    std::string quoted = tempDir + "/q\" \"" + tempDir + "/good.pkg\" \"";
    std::filesystem::create_directories(quoted);
    setenv("TMPDIR", quoted.c_str(), 1);

    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(console, Banner + TargetLine + Stop(LoadFailed));
    EXPECT_FALSE(Downloaded());
    EXPECT_TRUE(std::filesystem::is_empty(quoted));
}

}  // namespace
