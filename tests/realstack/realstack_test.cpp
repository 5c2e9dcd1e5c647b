// The shipped updaters on a real SCSI stack: the KX28T drive model served by the guest kernel
// through target_core_user and tcm_loop (kx28t-tcmu), reached by the Linux kx28t-update through
// sr and SG_IO, and by the 32-bit kx28t-update.exe under 32-bit Wine, which turns the Windows
// pass-through into SG_IO. One boot of the cached Debian guest (make-image.sh) runs every
// scenario (scenarios.sh); each run leaves its own results, checked here one test each.
//
// The expected console bytes come from the simulated machine: the golden run for a complete
// update, and kx28t-sim on a machine with the same one drive for the other outcomes.
#include <gtest/gtest.h>

#include "child_process.h"
#include "sim/machine.h"
#include "skip_status.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kWork = KX28T_RS_WORK_DIR;

std::string ReadFile(const fs::path &path)
{
    return testing_support::ReadFile(path.string());
}

using testing_support::Printable;
using testing_support::ShellOutput;
using testing_support::ShellQuote;

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The progress counts of the golden run's flash write, in order: the served drive reports the
// same ones, so that the console shows the same percentages whatever the guest's timing.
std::string GoldenProgress()
{
    std::istringstream lines(ReadFile(KX28T_RS_GOLDEN_TRACE));
    std::string line, counts;
    while (std::getline(lines, line)) {
        size_t at = line.find("-> check 02/04/08 info ");
        if (at != std::string::npos) {
            counts += (counts.empty() ? "" : ",") + line.substr(at + 23);
        }
    }
    return counts;
}

struct Boot {
    std::string skip;        // why the guest did not run
    std::string wineSkip;    // why the Windows runs did not happen
    std::string console;
    bool finished = false;
    double imageSeconds = 0, bootSeconds = 0;
};

Boot g_boot;

void BootGuest(Boot &boot)
{
    const fs::path share = kWork / "share";
    // KX28T_REALSTACK_CHECK_ONLY=1: check the results the last boot left, without booting.
    if (getenv("KX28T_REALSTACK_CHECK_ONLY") != nullptr) {
        if (!fs::exists(share / "status")) {
            boot.skip = "KX28T_REALSTACK_CHECK_ONLY is set but no boot left results in " + share.string();
        }
        if (!fs::exists(KX28T_RS_UPDATER_EXE)) {
            boot.wineSkip = "the 32-bit Windows build is missing";
        }
        boot.finished = Trim(ReadFile(share / "status")) == "done 0";
        return;
    }
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    std::string made = ShellOutput(ShellQuote(KX28T_RS_MAKE_IMAGE), &status);
    boot.imageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == 77) {
        boot.skip = "no guest for the real SCSI stack: " + Trim(made);
        return;
    }
    if (status != 0) {
        ADD_FAILURE() << "building the guest image failed:\n" << made;
        boot.skip = "the guest image could not be built";
        return;
    }
    std::string imageDir = Trim(made.substr(made.find_last_of('\n', made.size() - 2) + 1));
    printf("guest image: %s (%.0f s to find or build)\n", imageDir.c_str(), boot.imageSeconds);

    fs::remove_all(share);
    fs::create_directories(share / "bin");
    fs::create_directories(share / "win");
    fs::copy_file(KX28T_RS_TCMU, share / "bin/kx28t-tcmu");
    fs::copy_file(KX28T_RS_UPDATER, share / "bin/kx28t-update");
    fs::copy_file(KX28T_RS_SCENARIOS, share / "run.sh");
    if (fs::exists(KX28T_RS_CONTRACT_EXE)) {
        fs::copy_file(KX28T_RS_CONTRACT_EXE, share / "win/kx28t-contract-win.exe");
    }
    if (fs::exists(KX28T_RS_UPDATER_EXE)) {
        fs::copy_file(KX28T_RS_UPDATER_EXE, share / "win/kx28t-update.exe");
    } else {
        boot.wineSkip = std::string("the 32-bit Windows build is missing (") + KX28T_RS_UPDATER_EXE +
                        "; scripts/build-windows.sh makes it)";
    }
    std::ofstream(share / "progress") << GoldenProgress() << '\n';

    std::string kernel = Trim(ReadFile(imageDir + "/kernel"));
    std::string initrd = Trim(ReadFile(imageDir + "/initrd"));
    // The cached image is never written: the guest's changes go to a temporary overlay.
    std::string command =
        "timeout 1500 qemu-system-x86_64 -machine pc -accel tcg -m 1536 -smp 1 -nographic -no-reboot "
        "-nodefaults -serial stdio -kernel " + ShellQuote(kernel) + " -initrd " + ShellQuote(initrd) +
        " -append 'console=ttyS0 root=/dev/vda rw rootfstype=ext4 init=/sbin/kx28t-init panic=-1 loglevel=4 no_timer_check'"
        " -drive " + ShellQuote("file=" + imageDir + "/root.img,if=virtio,format=raw,snapshot=on") +
        " -virtfs " + ShellQuote("local,path=" + share.string() + ",mount_tag=share,security_model=none") +
        " < /dev/null";
    start = std::chrono::steady_clock::now();
    boot.console = ShellOutput(command, &status);
    boot.bootSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(kWork / "console.log") << boot.console;
    printf("guest boot and scenarios: %.0f s\n", boot.bootSeconds);
    if (boot.console.find("@@up") == std::string::npos) {
        boot.skip = "QEMU did not start the guest (status " + std::to_string(status) + "): " +
                    boot.console.substr(0, 2000);
        return;
    }
    boot.finished = Trim(ReadFile(share / "status")) == "done 0";
}

