// The Linux updater and the Linux device host against drives nobody here wrote: QEMU's emulated
// SCSI CD-ROM drives on a virtio-scsi controller and the guest kernel's scsi_debug target, reached
// through the real kernel of a small guest. One boot runs every scenario (guest-init.sh); the
// tests below read its console.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "skip_status.h"
#include "test_support.h"

namespace {

// The updater's messages in code page 932.
const std::string kNoUpdateNeeded = testing_support::Cp932(testing_support::kTextNoUpdateNeeded);
const std::string kPressAnyKey = testing_support::Cp932(testing_support::kTextPressAnyKey);
const char kBanner[] = "Nuvarro FW Updater for KX28T (QM04)\n\n";
const char kOpenDenied[] = "Error : Error occur during getting the handle of Device\nError Code 13";

struct ProgramRun {
    std::string out;
    std::vector<std::string> stderrLines;
    int status = -1;
    bool seen = false;
};

struct Console {
    std::string skip;                                   // why the guest did not run
    std::string text;                                   // the whole console
    std::map<std::string, ProgramRun> runs;                    // by scenario name
    std::map<std::string, std::vector<std::string>> maps, facts;
    std::vector<std::string> contract;                  // the contract program's output
    bool done = false;
};

Console g_console;

using testing_support::Printable;
using testing_support::ShellOutput;
using testing_support::ShellQuote;

void Parse(Console &console)
{
    std::istringstream lines(console.text);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t at = line.find("@@");
        if (at == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(at + 2));
        std::string tag;
        words >> tag;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ') {
            rest.erase(0, 1);
        }
        if (tag == "begin") {
            current = rest;
            console.runs[current].seen = true;
        } else if (tag == "hex") {
            std::istringstream bytes(rest);
            unsigned value;
            while (bytes >> std::hex >> value) {
                console.runs[current].out += (char)value;
            }
        } else if (tag == "stderr") {
            console.runs[current].stderrLines.push_back(rest);
        } else if (tag == "status") {
            std::istringstream fields(rest);
            std::string name;
            int status;
            fields >> name >> status;
            console.runs[name].status = status;
        } else if (tag == "contract") {
            console.contract.push_back(rest);
        } else if (tag == "map" || tag == "poll" || tag == "error") {
            std::istringstream fields(rest);
            std::string key;
            fields >> key;
            std::string value;
            std::getline(fields, value);
            (tag == "map" ? console.maps : console.facts)[tag == "map" ? key : tag + " " + key].push_back(
                value.empty() ? value : value.substr(1));
        } else if (tag == "done") {
            console.done = true;
        }
    }
}

void Boot(Console &console)
{
    const std::string out = KX28T_QEMU_WORK_DIR;
    int status = 0;
    std::string qemu = ShellOutput("command -v qemu-system-x86_64", &status);
    if (status != 0) {
        console.skip = "qemu-system-x86_64 is not installed (package qemu-system-x86)";
        return;
    }
    std::string made = ShellOutput("mkdir -p " + ShellQuote(out) + " && " + ShellQuote(KX28T_QEMU_MAKE_GUEST) + " " + ShellQuote(out) + " " +
                                 ShellQuote(KX28T_QEMU_UPDATER) + " " + ShellQuote(KX28T_QEMU_CONTRACT),
                             &status);
    if (status == 77) {
        console.skip = "cannot build the guest: " + made;
        return;
    }
    if (status != 0) {
        ADD_FAILURE() << "building the guest failed:\n" << made;
        return;
    }
    std::ifstream kernelFile(out + "/kernel");
    std::string kernel;
    std::getline(kernelFile, kernel);

    auto cd = [](int id, const std::string &drive, const std::string &identity) {
        return "-device " + ShellQuote("scsi-cd,bus=scsi0.0,scsi-id=" + std::to_string(id) + ",lun=0,drive=" + drive + "," +
                                  identity);
    };
    std::string command =
        "timeout 600 qemu-system-x86_64 -machine pc -accel tcg -m 384 -smp 1 -nographic -no-reboot -nodefaults "
        "-serial stdio -kernel " +
        ShellQuote(kernel) + " -initrd " + ShellQuote(out + "/guest.cpio.gz") +
        " -append 'console=ttyS0 loglevel=1 panic=-1 rdinit=/init' -device virtio-scsi-pci,id=scsi0 "
        "-drive if=none,id=cd0,media=cdrom " +
        cd(0, "cd0", "vendor=ACMEOPT,product=DVD-RW AD7290,ver=1.02") + " -drive if=none,id=cd1,media=cdrom " +
        cd(1, "cd1", "vendor=VORTELIX,product=BD-RE KX28T,ver=QM02") +
        " -drive if=none,id=cd2,media=cdrom,format=raw,readonly=on,file=" + ShellQuote(out + "/disc.iso") + " " +
        cd(2, "cd2", "vendor=VORTELIX,product=BD-RE KX28T,ver=QM03") + " < /dev/null";
    console.text = ShellOutput(command, &status);
    std::ofstream(out + "/console.log") << console.text;
    if (console.text.find("@@up") == std::string::npos) {
        console.skip = "QEMU did not start the guest (status " + std::to_string(status) + "): " +
                       console.text.substr(0, 2000);
        return;
    }
    Parse(console);
}

