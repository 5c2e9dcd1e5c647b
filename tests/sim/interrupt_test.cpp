// An interrupted run: a signal that arrives while the verifier runs ends the verifier, leaves the
// temporary folder empty, resumes the drive's polling, tells the user, and ends with status 3,
// within a second of the signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "child_process.h"
#include "test_support.h"

using namespace simtest;

namespace {

struct InterruptCase {
    const char *name;
    int signal;
    std::vector<std::string> machine;  // --drive options; empty: the default machine, target at index 1
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, WhileTheVerifierRunsNothingIsLeftAndPollingIsResumed)
{
    const InterruptCase &c = GetParam();
    std::string folder = ScratchFolder() + "/" + c.name;
    std::filesystem::create_directories(folder);
    // A verifier that would take a minute; it says when it runs, and with its own process id.
    std::string marker = folder + "/verifier-pid";
    std::string standIn = folder + "/slow-verifier.sh";
    WriteFileBytes(standIn, "#!/bin/sh\necho $$ > '" + marker + "'\nexec sleep 60\n");

    Options o;
    o.args = c.machine;
    o.args.insert(o.args.end(), {"--verifier", standIn});
    o.keys = "";
    std::string sawInTemp;
    pid_t verifierPid = 0;
    std::chrono::steady_clock::time_point signalled;
    o.whileRunning = [&](pid_t pid, const std::string &tmpdir) {
        std::string line = testing_support::WaitForLine(marker, std::chrono::seconds(30));
        if (line.empty()) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the verifier never ran";
            return;
        }
        verifierPid = (pid_t)std::stol(line);
        for (const auto &e : std::filesystem::recursive_directory_iterator(tmpdir)) {
            sawInTemp += e.path().filename().string() + " ";
        }
        signalled = std::chrono::steady_clock::now();
        kill(pid, c.signal);
    };
    SimRun run = RunSim(o);
    auto took = std::chrono::steady_clock::now() - signalled;

    // While it ran, the package and the verifier were there, in the run's private folder.
    EXPECT_NE(sawInTemp.find("FW.bin"), std::string::npos) << sawInTemp;
    EXPECT_NE(sawInTemp.find("PKGAUTH.EXE"), std::string::npos) << sawInTemp;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_TRUE(run.tempLeftovers.empty()) << testing::PrintToString(run.tempLeftovers);
    EXPECT_EQ(run.LastMediaControl(), "mcn E: prevent 0 -> ok");
    for (const Request &r : run.requests) {
        EXPECT_NE(r.cdb.at(0), 0x3b) << "nothing may be written to the drive";
    }
    const std::string tail = "\n" + kInterrupted + "\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    ASSERT_GT(verifierPid, 0);
    EXPECT_NE(kill(verifierPid, 0), 0) << "the verifier outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT, {}}, InterruptCase{"SIGTERM", SIGTERM, {}},
                                           InterruptCase{"SIGHUP", SIGHUP, {}},
                                           // The target is the first optical drive of the table.
                                           InterruptCase{"SIGINT_TargetIsTheOnlyOpticalDrive",
                                                         SIGINT,
                                                         {"--drive", "C:disk", "--drive", "E:target"}}),
                         [](const ::testing::TestParamInfo<InterruptCase> &row) { return row.param.name; });

}  // namespace

