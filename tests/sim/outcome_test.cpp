// One table of update outcomes on simulated machines: the message, the exit status, the last
// command the drive received, an empty temporary folder and media-change polling resumed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "harness.h"

using namespace simtest;

namespace {

// Revision field of a drive that still has its old firmware. SecondRun also looks for this line
// after a broken download, to show that the revision did not change.
const std::string kTargetLine = "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n";
const std::string kAfterLine = "After FW Updating : VORTELIXBD-RE KX28T     QM04\n\n";

std::string ShortPackage()
{
    // The static path makes the file once per test program; later calls return the same name.
    static std::string path;
    if (path.empty()) {
        std::string bytes = ReadFile(PackagePath());
        path = ScratchFolder() + "/short-package.bin";
        // One byte less than the real package, so the contents still match up to the end and the
        // size alone is wrong.
        WriteFileBytes(path, bytes.substr(0, bytes.size() - 1));
    }
    return path;
}

std::string VerifierThatRefuses()
{
    static std::string path;
    if (path.empty()) {
        path = ScratchFolder() + "/refuse.sh";
        // Ends with 1 whatever arguments it gets, so the row tests a negative answer from a
        // verifier that did run.
        WriteFileBytes(path, "#!/bin/sh\nexit 1\n");
    }
    return path;
}

// One row of the table. args is a function, called in the test body, so that listing the rows for
// registration writes no package or script file.
struct OutcomeCase {
    const char *name;
    std::function<std::vector<std::string>()> args;
    std::string message;     // expected message before the key prompt; empty for a silent return
    int exitStatus;
    // The opcode in hex, and for the buffer commands 3b and 3c the mode as well: "3b06" is opcode
    // 3b with mode 06.
    std::string lastCommand; // Request::Kind of the last request
    // Checks of this row alone, run after the common ones. It may be null, and the test asks
    // before calling, because calling an empty std::function throws.
    std::function<void(const SimRun &)> more;
};

// Compares the whole kind, so "3b" would not find "3b01" or "3b06"; a caller that wants several
// modes adds up their counts.
size_t CountKind(const SimRun &run, const std::string &kind)
{
    size_t n = 0;
    for (const Request &r : run.requests) {
        n += r.Kind() == kind;
    }
    return n;
}

std::vector<OutcomeCase> OutcomeCases()
{
    // Wraps a ready list as the function a row needs. The inner lambda holds its own copy, since
    // the parameter is gone by the time the test calls it.
    auto fixed = [](std::vector<std::string> a) { return [a] { return a; }; };
    // Both counts are unsigned, so a sum of 0 means that neither a begin nor a piece was sent.
    auto noDownload = [](const SimRun &run) { EXPECT_EQ(CountKind(run, "3b01") + CountKind(run, "3b06"), 0u); };
    // Full success on both sides: the console shows the new revision right before the key prompt,
    // and the drive itself reports that it finished writing QM04.
    auto updated = [](const SimRun &run) {
        EXPECT_NE(run.out.find(kAfterLine + kPressAnyKey + "\n"), std::string::npos);
        EXPECT_TRUE(run.Has("flash E: done QM04"));
    };
    // A fault rule such as 3b#129 counts requests by opcode from 1, whatever their mode. The begin
    // is 3b#1, the 128 pieces are 3b#2 to 3b#129, and the commit is 3b#130. In the same way 00#1
    // is the ready check before the download, and later ones poll the flash.
    return {
        {"RevisionQM04", fixed({"--target-revision", "QM04"}), kAlreadyLatest, 0, "3c06",
         [](const SimRun &run) { EXPECT_EQ(run.requests.size(), 4u) << "only INQUIRY and READ BUFFER"; }},
        {"RevisionQM00", fixed({"--target-revision", "QM00"}), kNoUpdateNeeded, 0, "3c06", noDownload},
        {"RevisionZeros", fixed({"--target-revision", "00000000"}), kNoUpdateNeeded, 0, "3c06", noDownload},
        {"RevisionQM01", fixed({"--target-revision", "QM01"}), kUpdateComplete, 0, "12", nullptr},
        {"DiscInserted", fixed({"--disc"}), kDiscInserted, 1, "00", noDownload},
        {"NotReadyForAnotherReason", fixed({"--fail", "00#1:check=02/04/01"}), kDiscInserted, 1, "00", noDownload},
        {"TrayOpenAndEmpty", fixed({"--tray-open"}), kUpdateComplete, 0, "12", updated},
        {"PackageOfWrongSize", [] { return std::vector<std::string>{"--package", ShortPackage()}; },
         kLoadFailed, 1, "00", noDownload},
        {"VerifierAlwaysExitsWithOne", [] { return std::vector<std::string>{"--verifier", VerifierThatRefuses()}; },
         kLoadFailed, 1, "00", noDownload},
        {"BeginDownloadFails", fixed({"--fail", "3b#1:check=04/44/00"}), kUpdateFailed, 2, "3b01", nullptr},
        {"FirstPieceFails", fixed({"--fail", "3b#2:ioctl=1117"}), kUpdateFailed, 2, "3b06",
         [](const SimRun &run) { EXPECT_EQ(CountKind(run, "3b06"), 1u); }},
        {"LastPieceFails", fixed({"--fail", "3b#129:check=04/44/00"}), kUpdateFailed, 2, "3b06",
         [](const SimRun &run) { EXPECT_EQ(CountKind(run, "3b06"), 128u); }},
        {"CommitFails", fixed({"--fail", "3b#130:check=04/44/00"}), kUpdateFailed, 2, "3b07", nullptr},
        {"StaysInLongWriteForever", fixed({"--flash-stuck"}), kUpdateFailed, 2, "00",
         [](const SimRun &run) {
             // The two bounds allow an end between 600000 and 660000 ms on the run's clock: the
             // limit has to be waited out, but may be overrun by a minute at most.
             EXPECT_GE(run.lastTimeMs, 10u * 60 * 1000) << "gave up before 10 minutes";
             EXPECT_LE(run.lastTimeMs, 11u * 60 * 1000) << "kept polling long after 10 minutes";
         }},
        {"DisappearsDuringFlash", fixed({"--fail", "vanish:E@140"}), kUpdateFailed, 2, "00",
         [](const SimRun &run) {
             EXPECT_TRUE(run.Has("flash E: lost"));
             // An exact count over the whole run. The failed attempt to resume polling is logged
             // as "-> error 1167", without the word ioctl, and so is not among the 50.
             EXPECT_EQ(run.Count("ioctl error 1167"), 50u) << "50 unreached polls in a row end the monitor";
             // Resuming is tried even though the drive is gone. The common check therefore
             // compares only the start of this line and leaves its result open.
             EXPECT_EQ(run.LastMediaControl(), "mcn E: prevent 0 -> error 1167");
         }},
        {"ProgressCounts", fixed({"--progress", "0,1048576,2097152"}), kUpdateComplete, 0, "12",
         [](const SimRun &run) {
             // Half of the full count shows as 49 and the full count as 99; 100 is shown once the
             // update has ended. Each step ends in a carriage return and overwrites the one
             // before.
             EXPECT_NE(run.out.find("\n\nFW Updating : 0 %\rFW Updating : 49 %\rFW Updating : 99 %\r"
                                    "FW Updating : 100 %\n\n"),
                       std::string::npos);
         }},
        {"UnitAttentionEndsTheMonitor", fixed({}), kUpdateComplete, 0, "12",
         [](const SimRun &run) {
             // After the poll answered with 06/29/00: two TEST UNIT READY, 200 ms apart, the
             // identity block with the new revision, then INQUIRY.
             size_t ua = 0;
             // Stops at the first such answer. Without one, ua ends up equal to the number of
             // requests and the assertion below fails.
             while (ua < run.requests.size() && run.requests[ua].answer != "check 06/29/00") {
                 ua++;
             }
             // Exactly four requests follow the poll. This has to be an ASSERT, because the lines
             // below index up to ua + 4.
             ASSERT_EQ(ua + 5, run.requests.size());
             EXPECT_EQ(run.requests[ua + 1].Kind(), "00");
             EXPECT_EQ(run.requests[ua + 1].timeMs, run.requests[ua].timeMs + 200);
             EXPECT_EQ(run.requests[ua + 2].Kind(), "00");
             EXPECT_EQ(run.requests[ua + 2].timeMs, run.requests[ua].timeMs + 400);
             EXPECT_EQ(run.requests[ua + 3].Kind(), "3c06");
             EXPECT_EQ(run.requests[ua + 4].Kind(), "12");
         }},
        // A reset reported mid-flash is no completion of its own: the drive's identity block decides.
        {"ResetReportedMidFlashThenTheWriteGoesOn", fixed({"--fail", "00#2:check=06/29/00"}), kUpdateComplete, 0, "12",
         [=](const SimRun &run) {
             // The enclosing lambda captures by copy because updated is a local of OutcomeCases,
             // which has returned long before the test runs.
             updated(run);
             // A monitor that took the reset for the end would stop polling and see few 02/04/08
             // answers, so these must outnumber the resets.
             EXPECT_GT(run.Count("check 02/04/08"), run.Count("check 06/29/00")) << "the renewed long write was not followed";
         }},
        {"ResetReportedMidFlashOfAWriteThatNeverEnds", fixed({"--flash-stuck", "--fail", "00#2:check=06/29/00"}),
         kUpdateFailed, 2, "00",
         [](const SimRun &run) {
             EXPECT_EQ(run.out.find(kUpdateComplete), std::string::npos);
             EXPECT_GE(run.lastTimeMs, 10u * 60 * 1000) << "gave up before 10 minutes";
             EXPECT_LE(run.lastTimeMs, 11u * 60 * 1000) << "the 10 minutes began again after the reset";
         }},
        {"NewRevisionUnreadable", fixed({"--fail", "3c#2:check=04/44/00"}), kUpdateFailed, 2, "3c06",
         [](const SimRun &run) {
             // The drive did finish the flash. 3c#1 is the identity read before the update and
             // 3c#2 the one after it, so without the second the new revision is unconfirmed and
             // the run must report failure.
             EXPECT_TRUE(run.Has("flash E: done QM04"));
             EXPECT_EQ(run.out.find(kUpdateComplete), std::string::npos);
         }},
        // 60 polls answered BUSY without sense mid-flash (6 s at 100 ms): the drive is there.
        {"SixtyBusyPollsMidFlash",
         [] {
             std::vector<std::string> a;
             // Occurrences 3 to 62 of TEST UNIT READY get BUSY. The count is above the 50
             // unreached polls that end the monitor, so the row fails if a BUSY answer is taken
             // for a drive that has gone.
             for (int poll = 3; poll < 3 + 60; poll++) {
                 a.push_back("--fail");
                 a.push_back("00#" + std::to_string(poll) + ":status=08");
             }
             return a;
         },
         kUpdateComplete, 0, "12",
         [=](const SimRun &run) {
             updated(run);
             EXPECT_EQ(run.Count("status 08"), 60u);
         }},
        {"IdentityBlockReadFailsAtDeviceControl", fixed({"--fail", "3c#1:ioctl=1117"}), "", 1, "3c06",
         [](const SimRun &run) {
             // Compares the whole console, so nothing may follow the error text, not even a line
             // end or the key prompt.
             EXPECT_EQ(run.out, kBanner + kTargetLine +
                                    "Error : DeviceIoControl Error: Error Code 1117\nI can't issue Command through SPTI");
         }},
        {"IdentityBlockReadEndsInCheckCondition", fixed({"--fail", "3c#1:check=05/24/00"}), "", 1, "3c06",
         [](const SimRun &run) { EXPECT_EQ(run.out, kBanner + kTargetLine); }},
    };
}

class Outcome : public testing::TestWithParam<OutcomeCase> {};

// A row shows as its name in test names and failures.
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Outcome, MessageStatusLastCommandTempAndPolling)
{
    const OutcomeCase &c = GetParam();
    Options o;
    o.args = c.args();
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    // Three shapes of output. A silent return has no prompt, a completed update prints the new
    // revision between message and prompt, and other messages stand directly before the prompt.
    if (c.message.empty()) {
        EXPECT_EQ(run.out.find(kPressAnyKey), std::string::npos) << "a silent return has no key prompt";
    } else if (c.message == kUpdateComplete) {
        EXPECT_NE(run.out.find("FW Updating : 100 %\n\n" + kUpdateComplete + "\n\n"), std::string::npos);
        EXPECT_TRUE(run.out.ends_with(kPressAnyKey + "\n"));
    } else {
        EXPECT_TRUE(run.out.ends_with(c.message + "\n" + kPressAnyKey + "\n"))
            << "console: " << run.out;
    }
    // An ASSERT, since back() on an empty list is undefined.
    ASSERT_FALSE(run.requests.empty());
    EXPECT_EQ(run.requests.back().Kind(), c.lastCommand);
    // The streamed front() is evaluated only when the expectation fails, and then the list has an
    // entry.
    EXPECT_TRUE(run.tempLeftovers.empty()) << run.tempLeftovers.front();
    // Holds for rows that stop at the first identity read too, so polling must be switched off
    // before that read and only once.
    EXPECT_EQ(run.Count("mcn E: prevent 1 -> ok"), 1u);
    // rfind with position 0 is a test for a prefix.
    EXPECT_EQ(run.LastMediaControl().rfind("mcn E: prevent 0", 0), 0u) << "polling not resumed";
    EXPECT_EQ(run.Count("misuse"), 0u) << "the updater misused the drive protocol";
    EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner);
    if (c.more) {
        c.more(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Updates, Outcome, testing::ValuesIn(OutcomeCases()),
                         [](const testing::TestParamInfo<OutcomeCase> &i) { return i.param.name; });

// The temporary folder: one with blanks works, one too long for the 260-character buffers gives
// the negative verdict without writing anything, and one that does not exist likewise.
struct TempCase {
    const char *name;
    std::function<std::string(const std::string &scratch)> make;  // the TMPDIR to use
    int exitStatus;
    // True expects a finished flash; false expects the load failure message and no begin of a
    // download.
    bool updated;
};

class TempFolder : public testing::TestWithParam<TempCase> {};

// A row shows as its name in test names and failures.
void PrintTo(const TempCase &c, std::ostream *os) { *os << c.name; }

TEST_P(TempFolder, VerdictAndNothingLeft)
{
    const TempCase &c = GetParam();
    // Runs before the simulator starts, because the row may have to create the folder that TMPDIR
    // names.
    std::string tmpdir = c.make(ScratchFolder());
    Options o;
    o.tmpdir = tmpdir;
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    if (c.updated) {
        EXPECT_TRUE(run.Has("flash E: done QM04"));
    } else {
        EXPECT_TRUE(run.out.ends_with(kLoadFailed + "\n" + kPressAnyKey + "\n"));
        EXPECT_EQ(CountKind(run, "3b01"), 0u);
    }
    EXPECT_TRUE(run.tempLeftovers.empty()) << run.tempLeftovers.front();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TempFolder,
    testing::Values(
        TempCase{"WithBlanks",
                 [](const std::string &s) {
                     // A path with blanks falls apart into several arguments on a command line
                     // unless it is quoted, so success here depends on the quoting.
                     std::string d = s + "/Taro Yamada/Local Settings/Temp";
                     std::filesystem::create_directories(d);
                     return d;
                 },
                 0, true},
        TempCase{"TooLongForTheBuffers",
                 [](const std::string &s) {
                     std::string d = s;
                     // Each step adds 17 characters, so a shorter scratch path ends between 200
                     // and 216: from 30 characters, ten steps give 200.
                     while (d.size() < 200) {
                         d += "/deep-folder-name";
                     }
                     // The long folder really exists, so the failure comes from its length and not
                     // from a missing folder as in the next row.
                     std::filesystem::create_directories(d);
                     return d;
                 },
                 1, false},
        TempCase{"Missing", [](const std::string &s) { return s + "/does-not-exist"; }, 1, false}),
    [](const testing::TestParamInfo<TempCase> &i) { return i.param.name; });

// A run that fails half-way through the download leaves the drive with its old firmware; a
// second run on the same drive starts afresh and succeeds.
TEST(SecondRun, FailedDownloadThenSuccess)
{
    std::string state = ScratchFolder() + "/drive.state";
    Options first;
    // 3b#1 is the begin, so the 60th is the 59th of 128 pieces. The rule is given to this run
    // alone; the state file carries the drive over to the next.
    first.args = {"--state", state, "--fail", "3b#60:ioctl=1117"};
    SimRun a = RunSim(first);
    EXPECT_EQ(a.exitStatus, 2);
    EXPECT_TRUE(a.out.ends_with(kUpdateFailed + "\n" + kPressAnyKey + "\n"));

    Options second;
    second.args = {"--state", state};
    SimRun b = RunSim(second);
    EXPECT_EQ(b.exitStatus, 0) << b.err;
    EXPECT_NE(b.out.find(kTargetLine), std::string::npos) << "the drive still carries QM03";
    EXPECT_NE(b.out.find(kAfterLine), std::string::npos);
    // Beginning again after a half-finished download must not look like a protocol error to the
    // drive.
    EXPECT_EQ(b.Count("misuse"), 0u);

    // The third run finds QM04 in the state file, which shows that the update outlasted the run
    // that made it.
    Options third;
    third.args = {"--state", state};
    SimRun c = RunSim(third);
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_TRUE(c.out.ends_with(kAlreadyLatest + "\n" + kPressAnyKey + "\n"));
}

}  // namespace

