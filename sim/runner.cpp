// kx28t-sim: runs the updater's real entry point on a simulated machine described by the options.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/hooks.h"
#include "platform/process.h"
#include "sim/machine.h"
#include "sim/options.h"
#include "updater/updater.h"

namespace {

using namespace kx28t::sim;

const char kHelp[] =
    "Usage: kx28t-sim [OPTION]...\n"
    "Runs the firmware updater on a simulated machine and exits with the updater's status.\n"
    "\n"
    "The default machine: C: a fixed disk, D: an optical drive of another make, E: the KX28T\n"
    "target drive with revision QM03 and an empty tray.\n"
    "\n"
    "Machine:\n"
    "  --drive L:KIND[:VENDOR:PRODUCT:REVISION]\n"
    "                        a drive at letter L (repeatable); the first --drive replaces the\n"
    "                        default machine. KIND is disk, removable, cdrom (a plain optical\n"
    "                        drive, by default of another make) or target (the KX28T model); an\n"
    "                        identity given for a target replaces VORTELIX / BD-RE KX28T / its\n"
    "                        revision\n"
    "  --target-revision REV revision of every target drive: 4 characters (default QM03), or 8 hex\n"
    "                        digits for raw bytes (00000000: an identity block of zeros there)\n"
    "  --disc                a readable disc in every target drive\n"
    "  --tray-open           the target drives' trays are open (and empty)\n"
    "  --flash-seconds S     how long the target's flash write takes (default 5)\n"
    "  --flash-stuck         the flash write never ends: the drive stays in long write\n"
    "  --restart-not-ready S after the restart that ends the flash write, every command but\n"
    "                        INQUIRY is answered NOT READY, BECOMING READY 02/04/01 for S seconds\n"
    "  --restart-attention-lost\n"
    "                        that restart's UNIT ATTENTION 06/29/00 is never reported\n"
    "  --restart-flaps S     for S seconds after that restart, answers alternate between a long\n"
    "                        write (final count) and UNIT ATTENTION 06/29/00\n"
    "  --restart-old-firmware\n"
    "                        the flash write ends without taking effect: the drive restarts on\n"
    "                        its old revision\n"
    "  --progress N,N,...    progress counts the successive polls during the flash write report;\n"
    "                        the write ends at the poll after the last\n"
    "  --state FILE          load the first target drive's state from FILE when it exists (the\n"
    "                        drive options above then do not apply to it) and save it when the run\n"
    "                        ends, so that a second run meets the same drive\n"
    "\n"
    "Faults (--fail RULE, repeatable). Requests are numbered from 1 in the order the machine\n"
    "receives them (the trace shows the numbers):\n"
    "  OP#N:ioctl=CODE       the N-th request with operation code OP (two hex digits, or * for\n"
    "                        any code: then N is the request number) fails at the device-control\n"
    "                        level with Windows error CODE; without #N every such request fails\n"
    "  OP#N:check=KK/AA/QQ   ... ends with CHECK CONDITION, sense key KK, ASC AA, ASCQ QQ (hex)\n"
    "  OP#N:status=SS        ... ends with SCSI status SS (hex) and no sense data: 08 BUSY,\n"
    "                        18 RESERVATION CONFLICT, 28 TASK SET FULL\n"
    "  open:L=CODE           opening drive L fails with CODE (5 = access denied); open:L#N=CODE\n"
    "                        only the N-th open of L\n"
    "  vanish:L@N            drive L disappears once request N has been answered: its requests\n"
    "                        fail with 1167, it is no longer an optical drive, a flash write\n"
    "                        under way is lost\n"
    "  held:L                another updater holds drive L: the claim of the drive is refused\n"
    "  claim:L=CODE          the claim of drive L fails with CODE (5 = access denied)\n"
    "  reset@N               a bus reset before request N: every optical drive reports UNIT\n"
    "                        ATTENTION 06/29/00 once and forgets an open download\n"
    "  signal:NAME@N         the process receives signal NAME (INT, TERM, HUP, QUIT, PIPE) once\n"
    "                        request N has been answered; the run goes on once the process has\n"
    "                        taken it\n"
    "  signal:KILL@N         the process is killed once request N has been answered: it ends at\n"
    "                        once with status 137, no exit handler runs, and the drive's state as\n"
    "                        it stands then is saved to the --state file\n"
    "  signal:NAME@stop      ... while the first media-change stop is under way (an interruption's\n"
    "                        resume from another thread within 2 s takes effect first)\n"
    "  signal:NAME@key       ... during the first key wait"
    "\n"
    "Run:\n"
    "  --trace FILE          every request, answer, open, close, media-change control and\n"
    "                        debugger output, one line each ('-' for standard error)\n"
    "  --virtual-clock       sleeps advance a virtual clock instead of waiting\n"
    "  --keys TEXT           keys for the key waits; when used up, end of input (default: the\n"
    "                        keyboard)\n"
    "  --package FILE        serve embedded item 101 (the package) from FILE's bytes\n"
    "  --verifier FILE       serve embedded item 104 (the verifier) from FILE's bytes\n"
    "  --help                this text\n"
    "  -- ARGUMENTS          the rest of the command line is the updater's own (for example\n"
    "                        -- /check, -- /quiet /log FILE, -- /drive F:)\n";

struct DriveSpec {
    char letter;
    DriveKind kind;
    bool target;
    bool identity;
    std::string vendor, product, revision;
};

struct Options {
    std::vector<DriveSpec> drives;
    DriveOptions target;  // every target drive's
    bool virtualClock = false;
    bool keysGiven = false;
    std::string keys;
    std::string packagePath, verifierPath;
};

constexpr char kProgram[] = "kx28t-sim";

[[noreturn]] void Usage(const std::string &message)
{
    UsageError(kProgram, message);
}

DriveSpec ParseDrive(const std::string &text)
{
    std::vector<std::string> f = OptionReader::Split(text, ':');
    if ((f.size() != 2 && f.size() != 5) || f[0].size() != 1 || !std::isalpha((unsigned char)f[0][0])) {
        Usage("bad --drive \"" + text + "\": expected L:KIND or L:KIND:VENDOR:PRODUCT:REVISION");
    }
    DriveSpec d{(char)std::toupper((unsigned char)f[0][0]), DriveKind::None, false, f.size() == 5, "", "", ""};
    if (f[1] == "disk") {
        d.kind = DriveKind::Disk;
    } else if (f[1] == "removable") {
        d.kind = DriveKind::Removable;
    } else if (f[1] == "cdrom") {
        d.kind = DriveKind::Cdrom;
    } else if (f[1] == "target") {
        d.kind = DriveKind::Cdrom;
        d.target = true;
    } else {
        Usage("bad --drive kind \"" + f[1] + "\": expected disk, removable, cdrom or target");
    }
    if (d.identity) {
        if (d.kind != DriveKind::Cdrom) {
            Usage("only optical drives have an identity: \"" + text + "\"");
        }
        d.vendor = f[2];
        d.product = f[3];
        d.revision = f[4];
    }
    return d;
}

Options Parse(int argc, char **argv)
{
    Options o;
    OptionReader r(kProgram, kHelp, argc, argv);
    while (r.Next()) {
        const std::string &a = r.Option();
        if (a == "--drive") {
            o.drives.push_back(ParseDrive(r.Value()));
        } else if (a == "--virtual-clock") {
            o.virtualClock = true;
        } else if (a == "--keys") {
            o.keys = r.Value();
            o.keysGiven = true;
        } else if (a == "--package") {
            o.packagePath = r.Value();
        } else if (a == "--verifier") {
            o.verifierPath = r.Value();
        } else if (!o.target.Take(r)) {
            Usage("unknown option \"" + a + "\"");
        }
    }
    if (o.drives.empty()) {
        o.drives.push_back({'C', DriveKind::Disk, false, false, "", "", ""});
        o.drives.push_back({'D', DriveKind::Cdrom, false, false, "", "", ""});
        o.drives.push_back({'E', DriveKind::Cdrom, true, false, "", "", ""});
    }
    return o;
}

// What must outlive main's return: the exit handler saves the drive state.
Machine *g_machine;
std::ofstream *g_traceFile;
std::string g_statePath;
char g_stateLetter;
std::string g_keys;
size_t g_keyAt;
std::vector<char> g_package, g_verifier;

int NextKey()
{
    g_machine->AtKeyWait();
    if (g_keyAt >= g_keys.size()) {
        return -1;
    }
    return (unsigned char)g_keys[g_keyAt++];
}

// Saves the state of the --state drive (at exit, or at a kill).
void SaveDriveState()
{
    if (g_machine == nullptr || g_stateLetter == 0) {
        return;
    }
    OpticalState *d = g_machine->Optical(g_stateLetter);
    if (d != nullptr && !SaveState(*d, g_statePath)) {
        std::fprintf(stderr, "kx28t-sim: cannot save the drive state to %s\n", g_statePath.c_str());
    }
}

// A process killed at the machine's request (signal:KILL@...) ends at once: no exit handler runs
// and nothing of the updater's is cleaned up. The drive outlives the process and keeps the state
// it has at that request, which the next run on the --state file meets.
constexpr int kKilledStatus = 137;  // as a shell reports a process ended by SIGKILL

bool RaiseSignal(const std::string &name)
{
    if (name == "KILL") {
        SaveDriveState();
        std::fflush(stderr);
        std::_Exit(kKilledStatus);
    }
    return PlatRaiseInterruptForTest(name.c_str()) != 0;
}

std::vector<char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Usage("cannot read " + path);
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <size_t N>
void SetField(std::array<char, N> &field, const std::string &text)
{
    field.fill(' ');
    std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    // The updater's own arguments follow "--".
    int ownArgc = argc;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            ownArgc = i;
            break;
        }
    }
    Options o = Parse(ownArgc, argv);
    // An argument that is not valid text reaches the updater as NULL, in its place.
    std::vector<std::wstring> updaterArgs;
    std::vector<bool> updaterArgIsText;
    for (int i = ownArgc + 1; i < argc; i++) {
        std::wstring wide(std::strlen(argv[i]) + 1, L'\0');
        bool text = PlatWideArgument(argv[i], wide.data(), (uint32_t)wide.size()) != 0 || argv[i][0] == '\0';
        updaterArgs.push_back(wide.c_str());
        updaterArgIsText.push_back(text);
    }

    g_machine = new Machine();
    Machine &m = *g_machine;
    m.UseVirtualClock(o.virtualClock);
    for (const DriveSpec &d : o.drives) {
        if (d.kind != DriveKind::Cdrom) {
            m.SetDrive(d.letter, d.kind);
            continue;
        }
        OpticalState s = d.target ? TargetDrive(o.target.revision) : OtherMakeDrive();
        if (d.identity) {
            SetField(s.vendor, d.vendor);
            SetField(s.product, d.product);
            SetField(s.revision, d.revision);
        }
        if (d.target) {
            o.target.ApplyTo(s);
            if (!o.target.statePath.empty() && g_stateLetter == 0) {
                g_stateLetter = d.letter;
                g_statePath = o.target.statePath;
                o.target.LoadSavedState(kProgram, s);
            }
        }
        m.SetOptical(d.letter, s);
    }
    for (const Fault &f : o.target.faults) {
        m.AddFault(f);
    }
    g_traceFile = new std::ofstream;
    if (std::ostream *trace = o.target.OpenTrace(kProgram, *g_traceFile)) {
        m.SetTrace(trace);
    }
    if (!o.packagePath.empty()) {
        g_package = ReadFile(o.packagePath);
        PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, g_package.data(), (uint32_t)g_package.size());
    }
    if (!o.verifierPath.empty()) {
        g_verifier = ReadFile(o.verifierPath);
        PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, g_verifier.data(), (uint32_t)g_verifier.size());
    }
    if (o.keysGiven) {
        g_keys = o.keys;
        PlatSetKeyHook(NextKey);
    }
    m.SetSignalRaiser(RaiseSignal);
    // From here the machine is the device host and owns the clock (sleeps with --virtual-clock and
    // the tick count always).
    Install(&m);
    std::atexit(SaveDriveState);

    PlatProcessInit();
    std::vector<const wchar_t *> updaterArgv;
    for (size_t i = 0; i < updaterArgs.size(); i++) {
        updaterArgv.push_back(updaterArgIsText[i] ? updaterArgs[i].c_str() : nullptr);
    }
    ParseArguments((int)updaterArgv.size(), updaterArgv.data());
    return UpdaterMain();
}
