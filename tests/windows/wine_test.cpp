// The Windows executables under Wine: the verifier's verdicts with their full 16-bit statuses, the
// updater on machines without a usable optical drive, VerifyFirmwarePackage's refusals and clean-up,
// the whole update on the simulated machine with the Windows process services, the console output of
// the Windows process services, an interruption while the verifier runs, the updater's switches and
// its log, and the form of the release executables. Each test runs programs of the 64-bit Windows
// build in the throwaway prefixes that the windows.wine_prefix test makes (KX28T_WINE_PREFIX,
// KX28T_WINE_CDROM_PREFIX).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "wine_support.h"

using testing_support::Printable;

namespace fs = std::filesystem;

namespace {

using namespace wine_support;

// Messages of the updater in code page 932, as the console receives them.
const Bytes kMsgNoUpdateNeeded = testing_support::Cp932(testing_support::kTextNoUpdateNeeded);
const Bytes kMsgPressAnyKey = testing_support::Cp932(testing_support::kTextPressAnyKey);

// Where two long outputs part, with a little context, instead of both in full.
std::string FirstDifference(const Bytes &got, const Bytes &expected)
{
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        at++;
    }
    size_t from = at < 40 ? 0 : at - 40;
    return "first difference at byte " + std::to_string(at) + " (got " + std::to_string(got.size()) +
           " bytes, expected " + std::to_string(expected.size()) + ")\ngot:      " +
           Printable(got.substr(from, 80)) + "\nexpected: " + Printable(expected.substr(from, 80));
}

// ---------------------------------------------------------------------------------------------
// The verifier: every refusal of the package reader with its message and its 16-bit status, which
// only a Windows parent sees whole.

const Bytes &ShippedPackage()
{
    static const Bytes package = ReadFile(KX28T_NATIVE_PACKAGE);
    return package;
}

constexpr size_t kImageLength = 0x200000;
constexpr size_t kSignatureAt = 4 + kImageLength + 2;

Bytes WithSignatureLength(unsigned length, const Bytes &signature)
{
    Bytes p = ShippedPackage().substr(0, 4 + kImageLength);
    p += (char)(length >> 8);
    p += (char)(length & 0xFF);
    return p + signature;
}

struct VerifierCase {
    const char *name;
    bool argument;                 // false: no package argument at all
    Bytes (*make)();               // package file contents; nullptr: the file does not exist
    const char *message;           // "%s" stands for the package path as given
    long status;
};

const VerifierCase kVerifierCases[] = {
    {"no argument", false, nullptr, "### fw_name is NULL value.\n", 0xF001},
    {"no such file", true, nullptr, "%s open error\n%s open error\n", 0xF005},
    {"3 bytes", true, [] { return ShippedPackage().substr(0, 3); }, "##%s read size error.\n", 0xF006},
    {"length field zero", true, [] { return Bytes(4, '\0') + ShippedPackage().substr(4); },
     "##%s size info is zero.\n", 0xF006},
    {"ends inside the image", true, [] { return ShippedPackage().substr(0, 4 + 4097); }, "##%s size is invalid.\n", 0xF006},
    {"ends right after the image", true, [] { return ShippedPackage().substr(0, 4 + kImageLength); },
     "##Sig read size error.\n", 0xF007},
    {"signature length 0", true, [] { return WithSignatureLength(0, ""); }, "##Sig size info is invalid[0].\n", 0xF007},
    {"signature length 142", true, [] { return WithSignatureLength(142, Bytes(142, '\x30')); },
     "##Sig size info is invalid[142].\n", 0xF007},
    {"signature length 141, padded signature", true,
     [] { return WithSignatureLength(141, ShippedPackage().substr(kSignatureAt) + Bytes(70, '\0')); }, "", 0xF008},
    {"one image byte changed", true, [] { Bytes p = ShippedPackage(); p[4 + 1000] ^= 1; return p; }, "", 0xF008},
    {"ends inside the signature", true, [] { return ShippedPackage().substr(0, ShippedPackage().size() - 5); }, "", 0xF008},
    {"bytes after the signature", true, [] { return ShippedPackage() + Bytes("trailing"); }, "", 0},
    {"shipped package", true, [] { return ShippedPackage(); }, "", 0},
};

