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

// The --help text.
std::string Help()
{
    return "Usage: kx28t-sim [OPTION]...\n"
           "Runs the firmware updater on a simulated machine and exits with the updater's status.\n"
           "\n"
           "The default machine: C: a fixed disk, D: an optical drive of another make, E: the KX28T\n"
           "target drive with revision QM03 and an empty tray.\n"
           "\n"
           "Machine:\n" +
           HelpLines({{"--drive L:KIND[:VENDOR:PRODUCT:REVISION]",
                       "a drive at letter L (repeatable); the first --drive replaces the\n"
                       "default machine. KIND is disk, removable, cdrom (a plain optical\n"
                       "drive, by default of another make) or target (the KX28T model); an\n"
                       "identity given for a target replaces VORTELIX / BD-RE KX28T / its\n"
                       "revision"}}) +
           "The target drive's options apply to every target drive, --state to the first:\n" +
           DriveOptionsHelp() +
           "\n"
           "Faults (--fail RULE, repeatable). Requests are numbered from 1 in the order the machine\n"
           "receives them (the trace shows the numbers):\n" +
           DriveFaultsHelp() +
           HelpLines({
               {"OP#N:ioctl=CODE", "... fails at the device-control level with Windows error CODE"},
               {"open:L=CODE", "opening drive L fails with CODE (5 = access denied); open:L#N=CODE\n"
                               "only the N-th open of L"},
               {"vanish:L@N", "drive L disappears once request N has been answered: its requests\n"
                              "fail with 1167, it is no longer an optical drive, a flash write\n"
                              "under way is lost"},
               {"held:L", "another updater holds drive L: the claim of the drive is refused"},
               {"claim:L=CODE", "the claim of drive L fails with CODE (5 = access denied)"},
               {"signal:NAME@N", "the process receives signal NAME (INT, TERM, HUP, QUIT, PIPE) once\n"
                                 "request N has been answered; the run goes on once the process has\n"
                                 "taken it"},
               {"signal:KILL@N", "the process is killed once request N has been answered: it ends at\n"
                                 "once with status 137, no exit handler runs, and the drive's state as\n"
                                 "it stands then is saved to the --state file"},
               {"signal:NAME@stop", "... while the first media-change stop is under way (an interruption's\n"
                                    "resume from another thread within 2 s takes effect first)"},
               {"signal:NAME@key", "... during the first key wait"},
           }) +
           "\n"
           "Run:\n" +
           TraceOptionHelp() +
           HelpLines({
               {"--virtual-clock", "sleeps advance a virtual clock instead of waiting"},
               {"--keys TEXT", "keys for the key waits; when used up, end of input (default: the\n"
                               "keyboard)"},
               {"--package FILE", "serve embedded item 101 (the package) from FILE's bytes"},
               {"--verifier FILE", "serve embedded item 104 (the verifier) from FILE's bytes"},
           }) +
           HelpOptionHelp() +
           HelpLines({{"-- ARGUMENTS", "the rest of the command line is the updater's own (for example\n"
                                       "-- /check, -- /quiet /log FILE, -- /drive F:)"}});
}

// One --drive option after parsing. A target has kind Cdrom and target set, so the flag, not the
// kind, tells it from a plain optical drive. identity says whether the three strings were given at
// all: "E:target:::" gives empty strings that still replace the identity with blanks, while
// "E:target" keeps the model's own.
struct DriveSpec {
    char letter;
    DriveKind kind;
    bool target;
    bool identity;
    std::string vendor, product, revision;
};

// The simulator's own part of the command line. keysGiven is kept apart from keys so that an empty
// --keys text still takes the keyboard's place and reports end of input at the first key wait.
struct Options {
    std::vector<DriveSpec> drives;
    DriveOptions target;  // every target drive's
    bool virtualClock = false;
    bool keysGiven = false;
    std::string keys;
    std::string packagePath, verifierPath;
};

constexpr char kProgram[] = "kx28t-sim";

// Callers rely on this not returning: ParseDrive goes on to use the parts it has just checked,
// with no return after the call.
[[noreturn]] void Usage(const std::string &message)
{
    UsageError(kProgram, message);
}

// Turns "L:KIND" or "L:KIND:VENDOR:PRODUCT:REVISION" into a DriveSpec; other forms end the program
// with a usage error. For example "f:cdrom:ACME:DVD:1.0" gives letter F, kind Cdrom and an
// identity, while three or four parts are refused.
DriveSpec ParseDrive(const std::string &text)
{
    std::vector<std::string> f = OptionReader::Split(text, ':');
    // The casts matter: std::isalpha and std::toupper are undefined for a negative char, which a
    // byte above 127 can be.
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
    // The check is on the kind, so a target passes it too, having been stored as Cdrom above.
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
    // The reader keeps only a pointer to this text, so the string has to live as long as the loop
    // below uses r.
    const std::string help = Help();
    OptionReader r(kProgram, help.c_str(), argc, argv);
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
            // The shared drive options are tried last; an option reaches this line only when
            // neither this program nor DriveOptions knows it.
            Usage("unknown option \"" + a + "\"");
        }
    }
    // Decided after the whole command line is read, so the place of --drive among the options does
    // not matter. A single "--drive F:target" gives a machine with F: alone, without C:.
    if (o.drives.empty()) {
        o.drives.push_back({'C', DriveKind::Disk, false, false, "", "", ""});
        o.drives.push_back({'D', DriveKind::Cdrom, false, false, "", "", ""});
        o.drives.push_back({'E', DriveKind::Cdrom, true, false, "", "", ""});
    }
    return o;
}

