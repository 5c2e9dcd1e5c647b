// The Windows deployment recipes under Wine's cmd, and the log's file on Windows. install.cmd, as
// the build configured it for the bundle, runs from a bundle folder of its own whose kx28t-update.exe
// is kx28t-sim-updater.exe (the simulated machine's updater, its machine given in
// KX28T_SIM_COMMAND); it installs into the prefix's own "Program Files", and every status is read
// whole through kx28t-winrun. The drive's state lasts from run to run (kx28t-sim --state), so the
// updater that detect.ps1 names answers /check for the drive the install left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "wine_support.h"

using testing_support::Printable;

namespace {

using namespace wine_support;

const fs::path kRecipes = fs::path(KX28T_RECIPES_DIR);

// The folder install.cmd installs this release into, as Linux sees it in the prefix.
fs::path ProductFolder(const std::string &prefix)
{
    return fs::path(prefix) / "drive_c" / "Program Files" / "KX28T";
}

// A bundle folder (install.cmd beside an updater that runs the simulated machine), a temporary
// folder, the machine's state file, and the installed product removed before and after.
class Installation {
public:
    Installation(const std::string &prefix, const std::string &name, bool withUpdater = true)
        : prefix_(prefix), scratch_(name)
    {
        fs::create_directories(Bundle());
        fs::create_directories(Temp());
        WriteFile(Bundle() / "install.cmd", Crlf(ReadFile(kRecipes / "install.cmd")));
        const fs::path updater = WindowsProgram("tests/windows/programs/kx28t-sim-updater.exe");
        if (withUpdater && !updater.empty()) {
            fs::copy_file(updater, Bundle() / "kx28t-update.exe");
        }
        fs::remove_all(ProductFolder(prefix_));
    }
    ~Installation() { fs::remove_all(ProductFolder(prefix_)); }

    fs::path Bundle() const { return scratch_.path() / "bundle"; }
    fs::path Temp() const { return scratch_.path() / "temp"; }
    fs::path State() const { return scratch_.path() / "drive.state"; }
    fs::path Installed() const { return ProductFolder(prefix_) / KX28T_VERSION / "kx28t-update.exe"; }
    fs::path Log() const { return ProductFolder(prefix_) / "update.log"; }

    // The Windows environment of a run on the simulated machine with the given options.
    std::vector<std::string> Environment(const std::vector<std::string> &machine) const
    {
        // Without quotation marks, which kx28t-winrun's -e would take away: the scratch paths have no blanks.
        std::string command =
            WinPath(WindowsProgram("sim/kx28t-sim.exe")) + " --virtual-clock --state " + WinPath(State());
        for (const std::string &option : machine) {
            command += " " + option;
        }
        return {"KX28T_SIM_COMMAND=" + command + " --", "TEMP=" + WinPath(Temp()), "TMP=" + WinPath(Temp())};
    }

    // install.cmd run by Wine's cmd, as a deployment tool runs it.
    FullRun Install(const std::vector<std::string> &machine) const
    {
        return RunWithFullStatus(prefix_, scratch_.path(), {"cmd", "/c", WinPath(Bundle() / "install.cmd")},
                                 Environment(machine));
    }