Bytes Fill(const char *message, const std::string &path)
{
    Bytes out;
    for (const char *p = message; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += path;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

TEST(WineVerifier, PackageCasesGiveFullStatusesAndExactMessages)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path pkgauth = WindowsProgram("verifier/pkgauth.exe");
    ASSERT_FALSE(prefix.empty() || pkgauth.empty());
    ASSERT_EQ(ShippedPackage().size(), 2097229u) << KX28T_NATIVE_PACKAGE;
    Scratch scratch("verifier");

    int index = 0;
    for (const VerifierCase &c : kVerifierCases) {
        SCOPED_TRACE(c.name);
        fs::path file = scratch.path() / ("case" + std::to_string(++index) + ".bin");
        if (c.make != nullptr) {
            WriteFile(file, c.make());
        }
        std::vector<std::string> args{WinPath(pkgauth)};
        if (c.argument) {
            args.push_back(WinPath(file));
        }
        FullRun r = RunWithFullStatus(prefix, scratch.path(), args);
        EXPECT_EQ(r.status, c.status) << std::hex << "got 0x" << r.status << ", expected 0x" << c.status;
        Bytes expected = Crlf(Fill(c.message, WinPath(file)));
        EXPECT_EQ(r.out, expected) << "got:\n" << Printable(r.out) << "\nexpected:\n" << Printable(expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The updater on machines without a drive it can use.

TEST(WineUpdater, NoOpticalDriveShowsTheMessageAndAPipeThatStaysOpenDoesNotHoldIt)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path updater = WindowsProgram("updater/kx28t-update.exe");
    ASSERT_FALSE(prefix.empty() || updater.empty());

    // Nobody can press a key into a pipe: the prompt is shown and the run ends by itself, while its
    // input stays open. (On a terminal, a console, it waits: WineConsole.TheUpdaterOnATerminal...)
    const Bytes expected = kMsgNoUpdateNeeded + "\n" + kMsgPressAnyKey + "\n";
    WineProcess p(prefix, {updater.string()});
    EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 0);
    EXPECT_EQ(p.output(), expected) << Printable(p.output());
}

// Started the way deployment agents start it, with nobody at a keyboard: without a console
// (DETACHED_PROCESS), with a console that has no window (CREATE_NO_WINDOW: its input is a console,
// but nobody sees it), and with input a pipe that stays open. Each run ends by itself with its
// outcome's status; the full update gives the golden console bytes where its output is ours to read.
TEST(WineUpdater, WithoutAConsoleOrWithAnInvisibleOneTheRunEndsByItself)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path updater = WindowsProgram("updater/kx28t-update.exe");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path winrun = WindowsProgram("tests/windows/programs/kx28t-winrun.exe");
    ASSERT_FALSE(prefix.empty() || updater.empty() || sim.empty() || winrun.empty());
    const Bytes goldenOut = ReadFile(fs::path(KX28T_GOLDEN_DIR) / "update.out");
    Scratch scratch("unattended");
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);

    struct Case {
        const char *name;
        const char *flags;  // process creation flags, hexadecimal
        std::vector<std::string> args;
        long status;
        bool ownOutput;  // the output reaches our pipe (not a console of the child's own)
        Bytes out;
    };
    const Case cases[] = {
        {"no drive, DETACHED_PROCESS",
         "8",
         {WinPath(updater)},
         0,
         true,
         kMsgNoUpdateNeeded + "\n" + kMsgPressAnyKey + "\n"},
        {"no drive, CREATE_NO_WINDOW", "8000000", {WinPath(updater)}, 0, false, ""},
        {"update, DETACHED_PROCESS", "8", {WinPath(sim), "--virtual-clock"}, 0, true, goldenOut},
        {"update, CREATE_NO_WINDOW", "8000000", {WinPath(sim), "--virtual-clock"}, 0, false, ""},
        {"disc, CREATE_NO_WINDOW", "8000000", {WinPath(sim), "--virtual-clock", "--disc"}, 1, false, ""},
        {"update, input a pipe", "0", {WinPath(sim), "--virtual-clock"}, 0, true, goldenOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path statusFile = scratch.path() / "status.txt";
        fs::remove(statusFile);
        std::vector<std::string> args{
            winrun.string(),    "-e", "TEMP=" + WinPath(temp), "-e", "TMP=" + WinPath(temp), "-f", c.flags,
            WinPath(statusFile)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        WineProcess p(prefix, args);  // its input stays open until it has ended
        p.Wait(std::chrono::seconds(180));
        const Bytes status = ReadFile(statusFile);
        EXPECT_EQ(status.empty() ? -1 : strtol(status.c_str(), nullptr, 10), c.status);
        if (c.ownOutput) {
            EXPECT_TRUE(p.output() == c.out) << FirstDifference(p.output(), c.out);
        }
        EXPECT_TRUE(fs::is_empty(temp)) << "left in the temporary folder";
    }
}

TEST(WineUpdater, CdromsWithoutPassThroughPrintDeviceErrorsAndTheSearchGoesOn)
{
    std::string prefix = Prefix("KX28T_WINE_CDROM_PREFIX");
    fs::path updater = WindowsProgram("updater/kx28t-update.exe");
    ASSERT_FALSE(prefix.empty() || updater.empty());

    RunResult r = RunWine(prefix, {updater.string()}, "k");
    EXPECT_EQ(r.status, 0);
    // D: and E: are CD-ROM letters whose devices open but refuse pass-through: each identity read
    // prints the channel's error with the system's code, and neither ends the search.
    const std::string marker = "Error Code ";
    size_t at = r.out.find(marker);
    ASSERT_NE(at, Bytes::npos) << Printable(r.out);
    std::string code = r.out.substr(at + marker.size(), r.out.find_first_not_of("0123456789", at + marker.size()) - at - marker.size());
    ASSERT_FALSE(code.empty());
    EXPECT_NE(code, "0");
    const Bytes error = "Error : DeviceIoControl Error: Error Code " + code + "\nI can't issue Command through SPTI";
    const Bytes expected = error + error + kMsgNoUpdateNeeded + "\n" + kMsgPressAnyKey + "\n";
    EXPECT_EQ(r.out, expected) << "got:\n" << Printable(r.out) << "\nexpected:\n" << Printable(expected);
}

// ---------------------------------------------------------------------------------------------
// The drive claim of the Windows device host, between processes as two updaters would hold it. Wine
// 8 has no private namespaces (CreateBoundaryDescriptorW answers NULL without an error), so here
// the claim is the global mutex; the claim is still one per drive and process, lasts as long as
// the process, and a bad device path is a failure of its own, not another updater.

TEST(WineClaim, OneProcessPerDriveHoldsItUntilItEnds)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path program = WindowsProgram("tests/windows/programs/kx28t-claim-test.exe");
    ASSERT_FALSE(prefix.empty() || program.empty());

    WineProcess holder(prefix, {program.string(), "\\\\.\\E:", "hold"});
    const Bytes held = "taken\r\nglobal\r\n";
    holder.ReadUntil(held.size(), std::chrono::seconds(120));
    ASSERT_EQ(holder.output(), held) << Printable(holder.output());

    struct Case {
        const char *name;
        const char *device;
        Bytes out;
        int status;
    } whileHeld[] = {
        {"the same drive", "\\\\.\\E:", "held 183\r\n", 1},
        {"the same drive, lower case", "\\\\.\\e:", "held 183\r\n", 1},
        {"another drive", "\\\\.\\F:", "taken\r\n", 0},
        {"no device path", "E:", "failed 87\r\n", 2},
    };
    for (const Case &c : whileHeld) {
        SCOPED_TRACE(c.name);
        RunResult r = RunWine(prefix, {program.string(), c.device});
        EXPECT_EQ(r.out, c.out) << Printable(r.out);
        EXPECT_EQ(r.status, c.status);
    }

    holder.CloseInput();
    EXPECT_EQ(holder.Wait(std::chrono::seconds(60)), 0);
    RunResult after = RunWine(prefix, {program.string(), "\\\\.\\E:"});
    EXPECT_EQ(after.out, "taken\r\n") << "the claim ends with its process: " << Printable(after.out);
    EXPECT_EQ(after.status, 0);
}

// ---------------------------------------------------------------------------------------------
// VerifyFirmwarePackage on the Windows process services, in a Windows test program of its own.

TEST(WineVerifyPackage, RefusalsAndCleanUp)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path program = WindowsProgram("tests/windows/programs/kx28t-verify-package-test.exe");
    ASSERT_FALSE(prefix.empty() || program.empty());

    RunResult r = RunWine(prefix, {program.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n0 of "), Bytes::npos) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), Bytes::npos) << r.out;
}

// ---------------------------------------------------------------------------------------------
// The whole update on the simulated machine, everything else Windows: the embedded package and
// verifier come through the resource calls, the verifier runs through CreateProcessW. The trace and
// the console bytes must be the committed golden ones that the Linux runner produces, and nothing
// may be left in the temporary folder, whether or not its path has blanks.

TEST(WineSimulatedUpdate, GoldenRunMatchesLinuxAndLeavesTheTemporaryFolderEmpty)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty());
    const Bytes goldenOut = ReadFile(fs::path(KX28T_GOLDEN_DIR) / "update.out");
    const Bytes goldenTrace = ReadFile(fs::path(KX28T_GOLDEN_DIR) / "update.trace");
    ASSERT_FALSE(goldenOut.empty() || goldenTrace.empty()) << "no golden files in " << KX28T_GOLDEN_DIR;
    Scratch scratch("golden");

    for (const char *folderName : {"temp", "temp with blanks"}) {
        SCOPED_TRACE(folderName);
        fs::path temp = scratch.path() / folderName;
        fs::create_directories(temp);
        fs::path trace = scratch.path() / "update.trace";
        fs::remove(trace);
        // No closing backslash: GetTempPathW adds one.
        const std::string tempVar = WinPath(temp);
        FullRun r = RunWithFullStatus(prefix, scratch.path(),
                                      {WinPath(sim), "--trace", WinPath(trace), "--keys", "x", "--virtual-clock"},
                                      {"TEMP=" + tempVar, "TMP=" + tempVar});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == goldenOut) << FirstDifference(r.out, goldenOut);
        // The runner writes its trace in binary mode: the same bytes on every platform.
        const Bytes windowsTrace = ReadFile(trace);
        EXPECT_TRUE(windowsTrace == goldenTrace) << FirstDifference(windowsTrace, goldenTrace);
        std::string left;
        for (const auto &entry : fs::directory_iterator(temp)) {
            left += entry.path().filename().string() + " ";
        }
        EXPECT_EQ(left, "") << "left in the temporary folder";
    }
}

