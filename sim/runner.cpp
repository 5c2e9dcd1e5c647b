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
    "  reset@N               a bus reset before request N: every optical drive reports UNIT\n"
    "                        ATTENTION 06/29/00 once and forgets an open download\n"
    "\n"
    "Run:\n"
    "  --trace FILE          every request, answer, open, close, media-change control and\n"
    "                        debugger output, one line each ('-' for standard error)\n"
    "  --virtual-clock       sleeps advance a virtual clock instead of waiting\n"
    "  --keys TEXT           keys for the key waits; when used up, end of input (default: the\n"
    "                        keyboard)\n"
    "  --package FILE        serve embedded item 101 (the package) from FILE's bytes\n"
    "  --verifier FILE       serve embedded item 104 (the verifier) from FILE's bytes\n"
    "  --help                this text\n";

struct DriveSpec {
    char letter;
    DriveKind kind;
    bool target;
    bool identity;
    std::string vendor, product, revision;
};

struct Options {
    std::vector<DriveSpec> drives;
    std::string targetRevision = "QM03";
    bool disc = false;
    bool trayOpen = false;
    double flashSeconds = 5;
    bool flashStuck = false;
    std::vector<uint32_t> progress;
    std::string statePath;
    std::vector<Fault> faults;
    std::string tracePath;
    bool virtualClock = false;
    bool keysGiven = false;
    std::string keys;
    std::string packagePath, verifierPath;
};

[[noreturn]] void Usage(const std::string &message)
{
    std::fprintf(stderr, "kx28t-sim: %s\nTry 'kx28t-sim --help'.\n", message.c_str());
    std::exit(64);
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

DriveSpec ParseDrive(const std::string &text)
{
    std::vector<std::string> f = Split(text, ':');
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

// 4 characters, or 8 hex digits for raw bytes.
std::string ParseRevision(const std::string &text)
{
    if (text.size() == 4) {
        return text;
    }
    if (text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        std::string raw;
        for (size_t i = 0; i < 8; i += 2) {
            raw += (char)std::strtoul(text.substr(i, 2).c_str(), nullptr, 16);
        }
        return raw;
    }
    Usage("bad revision \"" + text + "\": expected 4 characters or 8 hex digits");
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (a == "--drive") {
            o.drives.push_back(ParseDrive(value()));
        } else if (a == "--target-revision") {
            o.targetRevision = ParseRevision(value());
        } else if (a == "--disc") {
            o.disc = true;
        } else if (a == "--tray-open") {
            o.trayOpen = true;
        } else if (a == "--flash-seconds") {
            std::string v = value();
            char *end = nullptr;
            o.flashSeconds = std::strtod(v.c_str(), &end);
            if (*end != '\0' || !(o.flashSeconds >= 0 && o.flashSeconds <= 86400)) {
                Usage("bad --flash-seconds \"" + v + "\"");
            }
        } else if (a == "--flash-stuck") {
            o.flashStuck = true;
        } else if (a == "--progress") {
            for (const std::string &n : Split(value(), ',')) {
                char *end = nullptr;
                unsigned long long v = std::strtoull(n.c_str(), &end, 10);
                if (n.empty() || *end != '\0' || v > 0xFFFFFFFFull) {
                    Usage("bad --progress count \"" + n + "\"");
                }
                o.progress.push_back((uint32_t)v);
            }
        } else if (a == "--state") {
            o.statePath = value();
        } else if (a == "--fail") {
            std::string message;
            std::optional<Fault> f = ParseFault(value(), &message);
            if (!f) {
                Usage(message);
            }
            o.faults.push_back(*f);
        } else if (a == "--trace") {
            o.tracePath = value();
        } else if (a == "--virtual-clock") {
            o.virtualClock = true;
        } else if (a == "--keys") {
            o.keys = value();
            o.keysGiven = true;
        } else if (a == "--package") {
            o.packagePath = value();
        } else if (a == "--verifier") {
            o.verifierPath = value();
        } else {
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
    if (g_keyAt >= g_keys.size()) {
        return -1;
    }
    return (unsigned char)g_keys[g_keyAt++];
}

void SaveStateAtExit()
{
    if (g_machine == nullptr || g_stateLetter == 0) {
        return;
    }
    OpticalState *d = g_machine->Optical(g_stateLetter);
    if (d != nullptr && !SaveState(*d, g_statePath)) {
        std::fprintf(stderr, "kx28t-sim: cannot save the drive state to %s\n", g_statePath.c_str());
    }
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
    Options o = Parse(argc, argv);

    g_machine = new Machine();
    Machine &m = *g_machine;
    m.UseVirtualClock(o.virtualClock);
    for (const DriveSpec &d : o.drives) {
        if (d.kind != DriveKind::Cdrom) {
            m.SetDrive(d.letter, d.kind);
            continue;
        }
        OpticalState s = d.target ? TargetDrive(o.targetRevision) : OtherMakeDrive();
        if (d.identity) {
            SetField(s.vendor, d.vendor);
            SetField(s.product, d.product);
            SetField(s.revision, d.revision);
        }
        if (d.target) {
            s.disc = o.disc;
            s.trayOpen = o.trayOpen;
            s.flashDurationMs = (uint64_t)(o.flashSeconds * 1000.0 + 0.5);
            s.flashNeverEnds = o.flashStuck;
            s.progressScript = o.progress;
            if (!o.statePath.empty() && g_stateLetter == 0) {
                g_stateLetter = d.letter;
                g_statePath = o.statePath;
                std::ifstream exists(o.statePath, std::ios::binary);
                if (exists && !LoadState(s, o.statePath)) {
                    Usage("cannot load the drive state from " + o.statePath);
                }
                // Between two runs the system's own polling has taken any pending unit attention.
                s.unitAttention = false;
            }
        }
        m.SetOptical(d.letter, s);
    }
    for (const Fault &f : o.faults) {
        m.AddFault(f);
    }
    if (!o.tracePath.empty()) {
        if (o.tracePath == "-") {
            m.SetTrace(&std::cerr);
        } else {
            // Binary, so the lines end alike on every host.
            g_traceFile = new std::ofstream(o.tracePath, std::ios::binary | std::ios::trunc);
            if (!*g_traceFile) {
                Usage("cannot write the trace to " + o.tracePath);
            }
            m.SetTrace(g_traceFile);
        }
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
    // From here the machine is the device host and owns the clock (sleeps with --virtual-clock and
    // the tick count always).
    Install(&m);
    std::atexit(SaveStateAtExit);

    PlatProcessInit();
    return UpdaterMain();
}