class Guest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool booted = false;
        if (!booted) {
            booted = true;
            fs::create_directories(kWork);
            BootGuest(g_boot);
        }
    }
    void SetUp() override
    {
        if (!g_boot.skip.empty()) {
            GTEST_SKIP() << g_boot.skip;
        }
    }
    static fs::path Results() { return kWork / "share" / "results"; }
};

TEST_F(Guest, RanEveryScenarioWithoutSetUpErrors)
{
    EXPECT_TRUE(g_boot.finished) << "the guest did not finish; console in " << (kWork / "console.log");
    std::istringstream notes(ReadFile(Results() / "notes"));
    std::string line;
    while (std::getline(notes, line)) {
        EXPECT_NE(line.rfind("error", 0), 0u) << "the guest reported: " << line;
    }
}


// The console bytes kx28t-sim prints for the same single drive at D: (standard output only).
std::string Simulated(const std::string &options)
{
    std::string command = ShellQuote(KX28T_RS_SIM) + " --drive D:target --virtual-clock --keys x " + options;
    return testing_support::RunShell(command).out;
}

// The log of an unattended run (--quiet --log) of kx28t-sim on the same machine as Simulated, the
// served drive reporting the golden progress counts; its console bytes in *out.
std::string SimulatedUnattendedLog(std::string *out)
{
    const fs::path log = kWork / "simulated-unattended.log";
    fs::remove(log);
    *out = Simulated("--progress " + GoldenProgress() + " -- --quiet --log " + ShellQuote(log.string()));
    return ReadFile(log);
}

// A log's lines without the UTC time each starts with; a line without it fails the test.
std::vector<std::string> UntimedLines(const std::string &log)
{
    std::string untimed;
    std::vector<std::string> lines = testing_support::UntimedLogLines(log, &untimed);
    EXPECT_EQ(untimed, "") << "a log line without its time in front";
    return lines;
}

// The image the package carries: L bytes from package offset 4.
std::string PackageImage()
{
    return ReadFile(KX28T_RS_PACKAGE).substr(4, kx28t::sim::kImageSize);
}

std::string SavedRevision(const fs::path &state)
{
    kx28t::sim::OpticalState drive;
    if (!kx28t::sim::LoadState(drive, state.string())) {
        return "(no state saved)";
    }
    std::array<char, 4> revision = drive.InstalledRevision();
    return std::string(revision.data(), 4);
}

struct Scenario {
    const char *name;
    std::string simOptions;     // kx28t-sim options for the expected console bytes; "golden": the golden run
    int status;
};