// The verifier is started with the updater's standard handles: what it prints when it refuses the
// package (in text mode, as the verifier prints) reaches the updater's output, before the updater's
// own message.
TEST(WineSimulatedUpdate, TheVerifiersRefusalReachesTheUpdatersOutput)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path refusing = WindowsProgram("tests/windows/programs/kx28t-fake-verifier-refusal.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty() || refusing.empty());
    Scratch scratch("refusal");
    RunResult r = RunWine(prefix, {WinPath(sim), "--verifier", WinPath(refusing), "--trace",
                                   WinPath(scratch.path() / "update.trace"), "--keys", "x", "--virtual-clock"});
    EXPECT_EQ(r.status, 1);
    const size_t refusal = r.out.find("##FW.bin size is invalid.\r\n");
    ASSERT_NE(refusal, Bytes::npos) << Printable(r.out);
    EXPECT_NE(r.out.find(testing_support::Cp932(testing_support::kTextLoadFailed), refusal), Bytes::npos)
        << Printable(r.out);
}

// An interruption while the verifier runs. Wine turns SIGINT into CTRL_C_EVENT for the console
// control handlers, so this is the Windows path: the verifier is ended, the private folder with the
// package and the verifier is gone, polling is resumed, the user is told, and the status is 3.

// The Linux path of a path in the prefix's drive C:.
fs::path PrefixPath(const std::string &prefix, std::string windowsPath)
{
    if (windowsPath.rfind("C:\\", 0) != 0) {
        return {};
    }
    std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
    return fs::path(prefix) / "drive_c" / windowsPath.substr(3);
}

// Whether a process whose command line holds text is still running.
bool ProcessWithCommandLine(const std::string &text)
{
    std::error_code ec;  // processes come and go while the list is read
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        Bytes cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.find(text) != Bytes::npos) {
            return true;
        }
    }
    return false;
}

TEST(WineSimulatedUpdate, CtrlCWhileTheVerifierRunsEndsItAndLeavesNothing)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path slow = WindowsProgram("tests/windows/programs/kx28t-fake-verifier-slow.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty() || slow.empty());
    Scratch scratch("interrupt");
    const fs::path report = scratch.path() / "verifier-started.txt";
    const fs::path trace = scratch.path() / "update.trace";

    WineProcess p(prefix,
                  {WinPath(sim), "--verifier", WinPath(slow), "--trace", WinPath(trace), "--keys", "x",
                   "--virtual-clock"},
                  {"KX28T_FAKE_VERIFIER_REPORT=" + WinPath(report)});
    Bytes started = testing_support::WaitForLine(report, std::chrono::seconds(120), [&] { return !p.Exited(); });
    ASSERT_FALSE(started.empty()) << "the verifier never ran:\n" << Printable(p.output());
    started.pop_back();
    const fs::path package = PrefixPath(prefix, started);
    ASSERT_FALSE(package.empty()) << started;
    const fs::path folder = package.parent_path();
    std::string sawInFolder;
    for (const auto &entry : fs::directory_iterator(folder)) {
        sawInFolder += entry.path().filename().string() + " ";
    }
    // While it ran, the package and the verifier were there, in the run's private folder.
    EXPECT_NE(sawInFolder.find("FW.bin "), std::string::npos) << sawInFolder;
    EXPECT_NE(sawInFolder.find("PKGAUTH.EXE "), std::string::npos) << sawInFolder;
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = p.Wait(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - signalled;

    EXPECT_EQ(status, 3);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(folder)) << folder << " is left";
    EXPECT_FALSE(ProcessWithCommandLine(folder.filename().string())) << "the verifier outlived the run";
    const Bytes tail = "\n" + testing_support::Cp932(testing_support::kTextInterrupted) + "\n";
    const Bytes &out = p.output();
    EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
        << Printable(out);
    const Bytes traced = ReadFile(trace);
    const size_t lastControl = traced.rfind("mcn ");
    ASSERT_NE(lastControl, Bytes::npos) << traced;
    EXPECT_EQ(traced.substr(lastControl), "mcn E: prevent 0 -> ok\n") << traced;
    EXPECT_EQ(traced.find(": 3b "), Bytes::npos) << "nothing may be written to the drive:\n" << traced;
}