    // The installed updater with /check, as detect.ps1 runs it.
    FullRun Check() const
    {
        return RunWithFullStatus(prefix_, scratch_.path(), {WinPath(Installed()), "/check"}, Environment({}));
    }

private:
    std::string prefix_;
    Scratch scratch_;
};

struct InstallCase {
    const char *name;
    std::vector<std::string> machine;  // kx28t-sim's options
    long status;                       // install.cmd's, all 32 bits
    Bytes logHas;                      // a line of the log names the reason
    const char *checkAfter;            // the verdict of /check afterwards
    long checkStatus;
};

// install.cmd copies the updater into this release's folder under Program Files, runs it there with
// /quiet and the log beside the release folders, and ends with its status: 1618 (retry) for a disc
// and for a drive another updater holds, whose log names the reason and the status. The detection
// rule's updater, at the path detect.ps1 names, then tells the drive's state.
TEST(WineRecipes, InstallRunsThisReleasesUpdaterAndEndsWithItsStatus)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    ASSERT_FALSE(prefix.empty());
    const InstallCase cases[] = {
        {"the update", {}, 0, testing_support::kTextUpdateComplete, "QM04 QM04 up-to-date", 0},
        {"a disc in the tray", {"--disc"}, 1618, "ディスクが挿入された状態では書き換えできません。",
         "QM03 QM03 update-applies", 10},
        {"another updater holds the drive", {"--fail", "held:E"}, 1618,
         "このドライブでは別のアップデートが実行中です。", "QM03 QM03 update-applies", 10},
        {"the drive refuses a piece", {"--fail", "3b#60:check=04/44/00"}, 2, "exit status 2",
         "QM03 QM03 update-applies", 10},
    };
    for (const InstallCase &c : cases) {
        SCOPED_TRACE(c.name);
        Installation install(prefix, "install");
        const FullRun r = install.Install(c.machine);
        EXPECT_EQ(r.status, c.status) << Printable(r.out);
        ASSERT_TRUE(fs::exists(install.Installed())) << "nothing at " << install.Installed();
        EXPECT_EQ(ReadFile(install.Installed()), ReadFile(install.Bundle() / "kx28t-update.exe"));
        EXPECT_FALSE(fs::exists(install.Installed().string() + ".new"));
        const Bytes log = ReadFile(install.Log());
        EXPECT_NE(log.find(c.logHas), Bytes::npos) << log;
        EXPECT_NE(log.find("exit status " + std::to_string(c.status) + "\n"), Bytes::npos) << log;

        const FullRun check = install.Check();
        EXPECT_EQ(check.status, c.checkStatus);
        EXPECT_NE(check.out.find(c.checkAfter), Bytes::npos) << Printable(check.out);
        EXPECT_TRUE(fs::is_empty(install.Temp())) << "left in the temporary folder";
    }
}

// A copy that cannot replace the installed updater because a run of it holds it ends with 1618 and
// leaves the running program and no copy behind, without running anything; once the run has ended
// the install goes through. A bundle without the updater is another copy failure: 1.
TEST(WineRecipes, ACopyOverAnUpdaterInUseEndsWith1618AndOtherCopyFailuresWith1)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    ASSERT_FALSE(prefix.empty());
    {
        Installation missing(prefix, "install-missing", false);
        const FullRun r = missing.Install({});
        EXPECT_EQ(r.status, 1) << Printable(r.out);
        EXPECT_FALSE(fs::exists(missing.Installed()));
        EXPECT_FALSE(fs::exists(missing.Log()));
    }

    Installation install(prefix, "install-in-use");
    ASSERT_EQ(install.Install({"--target-revision", "QM04"}).status, 0);
    const Bytes logBefore = ReadFile(install.Log());
    // The installed updater, waiting for a key on a terminal, holds its program file.
    std::vector<std::string> env = install.Environment({"--target-revision", "QM04"});
    env.push_back("LC_ALL=C.UTF-8");
    WineProcess running(prefix, {install.Installed().string()}, env, WineProcess::Terminal);
    const std::string waiting = std::string(testing_support::kTextPressAnyKey);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running.output().find(waiting) == Bytes::npos && std::chrono::steady_clock::now() < end &&
           !running.Exited()) {
        running.ReadUntil(running.output().size() + 1, std::chrono::milliseconds(200));
    }
    ASSERT_NE(running.output().find(waiting), Bytes::npos) << Printable(running.output());
    ASSERT_FALSE(running.Exited()) << "the run did not wait for a key";

    const FullRun held = install.Install({});
    EXPECT_EQ(held.status, 1618) << Printable(held.out);
    EXPECT_FALSE(fs::exists(install.Installed().string() + ".new"));
    EXPECT_EQ(ReadFile(install.Log()), logBefore) << "the updater ran";

    running.Write("k");
    EXPECT_EQ(running.Wait(std::chrono::seconds(60)), 0);
    const FullRun after = install.Install({});
    EXPECT_EQ(after.status, 0) << Printable(after.out);
}