namespace {

const std::string kWriteGoesOn = testing_support::Cp932(testing_support::kTextWriteGoesOn);

// Where in a run a signal strikes.
enum class Phase { BeforeDownload, Download, Commit, FlashWrite, KeyPrompt };

struct PhaseCase {
    const char *name;
    const char *signal;  // INT, TERM, HUP, QUIT
    Phase phase;
    std::vector<std::string> machine;  // kx28t-sim options of the machine and the drive
    bool runEnds;                      // the interruption ends the run with status 3
    bool claimTaken = true;            // false: the claim is refused, the drive's polling never touched
};

void PrintTo(const PhaseCase &c, std::ostream *os) { *os << c.name << " SIG" << c.signal; }

// The number of the request where the phase's signal strikes, read from the same run without it:
// the identity block read before the download, the 60th piece, the commit (the signal comes once
// it has been answered), the 3rd poll after the commit.
uint32_t StrikeAt(const SimRun &plain, Phase phase)
{
    unsigned pieces = 0, pollsAfterCommit = 0;
    bool committed = false;
    for (const Request &r : plain.requests) {
        if (phase == Phase::BeforeDownload && r.Kind() == "3c06") {
            return r.number;
        }
        if (r.Kind() == "3b06" && ++pieces == 60 && phase == Phase::Download) {
            return r.number;
        }
        if (r.Kind() == "3b07" && phase == Phase::Commit) {
            return r.number;
        }
        committed = committed || r.Kind() == "3b07";
        if (committed && r.Kind() == "00" && ++pollsAfterCommit == 3 && phase == Phase::FlashWrite) {
            return r.number;
        }
    }
    return 0;
}

// The index of the trace line that shows the signal, or the trace's size.
size_t SignalLine(const SimRun &run, const std::string &signal)
{
    for (size_t i = 0; i < run.trace.size(); i++) {
        if (run.trace[i] == "signal " + signal) {
            return i;
        }
    }
    return run.trace.size();
}

class InterruptedInPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(InterruptedInPhase, EndsOrGoesOnAsThePhaseSays)
{
    const PhaseCase &c = GetParam();
    Options o;
    o.args = c.machine;
    o.keys = "";
    SimRun plain = RunSim(o);
    ASSERT_FALSE(plain.requests.empty());

    std::string rule = std::string("signal:") + c.signal + "@";
    if (c.phase == Phase::KeyPrompt) {
        rule += "key";
    } else {
        uint32_t at = StrikeAt(plain, c.phase);
        ASSERT_GT(at, 0u);
        rule += std::to_string(at);
    }
    Options interrupted = o;
    interrupted.args.insert(interrupted.args.end(), {"--fail", rule});
    SimRun run = RunSim(interrupted);

    const size_t signalAt = SignalLine(run, c.signal);
    ASSERT_LT(signalAt, run.trace.size()) << run.rawTrace;
    // Up to the signal the run is the plain one.
    ASSERT_LE(signalAt, plain.trace.size());
    EXPECT_EQ(std::vector<std::string>(run.trace.begin(), run.trace.begin() + (long)signalAt),
              std::vector<std::string>(plain.trace.begin(), plain.trace.begin() + (long)signalAt));
    EXPECT_EQ(run.LastMediaControl(), c.claimTaken ? "mcn E: prevent 0 -> ok" : "") << run.rawTrace;
    EXPECT_TRUE(run.tempLeftovers.empty()) << testing::PrintToString(run.tempLeftovers);

