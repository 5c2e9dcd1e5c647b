// The updater's switches on the simulated machine (kx28t-sim passes what follows "--"): detection
// only, unattended runs and their statuses, the target's letter, the log, the version, the help and
// arguments it does not know.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "harness.h"

using namespace simtest;

namespace {

const std::string kIdentity = "VORTELIXBD-RE KX28T     QM03";
// Device error texts of the channel and the claim: each ends without a line end.
std::string OpenError(int code)
{
    return "Error : Error occur during getting the handle of Device\nError Code " + std::to_string(code);
}
std::string IoctlError(int code)
{
    return "Error : DeviceIoControl Error: Error Code " + std::to_string(code) +
           "\nI can't issue Command through SPTI";
}

SimRun RunWith(std::vector<std::string> simArgs, const std::vector<std::string> &updaterArgs)
{
    Options o;
    simArgs.push_back("--");
    simArgs.insert(simArgs.end(), updaterArgs.begin(), updaterArgs.end());
    o.args = simArgs;
    return RunSim(o);
}

size_t CountKind(const SimRun &run, const std::string &kind)
{
    size_t n = 0;
    for (const Request &r : run.requests) {
        n += r.Kind() == kind;
    }
    return n;
}

// Detection only: one line, a status of its own for each verdict, and nothing sent to the drive but
// INQUIRY and the identity block's READ BUFFER; its polling is left alone.
TEST(CheckSwitch, OneLineAndOneStatusForEachVerdictAndTheDriveUnchanged)
{
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        std::vector<std::string> updaterArgs;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"QM03: an update applies", {}, {"/check"}, "E: " + kIdentity + " QM03 update-applies\n", 10},
        {"QM01 with a disc (the disc does not matter)",
         {"--target-revision", "QM01", "--disc"},
         {"--check"},
         "E: VORTELIXBD-RE KX28T     QM01 QM01 update-applies\n",
         10},
        {"QM04: up to date",
         {"--target-revision", "QM04"},
         {"/check"},
         "E: VORTELIXBD-RE KX28T     QM04 QM04 up-to-date\n",
         0},
        {"QM00: a revision the package does not replace",
         {"--target-revision", "QM00"},
         {"/check"},
         "E: VORTELIXBD-RE KX28T     QM00 QM00 not-replaced\n",
         0},
        {"zeros in the identity block",
         {"--target-revision", "00000000"},
         {"/check"},
         "E: VORTELIXBD-RE KX28T     ???? ???? not-replaced\n",
         0},
        {"no target drive", {"--drive", "C:disk", "--drive", "D:cdrom"}, {"/check"}, "-: - - no-target-drive\n", 11},
        {"no target at the letter asked for", {}, {"/check", "/drive", "D:"}, "-: - - no-target-drive\n", 11},
        {"identity block answered NOT READY",
         {"--fail", "3c#1:check=02/04/01"},
         {"/check"},
         "E: " + kIdentity + " ???? cannot-tell\n",
         12},
        {"another updater holds the drive",
         {"--fail", "held:E"},
         {"/check"},
         "E: " + kIdentity + " ???? cannot-tell\n",
         12},
        // An optical drive that could not be asked may be the target: never "no target".
        {"the KX28T cannot be opened (access denied)", {"--fail", "open:E=5"}, {"/check"},
         OpenError(5) + "\nE: - ???? cannot-tell\n", 12},
        {"the KX28T cannot be opened (in use)", {"--fail", "open:E=32"}, {"/check"},
         OpenError(32) + "\nE: - ???? cannot-tell\n", 12},
        {"the KX28T's INQUIRY not carried", {"--fail", "12#2:ioctl=1117"}, {"/check"},
         IoctlError(1117) + "\nE: - ???? cannot-tell\n", 12},
        {"the KX28T's INQUIRY answered BUSY", {"--fail", "12#2:status=08"}, {"/check"},
         "E: - ???? cannot-tell\n", 12},
        {"the other drive cannot be asked, and there is no KX28T",
         {"--drive", "D:cdrom", "--fail", "open:D=5"}, {"/check"},
         OpenError(5) + "\nD: - ???? cannot-tell\n", 12},
        {"the drive not at the letter asked for is not asked",
         {"--fail", "open:E=5"}, {"/check", "/drive", "D:"}, "-: - - no-target-drive\n", 11},
        // The verdict line starts a line of its own after a device error text.
        {"the other drive cannot be opened, the KX28T answers", {"--fail", "open:D=5"}, {"/check"},
         OpenError(5) + "\nE: " + kIdentity + " QM03 update-applies\n", 10},
        {"identity block not carried", {"--fail", "3c#1:ioctl=1117"}, {"/check"},
         IoctlError(1117) + "\nE: " + kIdentity + " ???? cannot-tell\n", 12},
        {"the claim fails", {"--fail", "claim:E=5"}, {"/check"},
         "Error : Error occur during claiming the Device\nError Code 5\nE: " + kIdentity + " ???? cannot-tell\n",
         12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRun run = RunWith(c.simArgs, c.updaterArgs);
        EXPECT_EQ(run.out, c.line) << testing_support::Printable(run.out);
        EXPECT_EQ(run.exitStatus, c.status);
        for (const Request &r : run.requests) {
            EXPECT_TRUE(r.Kind() == "12" || r.Kind() == "3c06") << "sent " << r.Kind();
        }
        EXPECT_EQ(run.LastMediaControl(), "") << "polling was touched";
        EXPECT_TRUE(run.tempLeftovers.empty());
    }
}