// Ends with SIGKILL every process whose command line holds text; waits up to 10 s for them to go.
void KillProcessesWithCommandLine(const std::string &text)
{
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            ReadFile(it->path() / "cmdline").find(text) != Bytes::npos) {
            kill((pid_t)std::stol(name), SIGKILL);
        }
    }
    for (int i = 0; i < 100 && ProcessWithCommandLine(text); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A run killed outright, as a deployment agent's time-out does (the system ends the process; its
// handles are closed for it), leaves its private folder behind; the next run of the same user
// removes it, and leaves alone the folder of a run that is still alive, its verifier running. The
// runs use the prefix's own temporary folder (Wine takes TEMP from the prefix, not from Linux).
TEST(WineSimulatedUpdate, AKilledRunsFolderIsRemovedByTheNextRunAndALiveRunsStays)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path slow = WindowsProgram("tests/windows/programs/kx28t-fake-verifier-slow.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty() || slow.empty());
    Scratch scratch("dead-runs");
    // A run whose verifier has started, and its private folder (where the verifier's package is).
    auto startRun = [&](const std::string &name, fs::path *folder) {
        const fs::path report = scratch.path() / (name + "-verifier-started.txt");
        auto run = std::make_unique<WineProcess>(
            prefix, std::vector<std::string>{WinPath(sim), "--verifier", WinPath(slow), "--keys", "x", "--virtual-clock"},
            std::vector<std::string>{"KX28T_FAKE_VERIFIER_REPORT=" + WinPath(report)});
        Bytes started = testing_support::WaitForLine(report, std::chrono::seconds(120), [&] { return !run->Exited(); });
        EXPECT_FALSE(started.empty()) << name << ": the verifier never ran:\n" << Printable(run->output());
        if (!started.empty()) {
            started.pop_back();
            *folder = PrefixPath(prefix, started).parent_path();
        }
        return run;
    };

    fs::path killedFolder;
    {
        auto killed = startRun("killed", &killedFolder);
        ASSERT_FALSE(killedFolder.empty());
        ASSERT_EQ(kill(killed->pid(), SIGKILL), 0);
        killed->Wait(std::chrono::seconds(60));
        // Its verifier, which runs from the folder, is ended too, as the agent's job object would.
        KillProcessesWithCommandLine(killedFolder.filename().string());
    }
    ASSERT_TRUE(fs::exists(killedFolder / "FW.bin")) << "the killed run left nothing to remove";

    fs::path liveFolder;
    auto live = startRun("live", &liveFolder);
    ASSERT_FALSE(liveFolder.empty());
    FullRun next = RunWithFullStatus(prefix, scratch.path(), {WinPath(sim), "--keys", "x", "--virtual-clock"});
    EXPECT_EQ(next.status, 0) << Printable(next.out);
    EXPECT_FALSE(fs::exists(killedFolder)) << killedFolder << ": the killed run's folder is still there";
    EXPECT_TRUE(fs::exists(liveFolder / "FW.bin") && fs::exists(liveFolder / "PKGAUTH.EXE"))
        << liveFolder << ": the next run removed the live run's files";

    ASSERT_EQ(kill(live->pid(), SIGINT), 0);
    EXPECT_EQ(live->Wait(std::chrono::seconds(60)), 3);
    EXPECT_FALSE(fs::exists(liveFolder)) << liveFolder << " is left";
}

// ---------------------------------------------------------------------------------------------
// The updater's switches on the simulated machine (kx28t-sim.exe passes what follows "--"), with
// their names typed in any case, as Windows users may. Each run's console bytes, trace and log are
// those of the same run of the Linux kx28t-sim (whose names keep their case); its status and the
// beginning of its console output are fixed here too, so that the two cannot go wrong together.

const std::string kTargetIdentity = "VORTELIXBD-RE KX28T     QM03";

// "LOG" in a row's arguments stands for the run's log file.
std::vector<std::string> WithLog(std::vector<std::string> args, const std::string &log)
{
    std::replace(args.begin(), args.end(), std::string("LOG"), log);
    return args;
}

// The log's lines without the UTC time each starts with; a line without it fails the test.
std::vector<std::string> UntimedLines(const Bytes &log)
{
    std::string untimed;
    std::vector<std::string> lines = testing_support::UntimedLogLines(log, &untimed);
    EXPECT_EQ(untimed, "") << "a log line without its time in front";
    return lines;
}

struct SwitchCase {
    const char *name;
    std::vector<std::string> machine;    // kx28t-sim's options
    std::vector<std::string> args;       // the updater's arguments under Windows
    std::vector<std::string> linuxArgs;  // the same run's on Linux; empty: args
    long status;                          // on Linux, and on Windows unless windowsStatus says otherwise
    Bytes begins;                         // the console output begins with these bytes
    std::vector<std::string> traceLacks;  // what the machine's trace must not show
    long windowsStatus = -1;              // the Windows run's status where it differs from Linux's
};

TEST(WineSwitches, EachSwitchGivesTheLinuxRunsOutputTraceAndLogAndItsStatus)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty());
    Scratch scratch("switches");
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);

    const std::vector<std::string> twoTargets = {"--drive", "C:disk", "--drive", "E:target", "--drive", "F:target"};
    const std::vector<std::string> nothingWritten = {": 3b ", "mcn "};
    const Bytes unknown = testing_support::Cp932("不明な引数です:");
    const SwitchCase cases[] = {
        {"/check, an update applies",
         {},
         {"/check", "/log", "LOG"},
         {},
         10,
         "E: " + kTargetIdentity + " QM03 update-applies\n",
         nothingWritten},
        {"/CHECK, up to date",
         {"--target-revision", "QM04"},
         {"/CHECK", "/LOG", "LOG"},
         {"/check", "/log", "LOG"},
         0,
         "E: VORTELIXBD-RE KX28T     QM04 QM04 up-to-date\n",
         nothingWritten},
        {"--Check, no target drive",
         {"--drive", "C:disk", "--drive", "D:cdrom"},
         {"--Check", "--log", "LOG"},
         {"--check", "--log", "LOG"},
         11,
         "-: - - no-target-drive\n",
         nothingWritten},
        {"/check, the identity block answered NOT READY",
         {"--fail", "3c#1:check=02/04/01"},
         {"/check", "/log", "LOG"},
         {},
         12,
         "E: " + kTargetIdentity + " ???? cannot-tell\n",
         nothingWritten},
        {"/check, another updater holds the drive",
         {"--fail", "held:E"},
         {"/check"},
         {},
         12,
         "E: " + kTargetIdentity + " ???? cannot-tell\n",
         nothingWritten},
        {"/quiet, the update", {}, {"/quiet", "/log", "LOG"}, {}, 0, "Nuvarro FW Updater for KX28T (QM04)\n", {}},
        {"/Quiet --LOG, a disc in the tray",
         {"--disc"},
         {"/Quiet", "--LOG", "LOG"},
         {"/quiet", "--log", "LOG"},
         20,
         "Nuvarro FW Updater for KX28T (QM04)\n",
         {": 3b "},
         1618},
        {"/QUIET, another updater holds the drive",
         {"--fail", "held:E"},
         {"/QUIET", "/log", "LOG"},
         {"/quiet", "/log", "LOG"},
         21,
         testing_support::Cp932("このドライブでは別のアップデートが実行中です。"),
         nothingWritten,
         1618},
        {"/drive F:",
         twoTargets,
         {"/drive", "F:", "/log", "LOG"},
         {},
         0,
         "Nuvarro FW Updater for KX28T (QM04)\n",
         {" E: 3b ", "mcn E:"}},
        {"/DRIVE e",
         twoTargets,
         {"/DRIVE", "e"},
         {"/drive", "e"},
         0,
         "Nuvarro FW Updater for KX28T (QM04)\n",
         {" F: 3b ", "mcn F:"}},
        {"--version", {}, {"--version"}, {}, 0, "kx28t-update " KX28T_VERSION "\n", {"req "}},
        {"--VERSION", {}, {"--VERSION"}, {"--version"}, 0, "kx28t-update " KX28T_VERSION "\n", {"req "}},
        {"/?", {}, {"/?"}, {}, 0, testing_support::Cp932("使い方: kx28t-update [/quiet]"), {"req "}},
        {"/Help", {}, {"/Help"}, {"/help"}, 0, testing_support::Cp932("使い方: kx28t-update [/quiet]"), {"req "}},
        // Refused whole: each argument at fault, the usage line, status 4, no drive opened.
        {"arguments that cannot be taken",
         {"--target-revision", "QM04"},
         {"extra", "/check", "-q", "/drive", "EF:"},
         {},
         4,
         unknown + " extra\n" + unknown + " -q\n" + testing_support::Cp932("値が正しくありません: /drive EF:\n") +
             testing_support::Cp932("使い方: kx28t-update [/quiet]"),
         {"open ", "req "}},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path windowsLog = scratch.path() / "windows.log", linuxLog = scratch.path() / "linux.log";
        const fs::path windowsTrace = scratch.path() / "windows.trace", linuxTrace = scratch.path() / "linux.trace";
        for (const fs::path &f : {windowsLog, linuxLog, windowsTrace, linuxTrace}) {
            fs::remove(f);
        }

        std::vector<std::string> args{WinPath(sim), "--virtual-clock", "--trace", WinPath(windowsTrace)};
        args.insert(args.end(), c.machine.begin(), c.machine.end());
        args.push_back("--");
        const std::vector<std::string> updaterArgs = WithLog(c.args, WinPath(windowsLog));
        args.insert(args.end(), updaterArgs.begin(), updaterArgs.end());
        const FullRun windows =
            RunWithFullStatus(prefix, scratch.path(), args, {"TEMP=" + WinPath(temp), "TMP=" + WinPath(temp)});

        std::vector<std::string> linuxArgv{KX28T_SIM_EXE, "--virtual-clock", "--trace", linuxTrace.string()};
        linuxArgv.insert(linuxArgv.end(), c.machine.begin(), c.machine.end());
        linuxArgv.push_back("--");
        const std::vector<std::string> linuxUpdaterArgs =
            WithLog(c.linuxArgs.empty() ? c.args : c.linuxArgs, linuxLog.string());
        linuxArgv.insert(linuxArgv.end(), linuxUpdaterArgs.begin(), linuxUpdaterArgs.end());
        testing_support::ChildOptions options;
        options.env = {"TMPDIR=" + temp.string()};
        options.timeout = std::chrono::seconds(120);
        const testing_support::ChildRun onLinux = testing_support::RunProgram(linuxArgv, options);
        EXPECT_EQ(onLinux.status, c.status) << "the Linux run: " << Printable(onLinux.out) << onLinux.err;

        // The retry statuses: 1618 where the status holds 16 bits, which a Linux parent would
        // read as its low 8 bits (82), so Linux keeps 20 and 21.
        const long windowsStatus = c.windowsStatus >= 0 ? c.windowsStatus : c.status;
        EXPECT_EQ(windows.status, windowsStatus);
        EXPECT_EQ(windows.out.substr(0, c.begins.size()), c.begins) << Printable(windows.out);
        EXPECT_TRUE(windows.out == onLinux.out) << FirstDifference(windows.out, onLinux.out);
        // Unattended progress: one line per step.
        const bool quiet = std::any_of(c.args.begin(), c.args.end(), [](std::string a) {
            std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return (char)std::tolower(ch); });
            return a == "/quiet";
        });
        EXPECT_TRUE(!quiet || windows.out.find('\r') == Bytes::npos) << Printable(windows.out);
        const Bytes trace = ReadFile(windowsTrace);
        EXPECT_TRUE(trace == ReadFile(linuxTrace)) << FirstDifference(trace, ReadFile(linuxTrace));
        for (const std::string &lacks : c.traceLacks) {
            EXPECT_EQ(trace.find(lacks), Bytes::npos) << "the trace shows \"" << Printable(lacks) << "\":\n" << trace;
        }
        const bool logged = std::find(c.args.begin(), c.args.end(), "LOG") != c.args.end();
        EXPECT_EQ(fs::exists(windowsLog), logged);
        if (logged && fs::exists(windowsLog)) {
            const std::vector<std::string> lines = UntimedLines(ReadFile(windowsLog));
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.front().rfind("kx28t-update " KX28T_VERSION " started", 0), 0u) << lines.front();
            EXPECT_EQ(lines.back(), "exit status " + std::to_string(windowsStatus));
            // Every line but the status is the Linux run's: the message that names the reason too.
            std::vector<std::string> linuxLines = UntimedLines(ReadFile(linuxLog));
            ASSERT_FALSE(linuxLines.empty());
            EXPECT_EQ(linuxLines.back(), "exit status " + std::to_string(c.status));
            linuxLines.back() = lines.back();
            EXPECT_EQ(lines, linuxLines);
        }
        EXPECT_TRUE(fs::is_empty(temp)) << "left in the temporary folder";
    }
}