    if (c.runEnds) {
        // Nothing more reaches the drive: the polling resume alone follows the signal.
        EXPECT_EQ(std::vector<std::string>(run.trace.begin() + (long)signalAt + 1, run.trace.end()),
                  std::vector<std::string>{"mcn E: prevent 0 -> ok"});
        EXPECT_EQ(run.exitStatus, 3);
        // What the plain run printed before the signal, then the interruption's message.
        size_t before = run.out.size() - (kInterrupted.size() + 2);
        ASSERT_GE(run.out.size(), kInterrupted.size() + 2);
        EXPECT_EQ(run.out.substr(before), "\n" + kInterrupted + "\n");
        EXPECT_EQ(run.out.substr(0, before), plain.out.substr(0, before));
        return;
    }
    // The run goes on to the plain run's end, with its status and its requests; during the flash
    // write the user is told once that the write goes on.
    EXPECT_EQ(run.exitStatus, plain.exitStatus);
    EXPECT_TRUE(c.claimTaken || run.exitStatus == 1) << "a refused claim, status " << run.exitStatus;
    std::vector<std::string> after(run.trace.begin() + (long)signalAt + 1, run.trace.end());
    EXPECT_EQ(after, std::vector<std::string>(plain.trace.begin() + (long)signalAt, plain.trace.end()));
    std::string out = run.out;
    if (c.phase == Phase::FlashWrite || c.phase == Phase::Commit) {
        const std::string notice = "\n" + kWriteGoesOn + "\n";
        size_t at = out.find(notice);
        ASSERT_NE(at, std::string::npos) << testing_support::Printable(out);
        out.erase(at, notice.size());
        EXPECT_EQ(out.find(kWriteGoesOn), std::string::npos) << "told more than once";
        // Before the first poll nothing of the progress is shown yet.
        EXPECT_EQ(run.out.substr(at - 1, 1), c.phase == Phase::FlashWrite ? "\r" : "\n") << "after a progress line";
    }
    EXPECT_EQ(out, plain.out);
    EXPECT_EQ(run.out.find(kInterrupted), std::string::npos);
}

std::vector<PhaseCase> PhaseCases()
{
    const std::vector<std::string> update = {};
    std::vector<PhaseCase> cases;
    for (const char *signal : {"INT", "TERM", "HUP", "QUIT"}) {
        const bool isInt = std::string(signal) == "INT";
        cases.push_back({"BeforeDownload", signal, Phase::BeforeDownload, update, true});
        cases.push_back({"Download", signal, Phase::Download, update, true});
        // The flash-write phase begins when the commit is sent: a SIGINT once it is answered is
        // waited out.
        cases.push_back({"AtTheCommit", signal, Phase::Commit, update, !isInt});
        cases.push_back({"FlashWrite", signal, Phase::FlashWrite, update, !isInt});
        cases.push_back({"PromptAfterUpdate", signal, Phase::KeyPrompt, update, false});
        cases.push_back({"PromptAlreadyLatest", signal, Phase::KeyPrompt, {"--target-revision", "QM04"}, false});
        cases.push_back({"PromptDiscInserted", signal, Phase::KeyPrompt, {"--disc"}, false});
        // The key prompt after a refused claim belongs to the outcome as well: the run keeps its
        // status 1.
        cases.push_back({"PromptClaimHeld", signal, Phase::KeyPrompt, {"--fail", "held:E"}, false, false});
        cases.push_back({"PromptClaimDenied", signal, Phase::KeyPrompt, {"--fail", "claim:E=5"}, false, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedInPhase, ::testing::ValuesIn(PhaseCases()),
                         [](const ::testing::TestParamInfo<PhaseCase> &row) {
                             return std::string(row.param.name) + "_SIG" + row.param.signal;
                         });

// Ctrl+C pressed twice during the flash write: one notice, and the run follows the write to its
// end.
TEST(InterruptedInPhase, SecondCtrlCDuringTheFlashWriteIsNotToldAgain)
{
    Options o;
    o.keys = "";
    SimRun plain = RunSim(o);
    uint32_t at = StrikeAt(plain, Phase::FlashWrite);
    ASSERT_GT(at, 0u);
    o.args = {"--fail", "signal:INT@" + std::to_string(at), "--fail", "signal:INT@" + std::to_string(at + 2)};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.Count("signal INT"), 2u) << run.rawTrace;
    EXPECT_EQ(run.exitStatus, 0);
    const std::string notice = "\n" + kWriteGoesOn + "\n";
    size_t first = run.out.find(notice);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(run.out.find(kWriteGoesOn, first + notice.size()), std::string::npos);
    EXPECT_EQ(run.out.substr(0, first) + run.out.substr(first + notice.size()), plain.out);
}

// A run with a log that an interruption ends: its log ends, as every run's does, with its one
// line of the exit status, 3. Before the download and during the flash write.
TEST(InterruptedWithALog, TheLogEndsWithExitStatus3)
{
    Options o;
    o.keys = "";
    SimRun plain = RunSim(o);
    const std::pair<const char *, Phase> strikes[] = {{"INT", Phase::BeforeDownload}, {"TERM", Phase::FlashWrite}};
    for (const auto &[signal, phase] : strikes) {
        SCOPED_TRACE(signal);
        const uint32_t at = StrikeAt(plain, phase);
        ASSERT_GT(at, 0u);
        const std::string log = ScratchFolder() + "/interrupted.log";
        Options interrupted = o;
        interrupted.args = {"--fail", std::string("signal:") + signal + "@" + std::to_string(at), "--", "/log", log};
        SimRun run = RunSim(interrupted);
        EXPECT_EQ(run.exitStatus, 3) << run.rawTrace;
        std::string untimed;
        const std::vector<std::string> lines = testing_support::UntimedLogLines(ReadFile(log), &untimed);
        EXPECT_EQ(untimed, "");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "exit status 3");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &line) { return line.rfind("exit status ", 0) == 0; }),
                  1);
    }
}

}  // namespace

