// The Windows executables under Wine: the verifier's verdicts with their full 16-bit statuses, the
// updater on machines without a usable optical drive, VerifyFirmwarePackage's refusals and clean-up,
// the whole update on the simulated machine with the Windows process services, and the form of the
// release executables. Each test runs programs of the 64-bit Windows build in the throwaway prefixes
// that the windows.wine_prefix test makes (KX28T_WINE_PREFIX, KX28T_WINE_CDROM_PREFIX).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;  // console output and file contents, byte for byte

// Messages of the updater in code page 932, as the console receives them.
const Bytes kMsgNoUpdateNeeded = testing_support::Cp932(testing_support::kTextNoUpdateNeeded);
const Bytes kMsgPressAnyKey = testing_support::Cp932(testing_support::kTextPressAnyKey);

Bytes ReadFile(const fs::path &path)
{
    return testing_support::ReadFile(path.string());
}

void WriteFile(const fs::path &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

// The Windows name of a Linux path: Wine's drive Z: is the Linux root.
std::string WinPath(const fs::path &path)
{
    std::string p = fs::absolute(path).lexically_normal().string();
    std::replace(p.begin(), p.end(), '/', '\\');
    return "Z:" + p;
}

// A C runtime stream in text mode (the verifier's stdout) writes every "\n" as "\r\n".
Bytes TextMode(const Bytes &text)
{
    Bytes out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::string Printable(const Bytes &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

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

// The prefix named by an environment variable that ctest sets; empty (and a failure) without it.
std::string Prefix(const char *variable)
{
    const char *value = getenv(variable);
    if (value == nullptr || !fs::exists(fs::path(value) / "system.reg")) {
        ADD_FAILURE() << variable << " does not name a Wine prefix; run these tests through ctest, "
                      << "whose windows.wine_prefix test makes it";
        return "";
    }
    return value;
}

// A program of the 64-bit Windows build; empty (and a failure) when it has not been built.
fs::path WindowsProgram(const std::string &relative)
{
    fs::path path = fs::path(KX28T_WIN64_BUILD) / relative;
    if (!fs::exists(path)) {
        ADD_FAILURE() << path << " is missing: build the Windows executables with scripts/build-windows.sh";
        return {};
    }
    return path;
}

// A Scratch folder of its own for each test, removed at the end.
class Scratch {
public:
    explicit Scratch(const std::string &name) : path_(fs::path(KX28T_SCRATCH_DIR) / name)
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// One `wine PROGRAM ARGS...` process with pipes on its standard input and output.
class WineProcess {
public:
    WineProcess(const std::string &prefix, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {})
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            for (int fd : {in[0], in[1], out[0], out[1], null}) {
                close(fd);
            }
            setenv("WINEPREFIX", prefix.c_str(), 1);
            setenv("WINEDEBUG", "-all", 1);
            setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
            for (const std::string &e : env) {
                putenv(strdup(e.c_str()));
            }
            std::vector<char *> argv;
            argv.push_back((char *)"wine");
            for (const std::string &a : args) {
                argv.push_back((char *)a.c_str());
            }
            argv.push_back(nullptr);
            execvp("wine", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }

    ~WineProcess()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    void Write(const Bytes &data)
    {
        ASSERT_EQ(write(in_, data.data(), data.size()), (ssize_t)data.size());
    }
    void CloseInput()
    {
        close(in_);
        in_ = -1;
    }

    // Reads output until it holds at least bytes, the process ends, or timeout passes.
    void ReadUntil(size_t bytes, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (output_.size() < bytes && std::chrono::steady_clock::now() < end && !Exited()) {
            Pump(50);
        }
    }

    bool Exited()
    {
        if (!exited_) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return exited_;
    }

    // Waits for the end (killing the process after timeout), collects the rest of the output and
    // returns the exit status as a Linux parent sees it (the low 8 bits of the Windows status).
    int Wait(std::chrono::seconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!Exited()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "still running after " << timeout.count() << " s: killed";
                kill(pid_, SIGKILL);
            }
            Pump(50);
        }
        // Wine's own helper processes may hold the pipe open: take what is there, not EOF.
        while (Pump(200)) {
        }
        return status_;
    }

    const Bytes &output() const { return output_; }

private:
    bool Pump(int milliseconds)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0) {
            return false;
        }
        char buffer[65536];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, (size_t)n);
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = -1;
    Bytes output_;
};

