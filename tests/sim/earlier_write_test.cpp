// A run that starts while the drive is still writing its flash (the run that committed the image
// was killed, or the host lost power during the write): the drive is saved in that state, and a
// run on it follows the write to its end and lets the identity block read back decide. Each row
// gives the whole console (or its beginning and end), the exit status and whether this run sent
// the drive an image of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "harness.h"
#include "sim/state_file.h"

using namespace simtest;

namespace {

using kx28t::sim::OpticalState;

const std::string kTarget = "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n";
const std::string kWaiting = kWriteInProgress + "\n\n";
// A 5-second write found half done, polled every 500 ms.
const std::string kSecondHalf =
    "FW Updating : 49 %\rFW Updating : 59 %\rFW Updating : 69 %\rFW Updating : 79 %\rFW Updating : 89 %\r";
const std::string kWholeWrite = "FW Updating : 0 %\rFW Updating : 9 %\rFW Updating : 19 %\rFW Updating : 29 %\r"
                                "FW Updating : 39 %\r" + kSecondHalf;
const std::string kWriteEnded = "FW Updating : 100 %\n\n";
const std::string kCompletedOnQM04 = kUpdateComplete + "\n\nAfter FW Updating : VORTELIXBD-RE KX28T     QM04\n\n" +
                                     kPressAnyKey + "\n";
const std::string kFailed = kUpdateFailed + "\n" + kPressAnyKey + "\n";
// With /quiet: one line for each step, and no key prompt.
const std::string kWholeWriteQuiet =
    "FW Updating : 0 %\nFW Updating : 9 %\nFW Updating : 19 %\nFW Updating : 29 %\nFW Updating : 39 %\n"
    "FW Updating : 49 %\nFW Updating : 59 %\nFW Updating : 69 %\nFW Updating : 79 %\nFW Updating : 89 %\n";
const std::string kCompletedOnQM04Quiet = kUpdateComplete + "\n\nAfter FW Updating : VORTELIXBD-RE KX28T     QM04\n\n";

// A drive whose writes report the counts of script, one for each poll, and then end.
OpticalState Scripted(OpticalState d, std::vector<uint32_t> script)
{
    d.progressScript = std::move(script);
    return d;
}

// The default target drive (QM03) in the middle of a 5-second flash write of revision `writing`.
OpticalState WritingDrive(const std::string &writing, bool neverEnds = false)
{
    OpticalState d = kx28t::sim::TargetDrive("QM03");
    d.flashing = true;
    d.flashDurationMs = 5000;
    d.flashElapsedMs = 2500;
    d.flashNeverEnds = neverEnds;
    std::copy(writing.begin(), writing.end(), d.flashRevision.begin());
    return d;
}

struct EarlierWriteCase {
    const char *name;
    OpticalState drive;
    std::vector<std::string> updaterArgs;
    std::string consoleStart;  // the console from its first byte
    std::string consoleEnd;    // ... and to its last (the whole console when consoleStart is empty)
    int exitStatus;
    size_t commits;            // images this run committed
    uint64_t minMs, maxMs;     // time from the first request to the last
};

void PrintTo(const EarlierWriteCase &c, std::ostream *os) { *os << c.name; }

const std::vector<EarlierWriteCase> &Rows()
{
    static const std::vector<EarlierWriteCase> rows = {
        // The write was the update to QM04: it completes, nothing more is sent.
        {"WriteOfTheNewRevisionCompletes", WritingDrive("QM04"), {}, "",
         kBanner + kTarget + kWaiting + kSecondHalf + kWriteEnded + kCompletedOnQM04, 0, 0, 2900, 2900},
        // The write left QM02, a revision the package replaces: the update then runs as always.
        {"WriteOfAnOlderRevisionThenTheUpdate", WritingDrive("QM02"), {}, "",
         kBanner + kTarget + kWaiting + kSecondHalf + kWriteEnded + kWholeWrite + kWriteEnded + kCompletedOnQM04, 0, 1,
         8300, 8300},
        // Unattended, the update's own write shows every one of its steps, also the one the write
        // found under way showed last.
        {"QuietWriteOfAnOlderRevisionThenTheUpdate", Scripted(WritingDrive("QM02"), {0}), {"/quiet"}, "",
         kBanner + kTarget + kWaiting + "FW Updating : 0 %\n" + kWriteEnded + kWholeWriteQuiet + kWriteEnded +
             kCompletedOnQM04Quiet,
         0, 1, 5000, 600000},
        // A write that never ends is given up after the monitor's 10 minutes.
        {"WriteThatNeverEndsFails", WritingDrive("QM04", true), {}, kBanner + kTarget + kWaiting + kSecondHalf,
         "FW Updating : 100 %\r\n" + kFailed, 2, 0, 600000, 600500},
        // /check waits for the write too, sends nothing that changes the drive, and judges what
        // the drive then holds.
        {"CheckAfterTheNewRevision", WritingDrive("QM04"), {"/check"}, "",
         "E: VORTELIXBD-RE KX28T     QM04 QM04 up-to-date\n", 0, 0, 2900, 2900},
        {"CheckAfterAnOlderRevision", WritingDrive("QM02"), {"/check"}, "",
         "E: VORTELIXBD-RE KX28T     QM02 QM02 update-applies\n", 10, 0, 2900, 2900},
        {"CheckOfAWriteThatNeverEnds", WritingDrive("QM04", true), {"/check"}, "",
         "E: VORTELIXBD-RE KX28T     QM03 ???? cannot-tell\n", 12, 0, 600000, 600500},
    };
    return rows;
}

class EarlierWrite : public testing::TestWithParam<EarlierWriteCase> {};

TEST_P(EarlierWrite, IsFollowedToItsEndAndTheReadBackDecides)
{
    const EarlierWriteCase &c = GetParam();
    const std::string state = ScratchFolder() + "/drive.state";
    ASSERT_TRUE(kx28t::sim::SaveState(c.drive, state));
    Options o;
    o.args = {"--state", state};
    if (!c.updaterArgs.empty()) {
        o.args.push_back("--");
        o.args.insert(o.args.end(), c.updaterArgs.begin(), c.updaterArgs.end());
    }
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    if (c.consoleStart.empty()) {
        EXPECT_EQ(run.out, c.consoleEnd) << testing_support::Printable(run.out);
    } else {
        EXPECT_EQ(run.out.substr(0, c.consoleStart.size()), c.consoleStart) << testing_support::Printable(run.out);
        ASSERT_GE(run.out.size(), c.consoleEnd.size());
        EXPECT_EQ(run.out.substr(run.out.size() - c.consoleEnd.size()), c.consoleEnd)
            << testing_support::Printable(run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 300)));
    }
    EXPECT_EQ(run.Count(" 3b 07 "), c.commits);
    ASSERT_FALSE(run.requests.empty());
    const uint64_t tookMs = run.requests.back().timeMs - run.requests.front().timeMs;
    EXPECT_GE(tookMs, c.minMs);
    EXPECT_LE(tookMs, c.maxMs);
    EXPECT_EQ(run.Count("misuse "), 0u);
    EXPECT_TRUE(run.tempLeftovers.empty());
    if (std::find(c.updaterArgs.begin(), c.updaterArgs.end(), "/check") == c.updaterArgs.end()) {
        EXPECT_EQ(run.LastMediaControl().rfind("mcn E: prevent 0", 0), 0u) << "polling not resumed";
    } else {
        EXPECT_EQ(run.LastMediaControl(), "") << "/check switched the drive's polling";
    }
}