// What must outlive main's return: the exit handler saves the drive state.
Machine *g_machine;
// On the heap and not deleted, like the machine, so that the stream given to the machine still
// exists while exit handlers run.
std::ofstream *g_traceFile;
std::string g_statePath;
// The letter of the drive that --state belongs to; 0 means there is none, and SaveDriveState then
// does nothing.
char g_stateLetter;
std::string g_keys;
// Index in g_keys of the next key to hand out; it only moves forward.
size_t g_keyAt;
// The platform layer gets pointers into these buffers, so they live at namespace scope and must
// not be changed after they are handed over.
std::vector<char> g_package, g_verifier;

// Key hook for --keys. It reports the key wait to the machine first, which is the moment a
// signal:NAME@key rule refers to, and only then takes a key. With the keys "yn" the calls return
// 'y', 'n' and from then on -1, end of input.
int NextKey()
{
    g_machine->AtKeyWait();
    if (g_keyAt >= g_keys.size()) {
        return -1;
    }
    // Through unsigned char, so that a byte 0xFF is returned as 255 and is not mistaken for the -1
    // of end of input.
    return (unsigned char)g_keys[g_keyAt++];
}

// Saves the state of the --state drive (at exit, or at a kill).
void SaveDriveState()
{
    if (g_machine == nullptr || g_stateLetter == 0) {
        return;
    }
    // When the machine has no optical drive at that letter, nothing is written and the state file
    // stays as it was. A failed save is only reported; it does not change the exit status.
    OpticalState *d = g_machine->Optical(g_stateLetter);
    if (d != nullptr && !SaveState(*d, g_statePath)) {
        std::fprintf(stderr, "kx28t-sim: cannot save the drive state to %s\n", g_statePath.c_str());
    }
}

// A process killed at the machine's request (signal:KILL@...) ends at once: no exit handler runs
// and nothing of the updater's is cleaned up. The drive outlives the process and keeps the state
// it has at that request, which the next run on the --state file meets.
constexpr int kKilledStatus = 137;  // as a shell reports a process ended by SIGKILL

// Called by the machine when a signal rule is due. KILL is played out here and does not return;
// other names go to the platform layer, and the result says whether it raised the signal.
bool RaiseSignal(const std::string &name)
{
    if (name == "KILL") {
        // std::_Exit skips the exit handler that normally saves the drive, so the save is made by
        // hand first.
        SaveDriveState();
        std::fflush(stderr);
        std::_Exit(kKilledStatus);
    }
    return PlatRaiseInterruptForTest(name.c_str()) != 0;
}

// Reads a whole file, in binary mode so that no byte is translated. A file that cannot be opened
// is a usage error; an empty one gives an empty vector.
std::vector<char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Usage("cannot read " + path);
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fills a fixed-width identity field: the text from the left, blanks after it, no terminating
// zero. In a field of 4, "QM4" becomes "QM4 " and "QM045" is cut to "QM04".
template <size_t N>
void SetField(std::array<char, N> &field, const std::string &text)
{
    field.fill(' ');
    std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

}  // namespace

// Builds the machine completely, with its drives, faults, trace, embedded items and hooks, before
// Install puts it in place and the updater starts. Errors in options or files thus end the run
// before any updater code has run.
int main(int argc, char **argv)
{
    // The updater's own arguments follow "--".
    int ownArgc = argc;
    // Only the first "--" divides the line; a later one belongs to the updater. For "kx28t-sim
    // --virtual-clock -- /check" ownArgc is 2, so Parse sees one option and the updater's
    // arguments start at index 3. Without "--" the updater gets none.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            ownArgc = i;
            break;
        }
    }
    Options o = Parse(ownArgc, argv);
    // An argument that is not valid text reaches the updater as NULL, in its place.
    std::vector<std::wstring> updaterArgs;
    // Runs parallel to updaterArgs: entry i tells whether argument i was valid text.
    std::vector<bool> updaterArgIsText;
    for (int i = ownArgc + 1; i < argc; i++) {
        // Room for one wide character per byte and the terminator; the c_str() below drops the
        // unused tail.
        std::wstring wide(std::strlen(argv[i]) + 1, L'\0');
        // An empty argument counts as text whatever the conversion returns, so it reaches the
        // updater as an empty string and not as NULL.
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
        // Only the identity fields are replaced; the rest of the model stays as built.
        if (d.identity) {
            SetField(s.vendor, d.vendor);
            SetField(s.product, d.product);
            SetField(s.revision, d.revision);
        }
        if (d.target) {
            o.target.ApplyTo(s);
            // The first target in command-line order takes the state file, since g_stateLetter is
            // still 0 only then. Loading comes after the identity and ApplyTo, so the saved state
            // is not overwritten by the options.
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
    // Without --keys no hook is set and key waits go to the keyboard.
    if (o.keysGiven) {
        g_keys = o.keys;
        PlatSetKeyHook(NextKey);
    }
    m.SetSignalRaiser(RaiseSignal);
    // From here the machine is the device host and owns the clock (sleeps with --virtual-clock and
    // the tick count always).
    Install(&m);
    // An exit handler also covers an end through std::exit, which would not come back to main. It
    // is registered only now, so a usage error above leaves the state file untouched.
    std::atexit(SaveDriveState);

    PlatProcessInit();
    // These are pointers into updaterArgs, which must not grow or change from here on. The list
    // has no program name: its first entry is the updater's first argument.
    std::vector<const wchar_t *> updaterArgv;
    for (size_t i = 0; i < updaterArgs.size(); i++) {
        updaterArgv.push_back(updaterArgIsText[i] ? updaterArgs[i].c_str() : nullptr);
    }
    ParseArguments((int)updaterArgv.size(), updaterArgv.data());
    return UpdaterMain();
}