struct RunResult {
    Bytes out;
    int status;  // the low 8 bits, as Linux sees them
};

RunResult RunWine(const std::string &prefix, const std::vector<std::string> &args, const Bytes &input = "",
            const std::vector<std::string> &env = {})
{
    WineProcess p(prefix, args, env);
    if (!input.empty()) {
        p.Write(input);
    }
    p.CloseInput();
    int status = p.Wait(std::chrono::seconds(300));
    return {p.output(), status};
}

// Runs a Windows command line through kx28t-winrun and returns its output and full exit status.
struct FullRun {
    Bytes out;
    long status;  // all 32 bits; -1 when the launcher could not report one
};

// env holds NAME=VALUE settings made in the Windows environment of the command.
FullRun RunWithFullStatus(const std::string &prefix, const fs::path &scratch, std::vector<std::string> args,
                          const std::vector<std::string> &env = {})
{
    fs::path winrun = WindowsProgram("tests/windows/programs/kx28t-winrun.exe");
    fs::path statusFile = scratch / "status.txt";
    fs::remove(statusFile);
    std::vector<std::string> head{winrun.string()};
    for (const std::string &e : env) {
        head.insert(head.end(), {"-e", e});
    }
    head.push_back(WinPath(statusFile));
    args.insert(args.begin(), head.begin(), head.end());
    RunResult r = RunWine(prefix, args);
    Bytes status = ReadFile(statusFile);
    return {r.out, status.empty() ? -1 : strtol(status.c_str(), nullptr, 10)};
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
        Bytes expected = TextMode(Fill(c.message, WinPath(file)));
        EXPECT_EQ(r.out, expected) << "got:\n" << Printable(r.out) << "\nexpected:\n" << Printable(expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The updater on machines without a drive it can use.

TEST(WineUpdater, NoOpticalDriveShowsTheMessageAndWaitsForOneKey)
{
    std::string prefix = Prefix("KX28T_WINE_PREFIX");
    fs::path updater = WindowsProgram("updater/kx28t-update.exe");
    ASSERT_FALSE(prefix.empty() || updater.empty());

    const Bytes expected = kMsgNoUpdateNeeded + "\n" + kMsgPressAnyKey + "\n";
    WineProcess p(prefix, {updater.string()});
    p.ReadUntil(expected.size(), std::chrono::seconds(120));
    ASSERT_EQ(p.output(), expected) << Printable(p.output());
    // The prompt is out: the updater must now be waiting for the key, not ending on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(p.Exited()) << "the updater ended without waiting for a key";
    p.Write("k");
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(p.output(), expected) << "output after the key:\n" << Printable(p.output());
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

// ---------------------------------------------------------------------------------------------
// The release executables: the form the product ships in.

struct ReleaseProgram {
    const char *path;    // below the release folder
    const char *objdump;
    const char *format;  // objdump's name for the file format
};

const ReleaseProgram kReleasePrograms[] = {
    {"win32/kx28t-update.exe", "i686-w64-mingw32-objdump", "pei-i386"},
    {"win32/pkgauth.exe", "i686-w64-mingw32-objdump", "pei-i386"},
    {"win64/kx28t-update.exe", "x86_64-w64-mingw32-objdump", "pei-x86-64"},
    {"win64/pkgauth.exe", "x86_64-w64-mingw32-objdump", "pei-x86-64"},
};

std::string Command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, n);
    }
    pclose(p);
    return out;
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

}  // namespace