// detect.ps1 asks exactly the updater install.cmd installs: this release's folder under the same
// Program Files folder, named with the version and firmware revision the build took.
TEST(WineRecipes, TheDetectionRuleNamesTheFolderTheInstallUses)
{
    const Bytes install = ReadFile(kRecipes / "install.cmd");
    const Bytes detect = ReadFile(kRecipes / "detect.ps1");
    EXPECT_EQ(install.find('@'), 0u) << "only \"@echo off\" may hold an @: a placeholder left unfilled";
    EXPECT_EQ(install.find('@', 1), Bytes::npos);
    EXPECT_EQ(detect.find('@'), Bytes::npos) << "a placeholder left unfilled";

    std::smatch m;
    ASSERT_TRUE(std::regex_search(install, m, std::regex("set \"RELEASE=%KX28T%\\\\([^\"]+)\"")));
    EXPECT_EQ(m[1].str(), KX28T_VERSION);
    EXPECT_NE(install.find("set \"KX28T=%ProgramW6432%\"\nif not defined KX28T set \"KX28T=%ProgramFiles%\"\n"
                           "set \"KX28T=%KX28T%\\KX28T\"\n"),
              Bytes::npos)
        << install;
    EXPECT_NE(install.find("\"%RELEASE%\\kx28t-update.exe\" /quiet /log \"%KX28T%\\update.log\""), Bytes::npos);

    ASSERT_TRUE(std::regex_search(detect, m, std::regex("Join-Path \\$programFiles '([^']+)'")));
    EXPECT_EQ(m[1].str(), std::string("KX28T\\") + KX28T_VERSION + "\\kx28t-update.exe");
    EXPECT_NE(detect.find("$programFiles = $env:ProgramW6432\n"), Bytes::npos);
    EXPECT_NE(detect.find("$programFiles = $env:ProgramFiles\n"), Bytes::npos);
    EXPECT_NE(detect.find("installs firmware " KX28T_FIRMWARE_REVISION), Bytes::npos);
}

// ---------------------------------------------------------------------------------------------
// The log's file on Windows: only a file on a disk is written. Anything else as FILE is reported
// once, with the path as given, and the update goes on as without the switch, not held by it.

struct LogTargetCase {
    const char *name;
    std::string file;        // the /log argument
    const char *pipeServes;  // a named pipe served while the run goes on (its name), or nullptr
};

TEST(WineLog, OnlyAFileOnADiskIsWritten)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path pipeServer = WindowsProgram("tests/windows/programs/kx28t-pipe-server.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty() || pipeServer.empty());
    const Bytes goldenOut = ReadFile(fs::path(KX28T_GOLDEN_DIR) / "update.out");
    const Bytes report = testing_support::Cp932("ログファイルに書き込めません:");
    Scratch scratch("log-file");
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);

    const LogTargetCase cases[] = {
        {"the null device", "NUL", nullptr},
        {"the null device in a folder", "C:\\windows\\NUL", nullptr},
        {"a serial port", "COM1", nullptr},
        {"the console", "CON", nullptr},
        {"a named pipe with its server waiting", "\\\\.\\pipe\\kx28t-log", "kx28t-log"},
        {"a folder", WinPath(temp), nullptr},
    };
    for (const LogTargetCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{WinPath(sim), "--virtual-clock", "--", "/log", c.file};
        if (c.pipeServes != nullptr) {
            args.insert(args.begin(), {pipeServer.string(), c.pipeServes});
        }
        const auto start = std::chrono::steady_clock::now();
        const FullRun r =
            RunWithFullStatus(prefix, scratch.path(), args, {"TEMP=" + WinPath(temp), "TMP=" + WinPath(temp)});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0);
        const Bytes expected = report + " " + c.file + "\n" + goldenOut;
        EXPECT_TRUE(r.out.substr(0, expected.size()) == expected) << Printable(r.out.substr(0, 300));
        const Bytes after = r.out.substr(std::min(expected.size(), r.out.size()));
        if (c.pipeServes != nullptr) {
            // The updater may open the pipe's client end; it writes nothing to it.
            EXPECT_TRUE(after == "pipe: client connected, 0 bytes\r\n" || after == "pipe: no client\r\n")
                << Printable(after);
        } else {
            EXPECT_EQ(after, "") << Printable(after);
        }
        EXPECT_TRUE(fs::is_empty(temp)) << "left in the temporary folder";
    }
}

}  // namespace
