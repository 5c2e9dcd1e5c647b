// Target selection and the entry point's bracket of media-change polling stop and resume.

#include <stdio.h>

#include <cstring>

#include "test_support.h"
#include "drive/drive.h"
#include "drive/drive_test_support.h"
#include "model_drive.h"
#include "unit_fixture.h"
#include "updater/updater.h"

using fake::Answer;
using fake::Event;
using testing_support::CaptureStdout;
using testing_support::Cp932;

namespace {

// Fixed-width INQUIRY fields: 8 characters of vendor, 16 of product padded with spaces, then 4 of
// revision.
const std::string Target = "VORTELIXBD-RE KX28T     QM03";
const std::string OtherMake = "HOLOSTARDVD-RW HX220     1.02";

// One drive letter of a simulated machine.
struct Letter {
    // The defaults let a row stop after the identity; {'D', PLAT_DRIVE_CDROM, Target, 5} is a
    // target whose open fails with error 5.
    char letter;
    unsigned type;
    std::string identity;       // INQUIRY vendor, product, revision (optical drives)
    uint32_t openError = 0;     // non-zero: the device cannot be opened
    bool unreadable = false;    // the identity read ends in CHECK CONDITION
};

class TargetSelection : public UnitFixture {
protected:
    // Adds to the host without clearing it, so a second machine in the same test needs
    // fake::reset() first.
    void Build(const std::vector<Letter> &machine)
    {
        for (const Letter &l : machine) {
            host().setDrive(l.letter, l.type);
            // Entered only when non-zero, because the fake fails an open for any letter found in
            // this map, whatever its code.
            if (l.openError != 0)
                host().openFailures[l.letter] = l.openError;
        }
        // The machine is captured by value, so the responder stays valid after Build's argument is
        // gone.
        host().responder = [machine](const fake::Request &r) {
            for (const Letter &l : machine) {
                if (l.letter != r.letter)
                    continue;
                if (l.unreadable)
                    return Answer::check(0x02, 0x04, 0x01);
                // Identity data answers whatever command arrives, which is enough for runs that go
                // no further than the search.
                return Answer::good(InquiryData(l.identity));
            }
            return Answer::check(0x05, 0x25, 0x00);
        };
    }
};

// One optical drive for each character: "ABC" gives drives A, B and C with the same identity.
std::vector<Letter> OpticalRun(const std::string &letters, const std::string &identity)
{
    std::vector<Letter> out;
    for (char l : letters)
        out.push_back({l, PLAT_DRIVE_CDROM, identity});
    return out;
}

std::vector<Letter> Join(std::vector<Letter> a, const std::vector<Letter> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A row's name in test names and failures.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row> &row)
{
    // GoogleTest puts this into the test's name, so a row's name must be unique in its suite and
    // hold only letters, digits and underscores.
    return row.param.name;
}

// The index counts optical drives, not letters: with a fixed disk at C and optical drives at D and
// E, a target at E has index 1.
struct FoundCase {
    const char *name;
    std::vector<Letter> machine;
    int32_t index;
    std::string console;
    std::string lastIdentityRead;  // letter of the last drive whose identity was read
};

// GoogleTest calls this to show the parameter in place of its raw bytes.
void PrintTo(const FoundCase &c, std::ostream *os) { *os << c.name; }

class TargetFound : public TargetSelection, public testing::WithParamInterface<FoundCase> {};

TEST_P(TargetFound, TheFirstOpticalDriveWithTheTargetIdentityIsChosen)
{
    const FoundCase &c = GetParam();
    Build(c.machine);
    // Starts at the value a failed search gives, so the check below passes only if the search
    // reports a find.
    uint8_t found = 0;
    std::string out = CaptureStdout([&] { found = FindTargetDrive(); });
    EXPECT_NE(found, 0);
    EXPECT_EQ(TargetDriveIndex, c.index);
    EXPECT_EQ(out, c.console);
    // Fatal on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(host().requests.empty());
    EXPECT_EQ(std::string(1, host().requests.back().letter), c.lastIdentityRead) << "the search stops at the target";
    EXPECT_EQ(keyWaits, 0);
    EXPECT_EQ(host().count(Event::MediaChange), 0);
}

// Takes no index, so the optical drive after it is still number 0.
const Letter Disk{'C', PLAT_DRIVE_FIXED, ""};

// The rows fix the rules of the search. Drives that cannot be opened or read still use up an
// index, so the target behind one has index 1. Longer text after the product name still matches.
// The eighth optical drive, index 7, is the last one reached, as the ninth-drive row of NoTarget
// shows from the other side.
INSTANTIATE_TEST_SUITE_P(
    Search, TargetFound,
    testing::Values(
        FoundCase{"TheTargetAlone", {Disk, {'D', PLAT_DRIVE_CDROM, Target}}, 0, "", "D"},
        FoundCase{"AfterADriveOfAnotherMake",
                  {Disk, {'D', PLAT_DRIVE_CDROM, OtherMake}, {'E', PLAT_DRIVE_CDROM, Target}}, 1, "", "E"},
        FoundCase{"TwoTargetsTheLowerLetterWins",
                  {{'D', PLAT_DRIVE_CDROM, Target}, {'E', PLAT_DRIVE_CDROM, OtherMake}, {'F', PLAT_DRIVE_CDROM, Target}},
                  0, "", "D"},
        FoundCase{"MoreCharactersAfterTheProductName",
                  {Disk, {'E', PLAT_DRIVE_CDROM, "VORTELIXBD-RE KX28TW2   QM03"}}, 0, "", "E"},
        FoundCase{"AnUnreadableIdentityIsSkipped",
                  {{'D', PLAT_DRIVE_CDROM, Target, 0, true}, {'E', PLAT_DRIVE_CDROM, Target}}, 1, "", "E"},
        FoundCase{"ADriveThatCannotBeOpenedIsSkipped",
                  {{'D', PLAT_DRIVE_CDROM, Target, 5}, {'E', PLAT_DRIVE_CDROM, Target}}, 1,
                  "Error : Error occur during getting the handle of Device\nError Code 5", "E"},
        FoundCase{"TheEighthOpticalDrive", Join(OpticalRun("ABCDEFG", OtherMake), {{'H', PLAT_DRIVE_CDROM, Target}}), 7,
                  "", "H"}),
    RowName<FoundCase>);

// Without a target the search tells the entry point so, and the run ends there with status 0
// after the message, the key prompt and one key; media-change polling is never touched.
struct NotFoundCase {
    const char *name;
    std::vector<Letter> machine;
    std::string console;
};

void PrintTo(const NotFoundCase &c, std::ostream *os) { *os << c.name; }

class NoTarget : public TargetSelection, public testing::WithParamInterface<NotFoundCase> {};

// Runs the search alone, then the whole entry point on the same machine. This shows that the
// closing message and the key prompt come from UpdaterMain and not from FindTargetDrive.
TEST_P(NoTarget, TheSearchSaysSoAndTheRunEndsAfterOneKey)
{
    const NotFoundCase &c = GetParam();
    const std::string stop = Cp932(testing_support::kTextNoUpdateNeeded) + "\n" +
                             Cp932(testing_support::kTextPressAnyKey) + "\n";
    Build(c.machine);
    uint8_t found = 1;
    std::string search = CaptureStdout([&] { found = FindTargetDrive(); });
    EXPECT_EQ(found, 0);
    EXPECT_EQ(TargetDriveIndex, -1);
    EXPECT_EQ(search, c.console) << "the search itself shows no message";
    EXPECT_EQ(keyWaits, 0);

    // The first search left requests, open records and a drive index behind. The reset also
    // removes the drives and the responder, so Build has to follow it.
    fake::reset();
    DriveResetForTest();
    keyWaits = 0;
    Build(c.machine);
    // No expected status is -1, so a run that sets nothing cannot pass.
    int status = -1;
    std::string out = CaptureStdout([&] { status = UpdaterMain(); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, c.console + stop);
    EXPECT_EQ(keyWaits, 1);
    EXPECT_EQ(host().count(Event::MediaChange), 0);
}

// The vendor is compared with regard to case, and a drive that cannot be opened leaves its error
// text ahead of the closing message.
INSTANTIATE_TEST_SUITE_P(
    Search, NoTarget,
    testing::Values(
        NotFoundCase{"NoOpticalDrive", {{'C', PLAT_DRIVE_FIXED, ""}, {'F', PLAT_DRIVE_REMOVABLE, ""}}, ""},
        NotFoundCase{"OnlyOtherMakes", {{'D', PLAT_DRIVE_CDROM, OtherMake}}, ""},
        NotFoundCase{"VendorInOtherCase", {{'D', PLAT_DRIVE_CDROM, "vortelixBD-RE KX28T     QM03"}}, ""},
        NotFoundCase{"TheTargetIsTheNinthOpticalDrive",
                     Join(OpticalRun("ABCDEFGH", OtherMake), {{'I', PLAT_DRIVE_CDROM, Target}}), ""},
        NotFoundCase{"TheTargetCannotBeOpened", {{'E', PLAT_DRIVE_CDROM, Target, 5}},
                     "Error : Error occur during getting the handle of Device\nError Code 5"}),
    RowName<NotFoundCase>);

// ---- the entry point ----------------------------------------------------------------------------

struct PollingCase {
    // arrange changes the model before the run starts, and lastCommand is written the way Describe
    // words it.
    const char *name;
    std::function<void(ModelDrive &)> arrange;
    uint32_t mediaChangeError;    // non-zero: the control itself fails with it
    int status;
    const char *lastCommand;
};

void PrintTo(const PollingCase &c, std::ostream *os) { *os << c.name; }

class Polling : public TargetSelection, public testing::WithParamInterface<PollingCase> {};

// Drive D is of another make and E is the target, so a control sent to the first optical drive
// instead of the chosen one would be noticed.
TEST_P(Polling, IsStoppedBeforeTheUpdateAndResumedAfterIt)
{
    const PollingCase &c = GetParam();
    ModelDrive drive;
    c.arrange(drive);
    host().setDrive('C', PLAT_DRIVE_FIXED);
    host().setDrive('D', PLAT_DRIVE_CDROM);
    host().setDrive('E', PLAT_DRIVE_CDROM);
    // The copied responder still points to the local drive, which therefore has to live until
    // UpdaterMain returns.
    host().responder = [model = drive.responder()](const fake::Request &r) {
        if (r.letter == 'D')
            return Answer::good(InquiryData(OtherMake));
        return model(r);
    };
    host().mediaChangeError = c.mediaChangeError;

    int status = -1;
    std::string out = CaptureStdout([&] { status = UpdaterMain(); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Describe(host().requests.back()), c.lastCommand);

    // Media-change controls on E: stop right after the search, resume after the last command.
    std::vector<size_t> controls;
    // If no 12-byte command is found this stays 0, and the EXPECT_LT below fails, since no event
    // index is less than 0.
    size_t firstTwelveByte = 0, lastPassThrough = 0;
    for (size_t i = 0; i < host().events.size(); i++) {
        const Event &e = host().events[i];
        if (e.kind == Event::MediaChange) {
            EXPECT_EQ(e.letter, 'E');
            EXPECT_EQ(e.access, PLAT_ACCESS_ATTRIBUTES);
            controls.push_back(i);
        }
        if (e.kind == Event::PassThrough)
            lastPassThrough = i;
    }
    // The fake adds a request with each PassThrough event, so the nth such event belongs to
    // requests[n], and this counter moves only on those events.
    size_t request = 0;
    for (size_t i = 0; i < host().events.size(); i++) {
        if (host().events[i].kind != Event::PassThrough)
            continue;
        // The search reads identities with 6-byte command blocks, so the first 12-byte block marks
        // the start of the update's own commands.
        if (host().requests[request++].received.spt.CdbLength == 12) {
            firstTwelveByte = i;
            break;
        }
    }
    // Fatal on failure, because the lines below index both entries.
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(host().events[controls[0]].prevent, 1);
    EXPECT_EQ(host().events[controls[1]].prevent, 0);
    EXPECT_LT(controls[0], firstTwelveByte) << "polling stopped before the update's first command";
    EXPECT_GT(controls[1], lastPassThrough) << "polling resumed after the update's last command";
    // The search needs a pass-through handle and the controls need one opened for attributes. Two
    // opens in all mean that the update keeps using the search's handle and that stop and resume
    // share the other.
    EXPECT_EQ(host().count(Event::Open, 'E'), 2) << "one channel handle and one control handle";
    EXPECT_EQ(out.find("Error"), std::string::npos) << "the polling control prints nothing";
}

// Each row ends the run at a different point, and polling must be resumed after all of them. In
// the last row both controls fail with error 5, yet both are still recorded and the result is the
// same as for AlreadyLatest.
INSTANTIATE_TEST_SUITE_P(
    EveryPath, Polling,
    testing::Values(
        PollingCase{"AlreadyLatest", [](ModelDrive &d) { d.revision = "QM04"; }, 0, 0, "READ BUFFER 06 @1EC000"},
        PollingCase{"IdentityBlockUnreadableSilentStop",
                    [](ModelDrive &d) {
                        // Fails each READ BUFFER with a hardware error and leaves the other
                        // commands to the model, so the run stops at the identity block.
                        d.fault = [](const fake::Request &r, size_t) -> std::optional<Answer> {
                            if (r.received.spt.Cdb[0] == 0x3C)
                                return Answer::check(0x04, 0x44, 0x00);
                            return std::nullopt;
                        };
                    },
                    0, 1, "READ BUFFER 06 @1EC000"},
        PollingCase{"DiscInserted", [](ModelDrive &d) { d.tray = Answer::good(); }, 0, 1, "TEST UNIT READY"},
        PollingCase{"PollingControlUnavailableTheUpdateStillRuns", [](ModelDrive &d) { d.revision = "QM04"; }, 5, 0,
                    "READ BUFFER 06 @1EC000"}),
    RowName<PollingCase>);

// ---- one updater per drive ----------------------------------------------------------------------

struct ClaimCase {
    // An empty stop marks a run that is expected to get past the claim.
    const char *name;
    std::string held;                 // letters another updater holds
    std::map<char, uint32_t> errors;  // letters whose claim fails with a system error
    int status;
    std::string stop;  // what the run prints when it stops after the search, before the key prompt
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class Claim : public TargetSelection, public testing::WithParamInterface<ClaimCase> {};

// A second run on a drive another updater holds stops after the search, before it touches the
// drive's polling or sends it anything; so does a run whose claim cannot be made at all, which says
// why instead of blaming another updater.
TEST_P(Claim, ASecondUpdaterOnTheSameDriveStopsBeforeWriting)
{
    const ClaimCase &c = GetParam();
    ModelDrive drive;
    // With the latest revision installed, a run that gets its claim ends early with status 0 and
    // writes nothing.
    drive.revision = "QM04";
    host().setDrive('D', PLAT_DRIVE_CDROM);
    host().setDrive('E', PLAT_DRIVE_CDROM);
    host().heldElsewhere = c.held;
    host().claimErrors = c.errors;
    host().responder = [model = drive.responder()](const fake::Request &r) {
        if (r.letter == 'D')
            return Answer::good(InquiryData(OtherMake));
        return model(r);
    };

    int status = -1;
    std::string out = CaptureStdout([&] { status = UpdaterMain(); });
    EXPECT_EQ(status, c.status);
    // A single claim, for E alone, shows that the claim is made for the drive the search chose and
    // not for each optical drive.
    EXPECT_EQ(host().claims, std::vector<std::wstring>{L"\\\\.\\E:"});
    EXPECT_EQ(keyWaits, 1);
    // Runs that stop are checked for their exact text and for leaving polling alone; the others
    // only need the stop and resume pair.
    if (!c.stop.empty()) {
        EXPECT_EQ(out, c.stop + "\n" + Cp932("何かキーを押してください。") + "\n");
        EXPECT_EQ(host().count(Event::MediaChange), 0);
        // Only the search's identity reads reached the drives.
        for (const fake::Request &r : host().requests)
            EXPECT_EQ(r.received.spt.CdbLength, 6) << Describe(r);
    } else {
        EXPECT_EQ(host().count(Event::MediaChange), 2);
    }
}

// The rows for D show that another drive's holder or error does not matter.
// TargetGoneBeforeTheClaim lists E as both held and failing; the fake looks at the error first, so
// the system error is printed and not the message about another updater.
INSTANTIATE_TEST_SUITE_P(
    OneUpdaterPerDrive, Claim,
    testing::Values(
        ClaimCase{"TargetHeldByAnotherUpdater",
                  "E",
                  {},
                  1,
                  Cp932("このドライブでは別のアップデートが実行中です。終了してから再度"
                        "アップデートをお願いします。")},
        ClaimCase{"AnotherDriveHeld", "D", {}, 0, ""},
        ClaimCase{
            "TargetAccessDenied", "", {{'E', 5}}, 1, "Error : Error occur during claiming the Device\nError Code 5"},
        ClaimCase{"TargetGoneBeforeTheClaim",
                  "E",
                  {{'E', 2}},
                  1,
                  "Error : Error occur during claiming the Device\nError Code 2"},
        ClaimCase{"AnotherDriveCannotBeClaimed", "", {{'D', 5}}, 0, ""}),
    RowName<ClaimCase>);

}  // namespace