// A log that cannot be opened (its folder missing, or a folder in its place) is reported once, with
// the path as given, before anything else; the update goes on as without the switch.
TEST(WineSwitches, ALogThatCannotBeOpenedIsReportedOnceAndTheUpdateGoesOn)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty());
    const Bytes goldenOut = ReadFile(fs::path(KX28T_GOLDEN_DIR) / "update.out");
    Scratch scratch("log-failure");
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);
    const Bytes report = testing_support::Cp932("ログファイルに書き込めません:");

    for (const std::string &log : {WinPath(scratch.path() / "no such folder" / "update.log"), WinPath(temp)}) {
        SCOPED_TRACE(log);
        const fs::path trace = scratch.path() / "update.trace";
        fs::remove(trace);
        const FullRun r = RunWithFullStatus(
            prefix, scratch.path(), {WinPath(sim), "--virtual-clock", "--trace", WinPath(trace), "--", "/log", log},
            {"TEMP=" + WinPath(temp), "TMP=" + WinPath(temp)});
        EXPECT_EQ(r.status, 0);
        const Bytes expected = report + " " + log + "\n" + goldenOut;
        EXPECT_TRUE(r.out == expected) << FirstDifference(r.out, expected);
        const Bytes traced = ReadFile(trace);
        EXPECT_NE(traced.find(" 3b 07 "), Bytes::npos) << "the image was not committed:\n" << traced;
        EXPECT_TRUE(fs::is_empty(temp)) << "left in the temporary folder";
    }
}