// /drive picks the target among several: the update reaches that drive only; without it the lowest
// letter wins.
TEST(DriveSwitch, TheUpdateGoesToTheDriveAtTheLetter)
{
    const std::vector<std::string> machine = {"--drive", "C:disk", "--drive", "E:target", "--drive", "F:target"};
    struct Case {
        std::vector<std::string> updaterArgs;
        char letter;
    };
    const Case cases[] = {{{"/drive", "F:"}, 'F'}, {{"--drive", "f"}, 'F'}, {{"/drive", "E:"}, 'E'}, {{}, 'E'}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.updaterArgs));
        SimRun run = RunWith(machine, c.updaterArgs);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_EQ(CountKind(run, "3b06"), 128u);
        for (const Request &r : run.requests) {
            if (r.Kind() != "12") {  // the search asks every optical drive
                ASSERT_EQ(r.letter, c.letter) << "request " << r.number << " " << r.Kind();
            }
        }
        EXPECT_EQ(run.LastMediaControl().substr(0, 6), std::string("mcn ") + c.letter + ":");
    }
}

// Unattended: no key waits (on a terminal too), progress one line per step, and the refusals a
// deployment tool retries later get statuses of their own; the others keep theirs.
TEST(QuietSwitch, StatusesForEachOutcome)
{
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        int plain;  // the status without switches
        int quiet;
    };
    const Case cases[] = {
        {"update", {}, 0, 0},
        {"already QM04", {"--target-revision", "QM04"}, 0, 0},
        {"no target drive", {"--drive", "C:disk"}, 0, 0},
        {"disc in the tray", {"--disc"}, 1, 20},
        {"another updater holds the drive", {"--fail", "held:E"}, 1, 21},
        {"verifier refuses", {"--verifier", "/bin/false"}, 1, 1},
        {"a piece refused", {"--fail", "3b#60:check=04/44/00"}, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRun plain = RunWith(c.simArgs, {});
        EXPECT_EQ(plain.exitStatus, c.plain);
        SimRun quiet = RunWith(c.simArgs, {"/quiet"});
        EXPECT_EQ(quiet.exitStatus, c.quiet);
        EXPECT_EQ(quiet.out.find('\r'), std::string::npos) << "a carriage-return progress line";
        EXPECT_TRUE(quiet.tempLeftovers.empty());
    }
}

TEST(QuietSwitch, ProgressIsOneLineForEachStep)
{
    SimRun run = RunWith({"--progress", "0,0,524288,1048576,1048576,2097152"}, {"/quiet"});
    ASSERT_EQ(run.exitStatus, 0);
    const std::string progress = "FW Updating : 0 %\nFW Updating : 24 %\nFW Updating : 49 %\nFW Updating : 99 %\n";
    EXPECT_NE(run.out.find(progress + "FW Updating : 100 %\n\n"), std::string::npos)
        << testing_support::Printable(run.out);
}

TEST(QuietSwitch, ATerminalDoesNotHoldTheRun)
{
    const std::string tmpdir = ScratchFolder();
    testing_support::InteractiveChild child({KX28T_SIM_EXE, "--virtual-clock", "--disc", "--", "/quiet"},
                                            {"TMPDIR=" + tmpdir}, testing_support::InteractiveChild::Terminal);
    ASSERT_TRUE(child.Started());
    bool killed = false;
    EXPECT_EQ(child.Wait(std::chrono::seconds(30), &killed), 20);
    EXPECT_FALSE(killed) << "waited for a key";
}