namespace {

// Standard output stalled: a pipe that is full and that nobody reads while the run is interrupted
// during the download. The interruption's own message waits for the pipe; the rest of the run must
// not go on sending pieces and commit them meanwhile.
TEST(InterruptedWithStalledOutput, NothingIsSentAfterTheSignalAndNothingCommitted)
{
    Options o;
    o.keys = "";
    SimRun plain = RunSim(o);
    uint32_t at = StrikeAt(plain, Phase::Download);
    ASSERT_GT(at, 0u);
    // What the run prints before the download: the banner and the drive's identity.
    const std::string prefix = plain.out.substr(0, plain.out.find("FW Updating"));
    ASSERT_FALSE(prefix.empty());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GE(capacity, (int)prefix.size());
    // Full once the run has printed its prefix.
    const std::string filler((size_t)capacity - prefix.size(), '#');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), (ssize_t)filler.size());

    std::string folder = ScratchFolder();
    std::string trace = folder + "/trace";
    std::string tmpdir = folder + "/tmp";
    std::filesystem::create_directories(tmpdir);
    std::string rule = "signal:INT@" + std::to_string(at);
    pid_t pid = testing_support::StartInChild(
        [&] {
            setenv("TMPDIR", tmpdir.c_str(), 1);
            execl(KX28T_SIM_EXE, KX28T_SIM_EXE, "--virtual-clock", "--keys", "", "--trace", trace.c_str(), "--fail",
                  rule.c_str(), (char *)nullptr);
            return 127;
        },
        testing_support::ChildEnd::Immediate, -1, fds[1]);
    close(fds[1]);
    ASSERT_GT(pid, 0);

    // The interruption's handler has resumed polling and now waits for the pipe; give the rest of
    // the run time to go on, if it would.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        SimRun seen;
        seen.rawTrace = ReadFile(trace);
        ReadTrace(seen);
        size_t signalAt = SignalLine(seen, "INT");
        if (signalAt < seen.trace.size() && std::find(seen.trace.begin() + (long)signalAt, seen.trace.end(),
                                                      "mcn E: prevent 0 -> ok") != seen.trace.end()) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << seen.rawTrace;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(out, filler + prefix + "\n" + kInterrupted + "\n");

    SimRun run;
    run.rawTrace = ReadFile(trace);
    ReadTrace(run);
    const size_t signalAt = SignalLine(run, "INT");
    EXPECT_EQ(std::vector<std::string>(run.trace.begin() + (long)signalAt + 1, run.trace.end()),
              std::vector<std::string>{"mcn E: prevent 0 -> ok"})
        << run.rawTrace;
    for (const Request &r : run.requests) {
        EXPECT_NE(r.Kind(), "3b07") << "a download broken off was committed";
    }
}

}  // namespace