INSTANTIATE_TEST_SUITE_P(SavedWhileWriting, EarlierWrite, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<EarlierWriteCase> &i) { return i.param.name; });

// An interruption while the run waits for a write it did not start ends the run as one before the
// download does (status 3, polling resumed), and the drive writes on: nothing was sent to it.
TEST(EarlierWriteInterrupted, EndsTheRunAndLeavesTheDriveWriting)
{
    const std::string state = ScratchFolder() + "/drive.state";
    ASSERT_TRUE(kx28t::sim::SaveState(WritingDrive("QM04"), state));
    Options o;
    // Request 6 is the second poll of the write (search, identity and block reads come first).
    o.args = {"--state", state, "--fail", "signal:INT@6"};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    const std::string tail = "\n" + kInterrupted + "\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << testing_support::Printable(run.out);
    EXPECT_EQ(run.out.find("FW Updating : 100 %"), std::string::npos);
    EXPECT_EQ(run.Count(" 3b "), 0u);
    EXPECT_EQ(run.LastMediaControl().rfind("mcn E: prevent 0", 0), 0u) << "polling not resumed";
    OpticalState after;
    ASSERT_TRUE(kx28t::sim::LoadState(after, state));
    EXPECT_TRUE(after.flashing);
}

// The log has the waiting text in UTF-8, as the console has it in code page 932, and says what
// the run found and what the drive held once the write had ended.
TEST(EarlierWriteLog, NamesTheWriteFoundAndTheRevisionItLeft)
{
    const std::string folder = ScratchFolder();
    ASSERT_TRUE(kx28t::sim::SaveState(WritingDrive("QM04"), folder + "/drive.state"));
    Options o;
    o.args = {"--state", folder + "/drive.state", "--", "/log", folder + "/run.log"};
    SimRun run = RunSim(o);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::string untimed;
    std::vector<std::string> lines = testing_support::UntimedLogLines(ReadFile(folder + "/run.log"), &untimed);
    EXPECT_EQ(untimed, "");
    const std::vector<std::string> expected = {
        "kx28t-update " KX28T_VERSION " started (/log)",
        "Nuvarro FW Updater for KX28T (QM04)",
        "Target Drive : VORTELIXBD-RE KX28T     QM03",
        "the drive is writing its flash; followed to its end",
        testing_support::kTextWriteInProgress,
        "FW Updating : 49 %",
        "FW Updating : 59 %",
        "FW Updating : 69 %",
        "FW Updating : 79 %",
        "FW Updating : 89 %",
        "FW Updating : 100 %",
        "installed revision after the write QM04",
        testing_support::kTextUpdateComplete,
        "After FW Updating : VORTELIXBD-RE KX28T     QM04",
        testing_support::kTextPressAnyKey,
        "exit status 0",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