// What the served drive did in each scenario (scenarios.sh), and the simulated machine that gives
// the same console bytes.
const Scenario kScenarios[] = {
    {"update", "golden", 0},
    {"latest", "--target-revision QM04", 0},
    {"disc", "--disc", 1},
    // The 59th piece refused with a hardware error.
    {"piece_refused", "--fail 3b#60:check=04/44/00", 2},
    // The model process killed after 40 pieces: the kernel fails the piece it never answers with
    // CHECK CONDITION once the backstore's command time-out has passed, as any refused piece.
    {"killed", "--fail 3b#41:check=04/44/00", 2},
    // The search's INQUIRY (2 s, which SG_IO makes 7 s) answered after 9 s: the kernel aborts it
    // and the Linux host reports the time-out as ETIMEDOUT (110) in the device error text.
    {"late", "--fail 12#1:ioctl=110", 0},
    // The identity block read answered 02/04/01 for 5 s after the restart, then QM04.
    {"slow_ready", "--restart-not-ready 5", 0},
    // Another program's TEST UNIT READY takes progress polls and the unit attention: the progress
    // lines differ from run to run, the end does not.
    {"other_poller", "", 0},
    // With --quiet --log and standard input a pipe that stays open: the update ends by itself (a
    // key wait would last until the guest's 300 s bound ends the run with 124).
    {"unattended", "--progress (the golden counts) -- --quiet", 0},
};

// Wine 8.0 hands a command that the kernel timed out and aborted back as carried out, with the
// data the drive sent late, so the Windows program never sees a device-level error there (seen:
// the update went on and completed).
const char kWineTimeout[] =
    "Wine reports a command the kernel timed out as carried out; the Windows program cannot see the time-out";

struct Case {
    std::string runner;         // linux or wine
    Scenario scenario;
};

// A failing row is shown by its name.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.runner << "_" << c.scenario.name;
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const char *runner : {"linux", "wine"}) {
        for (const Scenario &s : kScenarios) {
            cases.push_back({runner, s});
        }
    }
    return cases;
}

class ScenarioRun : public Guest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        Guest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (GetParam().runner == "wine" && !g_boot.wineSkip.empty()) {
            GTEST_SKIP() << g_boot.wineSkip;
        }
        if (GetParam().runner == "wine" && GetParam().scenario.name == std::string("late")) {
            GTEST_SKIP() << kWineTimeout;
        }
        dir_ = Results() / (GetParam().runner + "." + GetParam().scenario.name);
        ASSERT_TRUE(fs::exists(dir_ / "status")) << "the scenario did not run: no " << (dir_ / "status");
    }

    std::string Expected(const Scenario &s)
    {
        if (s.name == std::string("other_poller")) {
            return ReadFile(dir_ / "out");  // the console's end is checked on its own
        }
        if (s.name == std::string("unattended")) {
            std::string out;
            SimulatedUnattendedLog(&out);
            return out;
        }
        return s.simOptions == "golden" ? ReadFile(KX28T_RS_GOLDEN_OUT) : Simulated(s.simOptions);
    }

    // The console bytes and exit status of the run in folder dir.
    void ExpectRun(const fs::path &dir, const std::string &expected, int status)
    {
        EXPECT_EQ(Printable(ReadFile(dir / "out")), Printable(expected)) << "run in " << dir;
        EXPECT_EQ(Trim(ReadFile(dir / "status")), std::to_string(status)) << "run in " << dir;
        // The kernel's own media-change polling, stopped during the run, is back as it was.
        if (GetParam().runner == "linux") {
            EXPECT_EQ(Trim(ReadFile(dir / "poll")), "1500") << "run in " << dir;
        }
    }

    fs::path dir_;
};