namespace {

// Signals the run inherited as ignored stay ignored: under nohup (SIGHUP), in a job a shell started
// in the background (SIGINT and SIGQUIT). The signal during the download changes nothing.
struct InheritedCase {
    const char *name;
    std::vector<std::string> through;
    const char *signal;
};

class InheritedIgnored : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedIgnored, StaysIgnoredAndTheUpdateCompletes)
{
    const InheritedCase &c = GetParam();
    Options o;
    o.keys = "";
    o.through = c.through;
    SimRun plain = RunSim(o);
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    uint32_t at = StrikeAt(plain, Phase::Download);
    ASSERT_GT(at, 0u);
    o.args = {"--fail", std::string("signal:") + c.signal + "@" + std::to_string(at)};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, plain.out);
    std::vector<std::string> expected = plain.trace;
    size_t signalAt = SignalLine(run, c.signal);
    ASSERT_LE(signalAt, expected.size()) << run.rawTrace;
    expected.insert(expected.begin() + (long)signalAt, std::string("signal ") + c.signal);
    EXPECT_EQ(run.trace, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InheritedIgnored,
    ::testing::Values(
        InheritedCase{"NohupSIGHUP", {"/usr/bin/nohup"}, "HUP"},
        InheritedCase{"BackgroundSIGINT", {"/bin/sh", "-c", "trap '' INT QUIT; exec \"$@\"", "sh"}, "INT"},
        InheritedCase{"BackgroundSIGQUIT", {"/bin/sh", "-c", "trap '' INT QUIT; exec \"$@\"", "sh"}, "QUIT"}),
    [](const ::testing::TestParamInfo<InheritedCase> &row) { return row.param.name; });

// The verifier starts with the signals the run inherited as ignored still ignored (under nohup a
// hang-up would otherwise end it and the package would be refused), and with the
// others at their default, SIGPIPE included, which the run itself ignores. The stand-in verifier
// reports its own ignored set (SigIgn of /proc/self/status) and refuses the package.
struct VerifierSignalsCase {
    const char *name;
    std::vector<std::string> through;
    uint64_t ignored;  // of SIGHUP, SIGINT, SIGQUIT and SIGPIPE, the bits the verifier must ignore
};

void PrintTo(const VerifierSignalsCase &c, std::ostream *os) { *os << c.name; }

class VerifierSignals : public ::testing::TestWithParam<VerifierSignalsCase> {};