// While a run holds its log, another program can open it for reading (sharing writes with the run)
// but not for writing or deleting; once the run has ended, for all three. The run is held at its key
// wait, on a terminal, with the log open.
TEST(WineSwitches, OthersMayOnlyReadTheLogWhileTheRunHoldsIt)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path sim = WindowsProgram("sim/kx28t-sim.exe");
    fs::path probe = WindowsProgram("tests/windows/programs/kx28t-share-probe.exe");
    ASSERT_FALSE(prefix.empty() || sim.empty() || probe.empty());
    Scratch scratch("log-sharing");
    const fs::path log = scratch.path() / "update.log";

    WineProcess p(prefix, {sim.string(), "--virtual-clock", "--target-revision", "QM04", "--", "/log", WinPath(log)},
                  {"LC_ALL=C.UTF-8"}, WineProcess::Terminal);
    const std::string waiting = std::string(testing_support::kTextPressAnyKey) + "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(log).find(waiting) == Bytes::npos && std::chrono::steady_clock::now() < end && !p.Exited()) {
        p.ReadUntil(p.output().size() + 1, std::chrono::milliseconds(200));
    }
    ASSERT_NE(ReadFile(log).find(waiting), Bytes::npos) << "the run never reached its key wait:\n"
                                                        << Printable(p.output()) << "\nlog:\n"
                                                        << ReadFile(log);
    ASSERT_FALSE(p.Exited()) << "the run did not wait for a key";

    RunResult whileHeld = RunWine(prefix, {probe.string(), WinPath(log)});
    EXPECT_EQ(whileHeld.out, "read ok\r\nwrite 32\r\ndelete 32\r\n") << Printable(whileHeld.out);
    EXPECT_EQ(whileHeld.status, 0);

    p.Write("k");
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
    const std::vector<std::string> lines = UntimedLines(ReadFile(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "exit status 0");
    RunResult after = RunWine(prefix, {probe.string(), WinPath(log)});
    EXPECT_EQ(after.out, "read ok\r\nwrite ok\r\ndelete ok\r\n") << Printable(after.out);
}

// ---------------------------------------------------------------------------------------------
// The release executables: the form the product ships in.

struct ReleaseProgram {
    const char *name;        // the row's name
    const char *path;        // below the release folder
    const char *objdump;
    const char *format;      // objdump's name for the file format
    const char *level;       // the manifest's requested execution level
    const char *description; // the version resource's FileDescription
};

const ReleaseProgram kReleasePrograms[] = {
    {"Updater32", "win32/kx28t-update.exe", "i686-w64-mingw32-objdump", "pei-i386", "requireAdministrator",
     "Firmware updater for the VORTELIX BD-RE KX28T (QM04)"},
    {"Verifier32", "win32/pkgauth.exe", "i686-w64-mingw32-objdump", "pei-i386", "asInvoker",
     "KX28T firmware package verifier"},
    {"Updater64", "win64/kx28t-update.exe", "x86_64-w64-mingw32-objdump", "pei-x86-64", "requireAdministrator",
     "Firmware updater for the VORTELIX BD-RE KX28T (QM04)"},
    {"Verifier64", "win64/pkgauth.exe", "x86_64-w64-mingw32-objdump", "pei-x86-64", "asInvoker",
     "KX28T firmware package verifier"},
};

// A shell command's standard output; its standard error shows in the test's log.
std::string Command(const std::string &command, int *status = nullptr)
{
    testing_support::ChildRun run = testing_support::RunShell(command);
    std::fputs(run.err.c_str(), stderr);
    if (status != nullptr) {
        *status = run.status;
    }
    return run.out;
}

TEST(WindowsRelease, ConsoleProgramsWithStaticRuntimeAndEmbeddedData)
{
    for (const ReleaseProgram &r : kReleasePrograms) {
        SCOPED_TRACE(r.path);
        fs::path exe = fs::path(KX28T_RELEASE_DIR) / r.path;
        ASSERT_TRUE(fs::exists(exe)) << exe << " is missing: run scripts/build-windows.sh";
        std::string headers = Command(std::string(r.objdump) + " -p '" + exe.string() + "'");
        EXPECT_NE(headers.find(std::string("file format ") + r.format), std::string::npos) << headers.substr(0, 200);
        EXPECT_NE(headers.find("Subsystem\t\t00000003"), std::string::npos) << "not a console program";
        for (const char *dll : {"libstdc++", "libgcc", "libwinpthread"}) {
            EXPECT_EQ(headers.find(std::string("DLL Name: ") + dll), std::string::npos) << "imports " << dll;
        }
    }
    // The updater carries the native build's package and its own build's verifier, byte for byte.
    for (const char *arch : {"win32", "win64"}) {
        SCOPED_TRACE(arch);
        Bytes updater = ReadFile(fs::path(KX28T_RELEASE_DIR) / arch / "kx28t-update.exe");
        Bytes verifier = ReadFile(fs::path(KX28T_RELEASE_DIR) / arch / "pkgauth.exe");
        ASSERT_FALSE(verifier.empty());
        EXPECT_NE(updater.find(ShippedPackage()), Bytes::npos) << "package not embedded";
        EXPECT_NE(updater.find(verifier), Bytes::npos) << "verifier not embedded";
    }
}


// ---------------------------------------------------------------------------------------------
// Console output of the Windows process services: the characters to a console, whatever its code
// page; the exact bytes to a redirected output.