TEST_P(ScenarioRun, EndsAsOnTheSimulatedMachine)
{
    const Scenario &s = GetParam().scenario;
    ExpectRun(dir_, Expected(s), s.status);
    if (s.name == std::string("update")) {
        // The drive received the package's image and flashed it.
        EXPECT_TRUE(ReadFile(dir_ / "image") == PackageImage()) << "the image the drive received differs";
        EXPECT_EQ(SavedRevision(dir_ / "state"), "QM04");
    }
    if (s.name == std::string("slow_ready") || s.name == std::string("other_poller") ||
        s.name == std::string("unattended")) {
        EXPECT_TRUE(ReadFile(dir_ / "image") == PackageImage()) << "the image the drive received differs";
        EXPECT_EQ(SavedRevision(dir_ / "state"), "QM04");
    }
    if (s.name == std::string("slow_ready")) {
        // The updater's read of the identity block was answered NOT READY and made again.
        std::istringstream lines(ReadFile(dir_ / "trace"));
        std::string line;
        size_t notReadyReads = 0;
        while (std::getline(lines, line)) {
            notReadyReads += line.find(" 3c 06 00 1e c0 ") != std::string::npos &&
                             line.find("-> check 02/04/01") != std::string::npos;
        }
        EXPECT_GT(notReadyReads, 0u);
    }
    if (s.name == std::string("other_poller")) {
        const std::string out = ReadFile(dir_ / "out");
        const std::string end = "FW Updating : 100 %\n\n";
        const std::string completed = ReadFile(KX28T_RS_GOLDEN_OUT);
        const std::string after = completed.substr(completed.find(end));
        EXPECT_TRUE(out.ends_with(after)) << Printable(out);
        EXPECT_EQ(out.find(end), out.rfind(end)) << "the completion line is printed once";
    }
    if (s.name == std::string("unattended")) {
        // The log records the run: its start, the identity before and after, the verdict and the
        // status, each line after its time; line for line what the simulated machine's log holds.
        const std::vector<std::string> lines = UntimedLines(ReadFile(dir_ / "log"));
        for (const std::string &line :
             {std::string("kx28t-update " KX28T_VERSION " started (/quiet) (/log)"),
              std::string("Target Drive : VORTELIXBD-RE KX28T     QM03"), std::string("installed revision QM03"),
              std::string("installed revision after the write QM04"), std::string(testing_support::kTextUpdateComplete),
              std::string("After FW Updating : VORTELIXBD-RE KX28T     QM04")}) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "the log lacks: " << line;
        }
        ASSERT_FALSE(lines.empty()) << "no log in " << dir_;
        EXPECT_EQ(lines.front(), "kx28t-update " KX28T_VERSION " started (/quiet) (/log)");
        EXPECT_EQ(lines.back(), "exit status 0");
        std::string out;
        EXPECT_EQ(lines, UntimedLines(SimulatedUnattendedLog(&out)));
    }
    if (s.name == std::string("piece_refused")) {
        // Nothing was flashed: the second run on the same drive meets QM03 and completes.
        EXPECT_EQ(ReadFile(dir_ / "trace.first").find("flash D: start"), std::string::npos);
        ExpectRun(dir_ / "again", ReadFile(KX28T_RS_GOLDEN_OUT), 0);
        EXPECT_TRUE(ReadFile(dir_ / "image") == PackageImage()) << "the image the drive received differs";
        EXPECT_EQ(SavedRevision(dir_ / "state"), "QM04");
    }
    if (s.name == std::string("killed")) {
        // The piece the model never answers fails after the backstore's 15 s command time-out,
        // well before the piece's own 60 s; seen: 36 s on Linux, 77 s under Wine (whose start
        // alone takes 15 s in the guest).
        double seconds = std::stod("0" + Trim(ReadFile(dir_ / "seconds")));
        EXPECT_LT(seconds, 120.0);
        EXPECT_NE(ReadFile(Results() / "notes").find("killed /share/results/" + dir_.filename().string()),
                  std::string::npos)
            << "the model was not killed during the download";
    }
    // The drive refused none of the updater's own commands as misuse; it refuses only the MMC
    // commands and vital product data pages the kernel asks for while it scans and opens sr.
    std::istringstream trace(ReadFile(dir_ / "trace"));
    std::string line;
    while (std::getline(trace, line)) {
        if (line.rfind("misuse ", 0) == 0) {
            bool kernelsOwn = line.find("unsupported operation code") != std::string::npos ||
                              line.find("INQUIRY for a vital product data page") != std::string::npos;
            EXPECT_TRUE(kernelsOwn) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RealStack, ScenarioRun, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return p.param.runner + "_" + p.param.scenario.name;
                         });