TEST_P(VerifierSignals, InheritedIgnoredSignalsStayIgnoredInTheVerifier)
{
    const VerifierSignalsCase &c = GetParam();
    const uint64_t kWatched =
        (1u << (SIGHUP - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGQUIT - 1)) | (1u << (SIGPIPE - 1));
    std::string folder = ScratchFolder();
    std::string report = folder + "/sigign";
    std::string verifier = folder + "/verifier.sh";
    WriteFileBytes(
        verifier, "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status > '" + report + "'\nexit 1\n", true);
    Options o;
    o.keys = "";
    o.through = c.through;
    o.args = {"--verifier", verifier};
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    std::string text = ReadFile(report);
    ASSERT_FALSE(text.empty()) << "the stand-in verifier did not run";
    uint64_t ignored = std::stoull(text, nullptr, 16);
    EXPECT_EQ(ignored & kWatched, c.ignored) << "SigIgn " << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, VerifierSignals,
                         ::testing::Values(VerifierSignalsCase{"Plain", {}, 0},
                                           VerifierSignalsCase{"Nohup", {"/usr/bin/nohup"}, 1u << (SIGHUP - 1)},
                                           VerifierSignalsCase{"Background",
                                                               {"/bin/sh", "-c", "trap '' INT QUIT; exec \"$@\"", "sh"},
                                                               (1u << (SIGINT - 1)) | (1u << (SIGQUIT - 1))},
                                           VerifierSignalsCase{"PipeIgnored",
                                                               {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"},
                                                               1u << (SIGPIPE - 1)}),
                         [](const ::testing::TestParamInfo<VerifierSignalsCase> &row) { return row.param.name; });

// Output into a pipe whose reader has gone (| head that has ended, say): what cannot be written is
// dropped, and the run goes on to its end and its clean-up.
TEST(OutputIntoAClosedPipe, TheRunEndsNormallyAndResumesPolling)
{
    Options o;
    o.keys = "";
    SimRun plain = RunSim(o);
    ASSERT_EQ(plain.exitStatus, 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    std::string folder = ScratchFolder();
    std::string trace = folder + "/trace";
    std::string tmpdir = folder + "/tmp";
    std::filesystem::create_directories(tmpdir);
    int status = testing_support::RunInChild(
        [&] {
            // As a shell starts the writer of a pipeline: SIGPIPE with its default action.
            signal(SIGPIPE, SIG_DFL);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            execl(KX28T_SIM_EXE, KX28T_SIM_EXE, "--virtual-clock", "--keys", "", "--trace", trace.c_str(),
                  (char *)nullptr);
            return 127;
        },
        testing_support::ChildEnd::Immediate, -1, fds[1]);
    close(fds[1]);
    EXPECT_EQ(status, 0);
    SimRun run;
    run.rawTrace = ReadFile(trace);
    ReadTrace(run);
    EXPECT_EQ(run.trace, plain.trace);
    EXPECT_EQ(run.LastMediaControl(), "mcn E: prevent 0 -> ok");
    CollectLeftovers(run, tmpdir);
    EXPECT_TRUE(run.tempLeftovers.empty()) << testing::PrintToString(run.tempLeftovers);
}

}  // namespace

namespace {

// An interruption while the drive's polling is being stopped: whichever way the two threads meet,
// the stop is never the last word.
TEST(InterruptedWhilePollingStops, PollingEndsResumed)
{
    for (const char *signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        Options o;
        o.keys = "";
        o.args = {"--fail", std::string("signal:") + signal + "@stop"};
        SimRun run = RunSim(o);
        EXPECT_EQ(run.exitStatus, 3);
        std::vector<std::string> controls;
        for (const std::string &line : run.trace) {
            if (line.rfind("mcn ", 0) == 0 || line.rfind("signal ", 0) == 0) {
                controls.push_back(line);
            }
        }
        EXPECT_EQ(controls, (std::vector<std::string>{std::string("signal ") + signal, "mcn E: prevent 1 -> ok",
                                                      "mcn E: prevent 0 -> ok"}))
            << run.rawTrace;
        for (size_t i = SignalLine(run, signal); i < run.trace.size(); i++) {
            EXPECT_NE(run.trace[i].rfind("req ", 0), 0u) << "sent after the signal: " << run.trace[i];
        }
        EXPECT_EQ(run.out, "\n" + kInterrupted + "\n");
    }
}

}  // namespace

namespace {

// An interruption at a key wait on a terminal: the wait ends, the run ends with its outcome's
// status, and the terminal has its echo and line mode back.
TEST(InterruptedAtAKeyWaitOnATerminal, TheTerminalGetsEchoAndLineModeBack)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_EQ(before.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));

        std::string folder = ScratchFolder();
        std::string tmpdir = folder + "/tmp";
        std::filesystem::create_directories(tmpdir);
        std::string trace = folder + "/trace";
        // No key script: the already installed revision is reported and the key is read from the
        // terminal.
        pid_t pid = testing_support::StartInChild(
            [&] {
                setenv("TMPDIR", tmpdir.c_str(), 1);
                // The terminal becomes the run's controlling terminal, with the run in its foreground.
                setsid();
                ioctl(STDIN_FILENO, TIOCSCTTY, 0);
                execl(KX28T_SIM_EXE, KX28T_SIM_EXE, "--virtual-clock", "--target-revision", "QM04", "--trace",
                      trace.c_str(), (char *)nullptr);
                return 127;
            },
            testing_support::ChildEnd::Immediate, slave, slave);
        ASSERT_GT(pid, 0);

        // The key wait has begun once echo is off.
        std::string out;
        auto drain = [&] {
            struct pollfd p = {master, POLLIN, 0};
            char chunk[4096];
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                ssize_t n = read(master, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                out.append(chunk, (size_t)n);
            }
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct termios during;
        bool waiting = false;
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            drain();
            waiting = tcgetattr(slave, &during) == 0 && (during.c_lflag & ECHO) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting) << testing_support::Printable(out);
        kill(pid, signal);

        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the key wait did not end";
        }
        drain();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), (tcflag_t)(ECHO | ICANON));
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        close(master);
        close(slave);
    }
}

}  // namespace