class Guest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool booted = false;
        if (!booted) {
            booted = true;
            Boot(g_console);
        }
    }
    void SetUp() override
    {
        if (!g_console.skip.empty()) {
            GTEST_SKIP() << g_console.skip;
        }
    }
};

TEST_F(Guest, BootsAndSeesTheDrivesInScsiIdOrder)
{
    EXPECT_TRUE(g_console.done) << "the guest did not finish; console in " KX28T_QEMU_WORK_DIR "/console.log";
    for (const auto &[key, values] : g_console.facts) {
        EXPECT_NE(key.rfind("error", 0), 0u) << "the guest reported: " << key << " " << values[0];
    }
    std::vector<std::string> start = {"sr0 ACMEOPT  DVD-RW AD7290", "sr1 VORTELIX BD-RE KX28T",
                                      "sr2 VORTELIX BD-RE KX28T", "sr3 Linux    scsi_debug"};
    std::vector<std::string> got = g_console.maps["start"];
    for (std::string &line : got) {
        line.erase(line.find_last_not_of(' ') + 1);
    }
    EXPECT_EQ(got, start);
}

struct Scenario {
    const char *name;
    std::string out;          // the updater's console bytes
    int status;               // its exit status
};

class UpdaterRun : public Guest, public ::testing::WithParamInterface<Scenario> {};

// A row shows as its name in test names and failures.
void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }

TEST_P(UpdaterRun, PrintsAndEndsAsExpected)
{
    const Scenario &s = GetParam();
    const ProgramRun &run = g_console.runs[s.name];
    ASSERT_TRUE(run.seen) << "scenario " << s.name << " did not run";
    EXPECT_EQ(Printable(run.out), Printable(s.out));
    EXPECT_EQ(run.status, s.status);
    EXPECT_TRUE(run.stderrLines.empty()) << run.stderrLines[0];
}

const std::string kNoTarget = kNoUpdateNeeded + "\n" + kPressAnyKey + "\n";

const Scenario kScenarios[] = {
    // D: another make, E: target QM02 without a disc, F: target QM03 with a disc, G: scsi_debug.
    // The lower letter that matches is chosen; READ BUFFER of the identity block is refused
    // (02h/3Ah/00h), so the run ends silently after the identity line.
    {"two_targets", std::string(kBanner) + "Target Drive : VORTELIXBD-RE KX28T     QM02\n\n", 1},
    // The same machine for a user without the rights to open the devices: each of the four
    // drives gives the open-failure text with EACCES, and no target is found.
    {"no_rights", std::string(kOpenDenied) + kOpenDenied + kOpenDenied + kOpenDenied + kNoTarget, 0},
    // D: another make, E: target QM03 with a disc (READ BUFFER refused with 05h/20h/00h).
    {"target_with_disc", std::string(kBanner) + "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n", 1},
    // D: another make, E: scsi_debug.
    {"other_identity_only", kNoTarget, 0},
};

INSTANTIATE_TEST_SUITE_P(Qemu, UpdaterRun, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &p) { return p.param.name; });

TEST_F(Guest, PollingIntervalIsRestoredAfterTheRun)
{
    // Set to 1500 ms before the run; the updater stopped the polling of E: and must have put
    // this value back (a resume to the system default would show -1).
    auto poll = g_console.facts.find("poll two_targets");
    std::vector<std::string> value = poll != g_console.facts.end() ? poll->second : std::vector<std::string>{};
    EXPECT_EQ(value, std::vector<std::string>{"1500"});
}

// Contract cases that the drives of this guest can stage; the others skip inside the guest with
// their reason (failures below the drive cannot be caused on demand on a real kernel).
class RealContract : public Guest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RealContract, PassesInTheGuest)
{
    const std::string name = GetParam();
    bool ok = false, failed = false;
    for (const std::string &line : g_console.contract) {
        if (line.rfind("[       OK ] " + name + " ", 0) == 0) {
            ok = true;
        }
        if (line.rfind("[  FAILED  ] " + name, 0) == 0) {
            failed = true;
        }
    }
    std::string output;
    for (const std::string &line : g_console.contract) {
        output += line + "\n";
    }
    EXPECT_TRUE(ok && !failed) << name << " did not pass in the guest:\n" << output;
    EXPECT_EQ(g_console.runs["contract"].status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, RealContract,
    ::testing::Values("Contract.OpticalLettersOpenAndOthersDoNot", "Contract.OpenWithoutRightsReportsAccessDenied",
                      "Contract.PollingStopsAndResumesOnOneHandle", "Contract.PollingControlWithoutRightsFails",
                      "Commands/PassThrough.EndsAsTheDriveAnswered/ReadyCheckWithoutDisc",
                      "Commands/PassThrough.EndsAsTheDriveAnswered/IdentityRead",
                      "Commands/PassThrough.EndsAsTheDriveAnswered/IdentityBlockRefused",
                      "Commands/PassThrough.EndsAsTheDriveAnswered/DownloadPieceAccepted",
                      "Commands/PassThrough.EndsAsTheDriveAnswered/DownloadPieceNotSupported"),
    [](const ::testing::TestParamInfo<const char *> &p) {
        std::string name = p.param;
        return name.substr(name.find_last_of("./") + 1);
    });

}  // namespace

int main(int argc, char **argv) { return testing_support::RunAllTestsOrSkip(argc, argv, g_console.skip); }