// The Linux updater killed outright (SIGKILL) while the drive writes its flash, then run again on
// the same drive: the killed run left the polling off and its record of the value behind; the
// second run follows the drive to the end of its write, ends with QM04 read back, and leaves the
// polling at the value it had before the first run, the record gone.
TEST_F(Guest, ALinuxRunAfterOneKilledDuringTheFlashWriteEndsWithQM04AndThePollingAsBefore)
{
    const fs::path dir = Results() / "linux.updater_killed";
    ASSERT_TRUE(fs::exists(dir / "status")) << "the scenario did not run: no " << (dir / "status");
    ASSERT_NE(ReadFile(Results() / "notes").find("updater killed " + ("/share/results/" + dir.filename().string())),
              std::string::npos)
        << "the updater was not killed during the flash write";
    EXPECT_EQ(Trim(ReadFile(dir / "status")), "137") << "the first run was not ended by SIGKILL";
    EXPECT_EQ(Trim(ReadFile(dir / "poll.killed")), "0") << "what the killed run left";
    EXPECT_NE(ReadFile(dir / "records.killed").find(" sr"), std::string::npos)
        << "the killed run left no record of the polling value:\n" << ReadFile(dir / "records.killed");

    const fs::path again = dir / "again";
    const std::string out = ReadFile(again / "out");
    EXPECT_EQ(Trim(ReadFile(again / "poll")), "1500") << "the polling value before the first run";
    EXPECT_EQ(Trim(ReadFile(again / "records")), "") << "a record is left after the second run";
    EXPECT_EQ(Trim(ReadFile(again / "status")), "0") << Printable(out);
    EXPECT_NE(out.find("After FW Updating : VORTELIXBD-RE KX28T     QM04"), std::string::npos) << Printable(out);
    EXPECT_EQ(SavedRevision(dir / "state"), "QM04");
}

// The device host contract, built for 32-bit Windows, under 32-bit Wine against the served drive:
// every case the served model can be brought into passes; the others are skipped with the reason.
TEST_F(Guest, WindowsDeviceHostMeetsTheContract)
{
    if (!fs::exists(KX28T_RS_CONTRACT_EXE)) {
        GTEST_SKIP() << "the 32-bit contract program is missing (" << KX28T_RS_CONTRACT_EXE
                     << "; scripts/build-windows.sh makes it)";
    }
    const fs::path dir = Results() / "wine.contract";
    const std::string out = ReadFile(dir / "out");
    EXPECT_EQ(Trim(ReadFile(dir / "status")), "0") << out << ReadFile(dir / "err");
    EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
    for (const char *passed :
         {"Commands/PassThrough.EndsAsTheDriveAnswered/ReadyCheckWithoutDisc",
          "Commands/PassThrough.EndsAsTheDriveAnswered/IdentityRead",
          "Commands/PassThrough.EndsAsTheDriveAnswered/DownloadPieceAccepted",
          "Commands/PassThrough.EndsAsTheDriveAnswered/DownloadPieceReservationConflict",
          "Contract.OpticalLettersOpenAndOthersDoNot"}) {
        EXPECT_NE(out.find(std::string("[       OK ] ") + passed), std::string::npos) << passed << " did not pass:\n"
                                                                                      << out;
    }
    // What the served drive received from the contract's requests, in order.
    const std::string trace = ReadFile(dir / "trace");
    EXPECT_NE(trace.find("D: 3b 01 00 00 00 00 00 00 00 a5 | out 0 t0 -> good"), std::string::npos) << trace;
    EXPECT_NE(trace.find("D: 3b 06 00 00 00 00 00 40 00 00 | out 16384"), std::string::npos) << trace;
    EXPECT_NE(trace.find("-> status 18"), std::string::npos) << trace;
}

TEST_F(Guest, ServedDriveSaysOnceThatTheCommitKeyIsNotChecked)
{
    std::string trace = ReadFile(Results() / "linux.update" / "trace");
    const std::string note = "bytes 10 and 11 of the commit (the drive's key) never arrive and are not checked";
    size_t first = trace.find(note);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(trace.find(note, first + 1), std::string::npos);
    // The commit arrived as 10 bytes and was taken.
    EXPECT_NE(trace.find("D: 3b 07 00 00 00 00 00 00 00 00 | out 0"), std::string::npos);
}

}  // namespace

int main(int argc, char **argv) { return testing_support::RunAllTestsOrSkip(argc, argv, g_boot.skip); }