TEST(WineConsole, TextsReachAConsoleAsCharactersAndARedirectedOutputAsBytes)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path program = WindowsProgram("tests/windows/programs/kx28t-console-test.exe");
    ASSERT_FALSE(prefix.empty() || program.empty());

    RunResult r = RunWine(prefix, {program.string()});
    // Nothing of the texts given to the console reached the pipe; then the same kinds of text with
    // standard output left as it is, a pipe: code page 932 bytes, and wide text narrowed.
    const Bytes expected = "0 of 6 failed\n--- bytes\n" + Bytes(kMsgPressAnyKey) +
                           "\nError : Error Code 5\nI can't issue Command through SPTIFW Updating : 42 %\r";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected) << "got:\n" << Printable(r.out) << "\nexpected:\n" << Printable(expected);
}

// What a terminal shows: its bytes without the control sequences of Wine's console (ESC [ ... final
// byte) and without carriage returns.
std::string Shown(const Bytes &terminal)
{
    std::string out;
    for (size_t i = 0; i < terminal.size(); i++) {
        if (terminal[i] == '\x1b' && i + 1 < terminal.size() && terminal[i + 1] == '[') {
            i += 2;
            while (i < terminal.size() && !(terminal[i] >= 0x40 && terminal[i] <= 0x7E)) {
                i++;
            }
        } else if (terminal[i] != '\r') {
            out += terminal[i];
        }
    }
    return out;
}

// Wine gives a program started on a terminal a console there, and shows what the program writes
// to it in the terminal's encoding (UTF-8 here): the Japanese texts must arrive as characters, not
// as their code page 932 bytes read in another code page.
TEST(WineConsole, TheUpdaterOnATerminalShowsJapanese)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path updater = WindowsProgram("updater/kx28t-update.exe");
    ASSERT_FALSE(prefix.empty() || updater.empty());

    // The texts in UTF-8, the terminal's encoding.
    const std::string expected = std::string(testing_support::kTextNoUpdateNeeded) + "\n" +
                                 testing_support::kTextPressAnyKey + "\n";
    WineProcess p(prefix, {updater.string()}, {"LC_ALL=C.UTF-8"}, WineProcess::Terminal);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Shown(p.output()).size() < expected.size() && std::chrono::steady_clock::now() < end && !p.Exited()) {
        p.ReadUntil(p.output().size() + 1, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(Shown(p.output()), expected) << Printable(p.output());
    EXPECT_FALSE(p.Exited()) << "the updater ended without waiting for a key";
    p.Write("k");
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
}

// ---------------------------------------------------------------------------------------------
// The form each release executable ships in: the manifest and the version resource as Windows reads
// them, no debug information in it but a link to the file beside it that holds it, and an
// Authenticode signature by the development chain that no other root accepts and no changed byte
// survives.

class ReleaseForm : public testing::TestWithParam<ReleaseProgram> {
protected:
    fs::path Exe() const { return fs::path(KX28T_RELEASE_DIR) / GetParam().path; }
    fs::path DebugFile() const { return fs::path(Exe()).replace_extension(".debug"); }
    std::string Tool(const char *name) const
    {
        std::string tool = GetParam().objdump;
        return tool.replace(tool.rfind("objdump"), 7, name);
    }
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(Exe())) << Exe() << " is missing: run scripts/build-windows.sh";
    }
};

void PrintTo(const ReleaseProgram &r, std::ostream *os) { *os << r.path; }

TEST_P(ReleaseForm, WindowsReadsItsManifestAndVersionResource)
{
    const ReleaseProgram &r = GetParam();
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path resinfo = WindowsProgram("tests/windows/programs/kx28t-resinfo.exe");
    ASSERT_FALSE(prefix.empty() || resinfo.empty());

    RunResult run = RunWine(prefix, {resinfo.string(), WinPath(Exe())});
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t versionAt = run.out.find("file version ");
    ASSERT_NE(versionAt, Bytes::npos) << run.out;
    const std::string manifest = run.out.substr(0, versionAt);
    const std::string level = std::string("<requestedExecutionLevel level=\"") + r.level + "\" uiAccess=\"false\"/>";
    EXPECT_NE(manifest.find(level), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), manifest.rfind("requestedExecutionLevel")) << "more than one level";
    // Windows Vista, 7, 8, 8.1, 10 and 11.
    for (const char *os : {"e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                           "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                           "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
        EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"{") + os + "}\"/>"), std::string::npos) << os;
    }

    const std::string file = fs::path(r.path).filename().string();
    const std::string version = KX28T_VERSION;
    const std::string expected = "file version " + version + "\nproduct version " + version +
                                 "\nfile type 1\ntranslation 0409 04b0\nCompanyName=Nuvarro\nFileDescription=" +
                                 r.description + "\nFileVersion=" + version + "\nInternalName=" +
                                 fs::path(r.path).stem().string() + "\nOriginalFilename=" + file +
                                 "\nProductName=Nuvarro FW Updater for KX28T\nProductVersion=" + version + "\n";
    EXPECT_EQ(run.out.substr(versionAt), expected);
}

