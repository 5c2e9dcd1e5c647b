// Target selection and the pass-through channel, seen from outside: the trace of what the drives
// received and the console bytes of each run.
#include <gtest/gtest.h>

#include "harness.h"

using namespace simtest;

namespace {

const std::string kTargetLine = "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n";
const std::string kOpenDenied = "Error : Error occur during getting the handle of Device\nError Code 5";
// Made from the UTF-8 texts here, not from harness.cpp's strings, whose initialisation in another
// file may come after this one.
const std::string kNoTarget = testing_support::Cp932(testing_support::kTextNoUpdateNeeded) + "\n" +
                              testing_support::Cp932(testing_support::kTextPressAnyKey) + "\n";
// The console of a run that updates the target, from the banner to the key prompt.
std::string UpdatedConsole(const std::string &targetLine, const std::string &afterLine)
{
    std::string s = kBanner + targetLine;
    static const char *const kPercents[] = {"0", "9", "19", "29", "39", "49", "59", "69", "79", "89"};
    for (const char *p : kPercents) {
        s += std::string("FW Updating : ") + p + " %\r";
    }
    s += "FW Updating : 100 %\n\n" + kUpdateComplete + "\n\n" + afterLine + kPressAnyKey + "\n";
    return s;
}

struct SelectionCase {
    const char *name;
    std::vector<std::string> args;
    std::string console;          // every byte of standard output
    int exitStatus;
    char target;                  // the letter whose polling is stopped; 0 when none
    size_t identityReads;         // 6-byte INQUIRY requests of the search
};

std::vector<std::string> TenOptical(char targetLetter)
{
    std::vector<std::string> args;
    for (char l = 'D'; l <= 'M'; l++) {
        args.push_back("--drive");
        args.push_back(std::string(1, l) + (l == targetLetter ? ":target" : ":cdrom"));
    }
    return args;
}

std::vector<SelectionCase> SelectionCases()
{
    const std::string updated = UpdatedConsole(kTargetLine, "After FW Updating : VORTELIXBD-RE KX28T     QM04\n\n");
    return {
        {"NoOpticalDrive", {"--drive", "C:disk", "--drive", "F:removable"}, kNoTarget, 0, 0, 0},
        {"OnlyAnotherMake", {"--drive", "C:disk", "--drive", "D:cdrom"}, kNoTarget, 0, 0, 1},
        {"DefaultMachine", {}, updated, 0, 'E', 2},
        {"TwoTargetsLowerLetterWins", {"--drive", "G:target", "--drive", "F:target"}, updated, 0, 'F', 1},
        {"LongerProductIdentification",
         {"--drive", "E:target:VORTELIX:BD-RE KX28TXJ:QM03"},
         UpdatedConsole("Target Drive : VORTELIXBD-RE KX28TXJ   QM03\n\n",
                        "After FW Updating : VORTELIXBD-RE KX28TXJ   QM04\n\n"),
         0, 'E', 1},
        {"VendorMustMatchExactly", {"--drive", "E:target:VORTELIY:BD-RE KX28T:QM03"}, kNoTarget, 0, 0, 1},
        {"TargetAsEighthOpticalDrive", TenOptical('K'), updated, 0, 'K', 8},
        {"TargetAsNinthOpticalDriveIsNotListed", TenOptical('L'), kNoTarget, 0, 0, 8},
        {"TargetCannotBeOpened", {"--fail", "open:E=5"}, kOpenDenied + kNoTarget, 0, 0, 1},
    };
}

class Selection : public testing::TestWithParam<SelectionCase> {};

// A row shows as its name in test names and failures.
void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Selection, ConsoleTraceAndStatus)
{
    const SelectionCase &c = GetParam();
    Options o;
    o.args = c.args;
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.out, c.console);
    size_t identityReads = 0;
    for (const Request &r : run.requests) {
        identityReads += r.cdb.size() == 6 && r.cdb[0] == 0x12 && r.cdb[4] == 0xC0;
    }
    EXPECT_EQ(identityReads, c.identityReads);
    if (c.target == 0) {
        EXPECT_EQ(run.Count("mcn "), 0u) << "polling must never be touched without a target";
    } else {
        std::string t(1, c.target);
        EXPECT_EQ(run.Count("mcn " + t + ": prevent 1 -> ok"), 1u);
        EXPECT_EQ(run.LastMediaControl(), "mcn " + t + ": prevent 0 -> ok");
        for (const Request &r : run.requests) {
            if (r.cdb[0] != 0x12 || r.cdb[4] != 0xC0) {
                EXPECT_EQ(r.letter, c.target) << "request " << r.number << " went elsewhere";
            }
        }
    }
    EXPECT_TRUE(run.tempLeftovers.empty());
}

INSTANTIATE_TEST_SUITE_P(Machines, Selection, testing::ValuesIn(SelectionCases()),
                         [](const testing::TestParamInfo<SelectionCase> &i) { return i.param.name; });

// The channel keeps one handle per drive while the same drive is addressed.
TEST(Channel, OpensEachDriveOnceAndClosesOnSwitch)
{
    SimRun run = RunSim({});
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.Count("open D: passthrough"), 1u);
    EXPECT_EQ(run.Count("open E: passthrough"), 1u);
    EXPECT_EQ(run.Count("open E: attributes"), 1u) << "media-change control opens its own handle once";
    // D's handle is closed before E's is opened, and E's is never closed by the updater.
    std::vector<std::string> opensAndCloses;
    for (const std::string &l : run.trace) {
        if (l.rfind("open ", 0) == 0 || l.rfind("close ", 0) == 0) {
            opensAndCloses.push_back(l);
        }
    }
    std::vector<std::string> expected = {"open D: passthrough -> handle 1", "close D: handle 1",
                                         "open E: passthrough -> handle 2", "open E: attributes -> handle 3"};
    EXPECT_EQ(opensAndCloses, expected);
}

// A letter that is no longer an optical drive unbinds the channel; the next drive opens afresh.
TEST(Channel, NotOpticalLetterUnbindsTheChannel)
{
    Options o;
    o.args = {"--drive", "D:cdrom", "--drive", "E:target", "--drive", "F:target", "--fail", "vanish:E@1"};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.Count("debug: \\n ExecATAPICommand: This Drive is not Optical Device Drive\\n"), 1u);
    EXPECT_EQ(run.Count("open E:"), 0u);
    EXPECT_EQ(run.Count("close D: handle 1"), 1u);
    EXPECT_EQ(run.Count("open F: passthrough"), 1u);
    EXPECT_EQ(run.LastMediaControl(), "mcn F: prevent 0 -> ok");
}

// An identity read that ends in CHECK CONDITION leaves an empty identity: the drive is skipped,
// and a later drive is still found.
TEST(Channel, IdentityReadWithCheckConditionGivesEmptyIdentity)
{
    Options o;
    o.args = {"--drive", "E:target", "--drive", "F:target", "--fail", "12#1:check=05/24/00"};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.Count("debug: \\n GetDeviceName: Command complete with error\\n"), 1u);
    EXPECT_EQ(run.LastMediaControl(), "mcn F: prevent 0 -> ok");
    EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner);
}

// A device-control failure of an identity read prints the channel's text and the search goes on;
// the cursor stays on the unterminated error line.
TEST(Channel, DeviceControlFailureDuringSearchIsPrintedAndSkipped)
{
    Options o;
    o.args = {"--drive", "D:cdrom", "--fail", "12#1:ioctl=1117"};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "Error : DeviceIoControl Error: Error Code 1117\nI can't issue Command through SPTI" + kNoTarget);
}

}  // namespace