namespace {

// Another updater holds the target (held:E stands for the other process): this run stops after
// the search with its own message, touches neither the drive's polling nor its buffer. A claim that
// fails for another reason (claim:E=CODE) stops there too, with the device error text and its code.
TEST(DriveClaim, ARunThatCannotClaimTheTargetStopsBeforeWriting)
{
    struct Case {
        const char *name;
        const char *rule;
        // Console text up to the key prompt, without the line end that the check adds.
        std::string out;
        const char *trace;
    } cases[] = {
        {"HeldByAnotherUpdater", "held:E", kDriveInUse, "claim E: held by another updater"},
        {"AccessDenied", "claim:E=5", "Error : Error occur during claiming the Device\nError Code 5",
         "claim E: error 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.args = {"--fail", c.rule};
        SimRun run = RunSim(o);
        EXPECT_EQ(run.exitStatus, 1) << run.err;
        // Equality, not a search: neither banner nor target line may be printed before the claim
        // has succeeded.
        EXPECT_EQ(run.out, c.out + "\n" + kPressAnyKey + "\n");
        EXPECT_TRUE(run.Has(c.trace));
        EXPECT_EQ(run.Count("mcn "), 0u);
        // The search sends INQUIRY and nothing else, so any other kind would mean that the run
        // went on past the failed claim.
        for (const Request &r : run.requests) {
            EXPECT_EQ(r.Kind(), "12") << "request " << r.number;
        }
        EXPECT_TRUE(run.tempLeftovers.empty());
    }
}

}  // namespace