// What the log holds: UTF-8 lines that each start with the time, from the start with the version to
// the exit status, the identity before and after, each step and every device error, each event a
// line of its own; runs append. With /quiet no key prompt is shown, nor logged.
TEST(LogSwitch, ARecordOfEachRunAppended)
{
    const std::string log = ScratchFolder() + "/update.log";
    SimRun first = RunWith({"--fail", "3b#60:ioctl=1117"}, {"/quiet", "/log", log});
    ASSERT_EQ(first.exitStatus, 2);
    SimRun second = RunWith({}, {"--log", log, "--quiet"});
    ASSERT_EQ(second.exitStatus, 0);

    std::string untimed;
    const std::vector<std::string> lines = testing_support::UntimedLogLines(ReadFile(log), &untimed);
    ASSERT_EQ(untimed, "") << "a log line without its time in front";
    const std::vector<std::string> expected = {
        "kx28t-update " KX28T_VERSION " started (/quiet) (/log)",
        "Nuvarro FW Updater for KX28T (QM04)",
        "Target Drive : " + kIdentity,
        "installed revision QM03",
        "package verified; download begins",
        "Error : DeviceIoControl Error: Error Code 1117",
        "I can't issue Command through SPTI",
        testing_support::kTextUpdateFailed,
        "exit status 2",
        "kx28t-update " KX28T_VERSION " started (/quiet) (/log)",
        "Nuvarro FW Updater for KX28T (QM04)",
        "Target Drive : " + kIdentity,
        "installed revision QM03",
        "package verified; download begins",
        "image sent and committed; the drive writes its flash",
    };
    ASSERT_GT(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    const std::vector<std::string> end = {
        "FW Updating : 100 %",
        "installed revision after the write QM04",
        testing_support::kTextUpdateComplete,
        "After FW Updating : VORTELIXBD-RE KX28T     QM04",
        "exit status 0",
    };
    EXPECT_EQ(std::vector<std::string>(lines.end() - end.size(), lines.end()), end);
    for (size_t i = expected.size(); i < lines.size() - end.size(); i++) {
        EXPECT_EQ(lines[i].rfind("FW Updating : ", 0), 0u) << lines[i];
    }
}

// Detection's record: a device error text and the verdict are lines of their own.
TEST(LogSwitch, DetectionAfterADeviceErrorIsALineOfItsOwn)
{
    const std::string log = ScratchFolder() + "/check.log";
    SimRun run = RunWith({"--fail", "3c#1:ioctl=1117"}, {"/check", "/log", log});
    ASSERT_EQ(run.exitStatus, 12);
    std::string untimed;
    const std::vector<std::string> lines = testing_support::UntimedLogLines(ReadFile(log), &untimed);
    ASSERT_EQ(untimed, "");
    const std::vector<std::string> expected = {
        "kx28t-update " KX28T_VERSION " started (/check) (/log)",
        "Error : DeviceIoControl Error: Error Code 1117",
        "I can't issue Command through SPTI",
        "E: " + kIdentity + " ???? cannot-tell",
        "exit status 12",
    };
    EXPECT_EQ(lines, expected);
}

// A log that cannot be written is reported once on the console and does not stop the update.
TEST(LogSwitch, ALogThatCannotBeWrittenIsReportedOnceAndTheUpdateGoesOn)
{
    const std::string folder = ScratchFolder();
    const std::string report = testing_support::Cp932("ログファイルに書き込めません:");
    for (const std::string &path : {folder + "/no such folder/update.log", folder, std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        SimRun logged = RunWith({}, {"/log", path});
        SimRun plain = RunWith({}, {});
        EXPECT_EQ(logged.exitStatus, 0);
        EXPECT_EQ(logged.out, report + " " + path + "\n" + plain.out) << testing_support::Printable(logged.out);
        EXPECT_EQ(CountKind(logged, "3b06"), 128u);
    }
}

// The start line names every switch given, in the help's order, whatever their spelling.
TEST(LogSwitch, TheStartLineNamesEverySwitchGiven)
{
    const std::string log = ScratchFolder() + "/named.log";
    SimRun run = RunWith({}, {"--DRIVE", "e", "/Check", "/LOG", log, "--quiet"});
    ASSERT_EQ(run.exitStatus, 10) << run.out;
    std::string untimed;
    const std::vector<std::string> lines = testing_support::UntimedLogLines(ReadFile(log), &untimed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "kx28t-update " KX28T_VERSION " started (/quiet) (/check) (/log) (/drive E:)");
}

const std::string kUsage = testing_support::Cp932(
    "使い方: kx28t-update [/quiet] [/check] [/log ファイル] [/drive X:] [--version] [/? | --help]\n");

// Version and help (code page 932), switch names in any case: neither asks a drive anything.
TEST(Arguments, VersionAndHelp)
{
    for (const char *name : {"--version", "/VERSION"}) {
        SimRun version = RunWith({}, {name});
        EXPECT_EQ(version.out, "kx28t-update " KX28T_VERSION "\n");
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_TRUE(version.requests.empty());
    }

    const std::string help = kUsage + testing_support::Cp932(
        "  /quiet         キー入力を待たずに実行し、進み具合を1行ずつ表示します。\n"
        "  /check         "
        "ドライブを調べ、アップデートが必要かどうかを1行で表示します。ドライブには何も書き込みません。\n"
        "  /log ファイル  実行の記録をファイルに追記します (UTF-8)。\n"
        "  /drive X:      ドライブ X: をアップデートします (指定しないときは最も若いドライブ文字)。\n"
        "  --version      バージョンを表示します。\n"
        "  /?, --help     このヘルプを表示します。\n"
        "スイッチは /名前 と --名前 のどちらでも指定できます。\n"
        "終了ステータス:\n"
        "     0  更新が完了、または不要 (/check: 最新)\n"
        "     1  ドライブに書き込む前に中止\n"
        "     2  ダウンロード開始後に失敗\n"
        "     3  中断\n"
        "     4  コマンドラインを受け付けられず、何もしていません\n"
        "    10  /check: アップデートが必要\n"
        "    11  /check: 対象ドライブなし\n"
        "    12  /check: 判定できません\n"
        "    20  /quiet (Linux): ディスクが挿入されている\n"
        "    21  /quiet (Linux): 別のアップデートが実行中\n"
        "  1618  /quiet (Windows): ディスクが挿入されている、または別のアップデートが実行中\n");
    for (const char *name : {"/?", "--help", "/help", "/HELP"}) {
        SCOPED_TRACE(name);
        SimRun run = RunWith({}, {name});
        EXPECT_EQ(run.out, help) << testing_support::Printable(run.out);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_TRUE(run.requests.empty());
    }
}

// Switch names are taken without regard to case: /CHECK is detection, not an update.
TEST(Arguments, NamesWithoutRegardToCase)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {{{"/CHECK"}, 10}, {{"--Check", "/DRIVE", "d:"}, 11}, {{"/QUIET"}, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimRun run = RunWith({"--disc", "--drive", "D:cdrom", "--drive", "E:target"}, c.args);
        EXPECT_EQ(run.exitStatus, c.status) << testing_support::Printable(run.out);
        EXPECT_EQ(CountKind(run, "3b06"), 0u);
    }
}

// A command line that cannot be taken is refused whole: each argument at fault in one line, the
// usage line, status 4, with /quiet and /check too; no device is opened and no log is written.
TEST(Arguments, ACommandLineThatCannotBeTakenDoesNothing)
{
    const std::string folder = ScratchFolder();
    const std::string log = folder + "/refused.log";
    auto unknown = [](const std::string &a) { return testing_support::Cp932("不明な引数です: ") + a + "\n"; };
    const std::string noValue = testing_support::Cp932("値がありません: ");
    const std::string badValue = testing_support::Cp932("値が正しくありません: ");
    struct Case {
        std::vector<std::string> args;
        std::string reported;
    };
    const Case cases[] = {
        {{"extra"}, unknown("extra")},
        {{"/bogus", "-q"}, unknown("/bogus") + unknown("-q")},
        {{"/quiet", "/CHECKS"}, unknown("/CHECKS")},
        {{"/check", "/bogus"}, unknown("/bogus")},
        {{"/drive", "EF:"}, badValue + "/drive EF:\n"},
        {{"/quiet", "--drive", "7"}, badValue + "--drive 7\n"},
        {{"/log", log, "/drive"}, noValue + "/drive\n"},
        {{"/check", "/log"}, noValue + "/log\n"},
        // Not valid UTF-8: reported by its place; --check is not taken for the log's file.
        {{"--log", "caf\xe9.log", "--check"}, testing_support::Cp932("文字に変換できない引数です: #2\n")},
        {{"/?", "/x"}, unknown("/x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimRun run = RunWith({}, c.args);
        EXPECT_EQ(run.out, c.reported + kUsage) << testing_support::Printable(run.out);
        EXPECT_EQ(run.exitStatus, 4);
        EXPECT_TRUE(run.requests.empty());
        for (const std::string &line : run.trace) {
            EXPECT_NE(line.rfind("open ", 0), 0u) << line;
        }
        EXPECT_FALSE(std::filesystem::exists(log));
        EXPECT_FALSE(std::filesystem::exists("--check"));
        EXPECT_TRUE(run.tempLeftovers.empty());
    }
}

// A claim that fails for another reason than another updater waits for no key with /quiet, nor
// with its input a pipe that stays open: the run ends at once with status 1.
TEST(Arguments, AFailedClaimWaitsForNoKeyUnattended)
{
    const std::string tmpdir = ScratchFolder();
    for (const std::vector<std::string> &updaterArgs : {std::vector<std::string>{"/quiet"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(testing::PrintToString(updaterArgs));
        std::vector<std::string> argv = {KX28T_SIM_EXE, "--virtual-clock", "--fail", "claim:E=5", "--"};
        argv.insert(argv.end(), updaterArgs.begin(), updaterArgs.end());
        testing_support::InteractiveChild child(argv, {"TMPDIR=" + tmpdir}, testing_support::InteractiveChild::Pipes);
        ASSERT_TRUE(child.Started());
        bool killed = false;
        EXPECT_EQ(child.Wait(std::chrono::seconds(6), &killed), 1);
        EXPECT_FALSE(killed) << "waited for a key";
    }
}

#ifdef KX28T_UPDATER_EXE
// The real program: what it does with its command line before any drive is looked for. Every run
// holds /check, so that a command line taken by mistake only reads.
TEST(UpdaterProgram, ACommandLineThatCannotBeTaken)
{
    const std::string tooLong = testing_support::Cp932("コマンドラインが長すぎます。\n");
    std::vector<std::string> manyQuiet(62, "/quiet");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    std::vector<std::string> justOver = {"/check"};
    justOver.insert(justOver.end(), manyQuiet.begin(), manyQuiet.end());
    justOver.push_back("/quiet");
    justOver.push_back("/quiet");
    std::vector<std::string> atTheLimit = {"/check"};
    atTheLimit.insert(atTheLimit.end(), manyQuiet.begin(), manyQuiet.end());
    atTheLimit.push_back("/bogus");
    const Case cases[] = {
        {"65 arguments", justOver, tooLong},
        {"64 arguments, the last unknown", atTheLimit, testing_support::Cp932("不明な引数です: /bogus\n")},
        {"an argument too long for the program", {"/check", "/log", std::string(20000, 'x')}, tooLong},
        {"not valid UTF-8", {"--log", "caf\xe9.log", "--check"}, testing_support::Cp932("文字に変換できない引数です: #2\n")},
    };
    const std::string folder = ScratchFolder();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = "cd " + testing_support::ShellQuote(folder) + " && exec " +
                              testing_support::ShellQuote(KX28T_UPDATER_EXE);
        for (const std::string &a : c.args) {
            command += " " + testing_support::ShellQuote(a);
        }
        testing_support::ChildRun run = testing_support::RunShell(command);
        EXPECT_EQ(run.out, c.out + kUsage) << testing_support::Printable(run.out);
        EXPECT_EQ(run.status, 4);
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a log was made";
    }
}

// Standard output a pipe whose reader has gone, SIGPIPE at its default as a shell leaves it: the
// report of an unknown argument does not end the program by the signal.
TEST(UpdaterProgram, AClosedPipeBeforeTheRunBegins)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    int status = testing_support::RunInChild(
        [&] {
            signal(SIGPIPE, SIG_DFL);
            execl(KX28T_UPDATER_EXE, KX28T_UPDATER_EXE, "/bogus", "--check", (char *)nullptr);
            return 127;
        },
        testing_support::ChildEnd::Immediate, -1, fds[1]);
    close(fds[1]);
    EXPECT_EQ(status, 4);
}
#endif

}  // namespace