uint32_t Crc32(const Bytes &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

TEST_P(ReleaseForm, DebugInformationLivesInTheFileItsDebugLinkNames)
{
    Scratch scratch(std::string("debug-") + GetParam().name);
    const std::string sections = Command(std::string(GetParam().objdump) + " -h '" + Exe().string() + "'");
    ASSERT_NE(sections.find(".text"), std::string::npos) << sections;
    EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;
    const std::string debugSections = Command(std::string(GetParam().objdump) + " -h '" + DebugFile().string() + "'");
    for (const char *section : {".debug_info", ".debug_line", ".debug_abbrev"}) {
        EXPECT_NE(debugSections.find(section), std::string::npos) << section << " missing in " << DebugFile();
    }

    // The link holds the file's name, zero-padded to a multiple of 4, then its CRC-32 (little-endian).
    const fs::path link = scratch.path() / "debuglink";
    int status = -1;
    Command(Tool("objcopy") + " --dump-section .gnu_debuglink='" + link.string() + "' '" + Exe().string() + "' '" +
                (scratch.path() / "copy.exe").string() + "' 2>&1",
            &status);
    ASSERT_EQ(status, 0) << "no .gnu_debuglink section";
    const Bytes data = ReadFile(link);
    const std::string name = data.c_str();
    EXPECT_EQ(name, DebugFile().filename().string());
    const size_t crcAt = (name.size() + 1 + 3) / 4 * 4;
    ASSERT_EQ(data.size(), crcAt + 4);
    uint32_t crc = 0;
    for (int i = 3; i >= 0; i--) {
        crc = (crc << 8) | (unsigned char)data[crcAt + (size_t)i];
    }
    EXPECT_EQ(crc, Crc32(ReadFile(DebugFile()))) << "the debug link does not match " << DebugFile();
}

// osslsigncode verify: its exit status and report.
int Verify(const fs::path &exe, const char *root, std::string *report)
{
    int status = -1;
    *report = Command("osslsigncode verify -CAfile '" KX28T_SOURCE_DIR "/keys/dev/" + std::string(root) + "' -in '" +
                          exe.string() + "' 2>&1",
                      &status);
    return status;
}

TEST_P(ReleaseForm, SignatureVerifiesAgainstTheDevelopmentRootAndNothingElse)
{
    Scratch scratch(std::string("signature-") + GetParam().name);
    std::string report;
    EXPECT_EQ(Verify(Exe(), "codesign-root.pem", &report), 0) << report;
    EXPECT_NE(report.find("Signature verification: ok"), std::string::npos) << report;
    EXPECT_NE(report.find("Message digest algorithm  : SHA256"), std::string::npos) << report;
    EXPECT_NE(report.find("Subject: /C=JP/O=Nuvarro/CN=Nuvarro Development Code Signing (not for release)"),
              std::string::npos)
        << report;

    // Another root (the package verifier's) does not vouch for the signer.
    EXPECT_NE(Verify(Exe(), "root.pem", &report), 0) << report;

    // One changed bit in the headers' neighbourhood, in the middle or near the end of the signed
    // bytes: the digest no longer matches.
    const Bytes original = ReadFile(Exe());
    for (size_t at : {size_t{0x410}, original.size() / 2, original.size() - 4096}) {
        SCOPED_TRACE(at);
        Bytes changed = original;
        changed[at] ^= 0x01;
        const fs::path copy = scratch.path() / "changed.exe";
        WriteFile(copy, changed);
        EXPECT_NE(Verify(copy, "codesign-root.pem", &report), 0) << report;
        EXPECT_EQ(report.find("Signature verification: ok"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Release, ReleaseForm, testing::ValuesIn(kReleasePrograms),
                         [](const testing::TestParamInfo<ReleaseProgram> &row) { return std::string(row.param.name); });

// Linking, stripping, signing and embedding again, from the same objects, must give the release
// files byte for byte. The executables and their debug files are removed from the Windows build
// folders and built again (this test changes those folders, so it runs alone).
TEST(WindowsReleaseRebuild, TheSameSourcesGiveTheSameBytes)
{
    struct Build {
        const char *folder;
        const char *release;
    } builds[] = {{KX28T_WIN32_BUILD, "win32"}, {KX28T_WIN64_BUILD, "win64"}};
    const char *files[] = {"verifier/pkgauth.exe", "verifier/pkgauth.debug", "updater/kx28t-update.exe",
                           "updater/kx28t-update.debug"};
    for (const Build &b : builds) {
        SCOPED_TRACE(b.folder);
        ASSERT_TRUE(fs::exists(fs::path(b.folder) / "build.ninja")) << "run scripts/build-windows.sh";
        for (const char *f : files) {
            const fs::path built = fs::path(b.folder) / f;
            ASSERT_TRUE(ReadFile(built) == ReadFile(fs::path(KX28T_RELEASE_DIR) / b.release / built.filename()))
                << built << " is not the release file: run scripts/build-windows.sh";
            fs::remove(built);
        }
        int status = -1;
        const std::string log =
            Command(std::string("'" KX28T_CMAKE "' --build '") + b.folder + "' --target kx28t-update 2>&1", &status);
        ASSERT_EQ(status, 0) << log;
        for (const char *f : files) {
            const fs::path built = fs::path(b.folder) / f;
            EXPECT_TRUE(ReadFile(built) == ReadFile(fs::path(KX28T_RELEASE_DIR) / b.release / built.filename()))
                << built << " differs from the release file after a rebuild";
        }
    }
}

// The release step signs with whatever certificate and key it is given, so a release build can
// sign with its own from outside: a chain made here (with an encrypted key and its password file)
// signs a program that then verifies against that chain's root and not against the development
// one. A wrong password stops the step with the reason, and no half-made executable is left.
TEST(WindowsReleaseStep, SignsWithTheCertificateAndKeyItIsGiven)
{
    const fs::path program = WindowsProgram("tests/windows/programs/kx28t-fake-verifier-0.exe");
    ASSERT_FALSE(program.empty());
    Scratch scratch("release-step");
    const fs::path dir = scratch.path();
    const std::string d = "'" + dir.string() + "'";
    int status = -1;
    const std::string made = Command(
        "(set -e; cd " + d + "; echo 'other secret' > pass; echo wrong > wrong-pass;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=Other-Root -days 3650"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out root.pem;"
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=Other-Signer -out leaf.csr;"
        "printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=codeSigning\\n' > leaf.ext;"
        "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650"
        " -extfile leaf.ext -out leaf.pem;"
        "openssl pkey -in leaf.key -aes256 -passout file:pass -out leaf-encrypted.key) 2>&1",
        &status);
    ASSERT_EQ(status, 0) << made;

    auto step = [&](const char *passwordFile, std::string *log) {
        fs::copy_file(program, dir / "program.exe", fs::copy_options::overwrite_existing);
        int result = -1;
        *log = Command(std::string("'" KX28T_CMAKE "' -DEXE=") + d + "/program.exe -DDEBUG_FILE=" + d +
                           "/program.debug -DOBJCOPY=x86_64-w64-mingw32-objcopy -DOSSLSIGNCODE=osslsigncode"
                           " -DCERTS=" + d + "/leaf.pem -DKEY=" + d + "/leaf-encrypted.key -DPASSWORD_FILE=" + d +
                           "/" + passwordFile + " -DSIGNING_TIME=1767225600 '-DDESCRIPTION=step test'"
                           " -P '" KX28T_SOURCE_DIR "/cmake/windows_release_step.cmake' 2>&1",
                       &result);
        return result;
    };
    std::string log;
    ASSERT_EQ(step("pass", &log), 0) << log;
    std::string report;
    status = -1;
    report = Command("osslsigncode verify -CAfile " + d + "/root.pem -in " + d + "/program.exe 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Subject: /CN=Other-Signer"), std::string::npos) << report;
    EXPECT_NE(Verify(dir / "program.exe", "codesign-root.pem", &report), 0) << report;

    EXPECT_NE(step("wrong-pass", &log), 0) << log;
    EXPECT_NE(log.find("signing failed"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir / "program.exe")) << "a half-made executable was left";
}

}  // namespace
