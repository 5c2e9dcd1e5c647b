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

const std::string Target = "VORTELIXBD-RE KX28T     QM03";
const std::string OtherMake = "HOLOSTARDVD-RW HX220     1.02";

// One drive letter of a simulated machine.
struct Letter {
    char letter;
    unsigned type;
    std::string identity;       // INQUIRY vendor, product, revision (optical drives)
    uint32_t openError = 0;     // non-zero: the device cannot be opened
    bool unreadable = false;    // the identity read ends in CHECK CONDITION
};

class TargetSelection : public UnitFixture {
protected:
    void Build(const std::vector<Letter> &machine)
    {
        for (const Letter &l : machine) {
            host().setDrive(l.letter, l.type);
            if (l.openError != 0)
                host().openFailures[l.letter] = l.openError;
        }
        host().responder = [machine](const fake::Request &r) {
            for (const Letter &l : machine) {
                if (l.letter != r.letter)
                    continue;
                if (l.unreadable)
                    return Answer::check(0x02, 0x04, 0x01);
                return Answer::good(InquiryData(l.identity));
            }
            return Answer::check(0x05, 0x25, 0x00);
        };
    }
};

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

TEST_F(TargetSelection, TheFirstOpticalDriveWithTheTargetIdentityIsChosen)
{
    const Letter disk{'C', PLAT_DRIVE_FIXED, ""};
    struct Case {
        const char *name;
        std::vector<Letter> machine;
        int32_t index;
        std::string console;
        std::string lastIdentityRead;  // letter of the last drive whose identity was read
    } cases[] = {
        {"the target alone", {disk, {'D', PLAT_DRIVE_CDROM, Target}}, 0, "", "D"},
        {"after a drive of another make", {disk, {'D', PLAT_DRIVE_CDROM, OtherMake}, {'E', PLAT_DRIVE_CDROM, Target}}, 1, "", "E"},
        {"two targets: the lower letter wins",
         {{'D', PLAT_DRIVE_CDROM, Target}, {'E', PLAT_DRIVE_CDROM, OtherMake}, {'F', PLAT_DRIVE_CDROM, Target}}, 0, "", "D"},
        {"more characters after the product name",
         {disk, {'E', PLAT_DRIVE_CDROM, "VORTELIXBD-RE KX28TW2   QM03"}}, 0, "", "E"},
        {"an unreadable identity is skipped",
         {{'D', PLAT_DRIVE_CDROM, Target, 0, true}, {'E', PLAT_DRIVE_CDROM, Target}}, 1, "", "E"},
        {"a drive that cannot be opened is skipped",
         {{'D', PLAT_DRIVE_CDROM, Target, 5}, {'E', PLAT_DRIVE_CDROM, Target}}, 1,
         "Error : Error occur during getting the handle of Device\nError Code 5", "E"},
        {"the eighth optical drive", Join(OpticalRun("ABCDEFG", OtherMake), {{'H', PLAT_DRIVE_CDROM, Target}}), 7, "", "H"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        DriveResetForTest();
        Build(c.machine);
        uint8_t found = 0;
        std::string out = CaptureStdout([&] { found = FindTargetDrive(); });
        EXPECT_NE(found, 0);
        EXPECT_EQ(TargetDriveIndex, c.index);
        EXPECT_EQ(out, c.console);
        ASSERT_FALSE(host().requests.empty());
        EXPECT_EQ(std::string(1, host().requests.back().letter), c.lastIdentityRead) << "the search stops at the target";
        EXPECT_EQ(keyWaits, 0);
        EXPECT_EQ(host().count(Event::MediaChange), 0);
    }
}

// Without a target the search tells the entry point so, and the run ends there with status 0
// after the message, the key prompt and one key; media-change polling is never touched.
TEST_F(TargetSelection, WithoutATargetTheRunEndsAfterOneKey)
{
    struct Case {
        const char *name;
        std::vector<Letter> machine;
        std::string console;
    } cases[] = {
        {"no optical drive", {{'C', PLAT_DRIVE_FIXED, ""}, {'F', PLAT_DRIVE_REMOVABLE, ""}}, ""},
        {"only other makes", {{'D', PLAT_DRIVE_CDROM, OtherMake}}, ""},
        {"vendor in other case", {{'D', PLAT_DRIVE_CDROM, "vortelixBD-RE KX28T     QM03"}}, ""},
        {"the target is the ninth optical drive", Join(OpticalRun("ABCDEFGH", OtherMake), {{'I', PLAT_DRIVE_CDROM, Target}}), ""},
        {"the target cannot be opened", {{'E', PLAT_DRIVE_CDROM, Target, 5}},
         "Error : Error occur during getting the handle of Device\nError Code 5"},
    };
    const std::string stop = Cp932(testing_support::kTextNoUpdateNeeded) + "\n" +
                             Cp932(testing_support::kTextPressAnyKey) + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        DriveResetForTest();
        keyWaits = 0;
        Build(c.machine);
        uint8_t found = 1;
        std::string search = CaptureStdout([&] { found = FindTargetDrive(); });
        EXPECT_EQ(found, 0);
        EXPECT_EQ(TargetDriveIndex, -1);
        EXPECT_EQ(search, c.console) << "the search itself shows no message";
        EXPECT_EQ(keyWaits, 0);

        fake::reset();
        DriveResetForTest();
        keyWaits = 0;
        Build(c.machine);
        int status = -1;
        std::string out = CaptureStdout([&] { status = UpdaterMain(); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.console + stop);
        EXPECT_EQ(keyWaits, 1);
        EXPECT_EQ(host().count(Event::MediaChange), 0);
    }
}

// ---- the entry point ----------------------------------------------------------------------------

TEST_F(TargetSelection, PollingIsStoppedBeforeTheUpdateAndResumedAfterItOnEveryPath)
{
    struct Case {
        const char *name;
        std::function<void(ModelDrive &)> arrange;
        uint32_t mediaChangeError;    // non-zero: the control itself fails with it
        int status;
        const char *lastCommand;
    } cases[] = {
        {"already latest", [](ModelDrive &d) { d.revision = "QM04"; }, 0, 0, "READ BUFFER 06 @1EC000"},
        {"identity block unreadable (silent stop)",
         [](ModelDrive &d) {
             d.fault = [](const fake::Request &r, size_t) -> std::optional<Answer> {
                 if (r.received.spt.Cdb[0] == 0x3C)
                     return Answer::check(0x04, 0x44, 0x00);
                 return std::nullopt;
             };
         },
         0, 1, "READ BUFFER 06 @1EC000"},
        {"disc inserted", [](ModelDrive &d) { d.tray = Answer::good(); }, 0, 1, "TEST UNIT READY"},
        {"polling control unavailable: the update still runs", [](ModelDrive &d) { d.revision = "QM04"; }, 5, 0,
         "READ BUFFER 06 @1EC000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        DriveResetForTest();
        keyWaits = 0;
        ModelDrive drive;
        c.arrange(drive);
        host().setDrive('C', PLAT_DRIVE_FIXED);
        host().setDrive('D', PLAT_DRIVE_CDROM);
        host().setDrive('E', PLAT_DRIVE_CDROM);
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
        size_t request = 0;
        for (size_t i = 0; i < host().events.size(); i++) {
            if (host().events[i].kind != Event::PassThrough)
                continue;
            if (host().requests[request++].received.spt.CdbLength == 12) {
                firstTwelveByte = i;
                break;
            }
        }
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(host().events[controls[0]].prevent, 1);
        EXPECT_EQ(host().events[controls[1]].prevent, 0);
        EXPECT_LT(controls[0], firstTwelveByte) << "polling stopped before the update's first command";
        EXPECT_GT(controls[1], lastPassThrough) << "polling resumed after the update's last command";
        EXPECT_EQ(host().count(Event::Open, 'E'), 2) << "one channel handle and one control handle";
        EXPECT_EQ(out.find("Error"), std::string::npos) << "the polling control prints nothing";
    }
}

}  // namespace
