// The POSIX process services: command-line split, UTF-8 paths, the private temporary folder,
// child processes and their status, the key wait, console bytes, embedded data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "child_process.h"
#include "harness.h"
#include "platform/hooks.h"
#include "platform/posix/posix.h"
#include "platform/process.h"

using namespace simtest;
using testing_support::ChildEnd;
using testing_support::RunInChild;
using testing_support::StartInChild;

namespace {

struct SplitCase {
    const wchar_t *line;
    std::vector<std::wstring> args;
};

TEST(CommandLine, SplitsAsTheMicrosoftRuntime)
{
    const SplitCase cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"\"C:\\Temp dir\\PKGAUTH.EXE\" \"C:\\Temp dir\\FW.bin\"",
         {L"C:\\Temp dir\\PKGAUTH.EXE", L"C:\\Temp dir\\FW.bin"}},
        {L"C:\\Temp dir\\PKGAUTH.EXE C:\\Temp dir\\FW.bin",
         {L"C:\\Temp", L"dir\\PKGAUTH.EXE", L"C:\\Temp", L"dir\\FW.bin"}},
        {L"p a\\\\b", {L"p", L"a\\\\b"}},                   // backslashes without a mark are literal
        {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},            // 2n backslashes + mark: n, mark toggles
        {L"p a\\\"b", {L"p", L"a\"b"}},                      // 2n+1 backslashes + mark: literal mark
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},                  // doubled mark inside quotes
        {L"p \"\"", {L"p", L""}},                            // an empty quoted argument
        {L"\"a\\\"b c", {L"a\\", L"b", L"c"}},              // program name: no backslash processing
        {L"p \t a\t\tb ", {L"p", L"a", L"b"}},
        {L"p \"a b", {L"p", L"a b"}},                        // unterminated quote runs to the end
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "line: " << std::string(c.line, c.line + wcslen(c.line)));
        wchar_t storage[512];
        wchar_t *argv[16];
        int argc = PlatPosixSplitCommandLine(c.line, storage, 512, argv, 16);
        ASSERT_EQ(argc, (int)c.args.size());
        for (int i = 0; i < argc; i++) {
            EXPECT_EQ(std::wstring(argv[i]), c.args[(size_t)i]) << "argument " << i;
        }
        EXPECT_EQ(argv[argc], nullptr);
    }
    wchar_t small[4];
    wchar_t *argv[4];
    EXPECT_EQ(PlatPosixSplitCommandLine(L"program", small, 4, argv, 4), -1) << "storage overflow";
    wchar_t storage[64];
    EXPECT_EQ(PlatPosixSplitCommandLine(L"p a b c d", storage, 64, argv, 4), -1) << "argv overflow";
}

TEST(Utf8, ConvertsBothWaysAndRefusesWhatIsNotUnicode)
{
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"/tmp/a b", "/tmp/a b"},
        {L"/home/\u5c71\u7530/\u00e9", "/home/\xe5\xb1\xb1\xe7\x94\xb0/\xc3\xa9"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},
        {L"", ""},
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_TRUE(PlatPosixWideToUtf8(c.wide.c_str(), out, sizeof out));
        EXPECT_EQ(std::string(out), c.utf8);
        wchar_t back[64];
        uint32_t length = 99;
        ASSERT_TRUE(PlatPosixUtf8ToWide(c.utf8.c_str(), back, 64, &length));
        EXPECT_EQ(std::wstring(back), c.wide);
        EXPECT_EQ(length, c.wide.size());
    }
    const char *invalid[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"};
    for (const char *bad : invalid) {
        wchar_t back[8];
        uint32_t length;
        EXPECT_FALSE(PlatPosixUtf8ToWide(bad, back, 8, &length)) << "accepted " << bad;
    }
    char tiny[4];
    EXPECT_FALSE(PlatPosixWideToUtf8(L"abcd", tiny, sizeof tiny)) << "no room for the terminator";
    wchar_t surrogate[] = {0xD800, 0};
    char out[8];
    EXPECT_FALSE(PlatPosixWideToUtf8(surrogate, out, sizeof out));
}

std::string Narrow(const wchar_t *w)
{
    char out[4096];
    EXPECT_TRUE(PlatPosixWideToUtf8(w, out, sizeof out));
    return out;
}

std::wstring Wide(const std::string &s)
{
    wchar_t out[4096];
    uint32_t n;
    EXPECT_TRUE(PlatPosixUtf8ToWide(s.c_str(), out, 4096, &n));
    return out;
}

class WithTmpdir : public testing::Test {
protected:
    void SetUp() override
    {
        base_ = ScratchFolder() + "/base dir";
        std::filesystem::create_directories(base_);
        const char *old = std::getenv("TMPDIR");
        hadOld_ = old != nullptr;
        old_ = hadOld_ ? old : "";
        setenv("TMPDIR", base_.c_str(), 1);
    }
    void TearDown() override
    {
        if (hadOld_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    size_t Entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(base_)) {
            n++;
        }
        return n;
    }
    std::string base_;
    std::string old_;
    bool hadOld_ = false;
};

TEST_F(WithTmpdir, TemporaryFolderIsPrivateAndGoesWithItsLastFile)
{
    wchar_t path[260];
    uint32_t n = PlatGetTempPath(260, path);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, 260u);
    EXPECT_EQ(wcslen(path), n);
    EXPECT_EQ(path[n - 1], L'/');
    std::string folder = Narrow(path);
    EXPECT_EQ(folder.rfind(base_ + "/", 0), 0u) << folder;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    wchar_t again[260];
    ASSERT_EQ(PlatGetTempPath(260, again), n);
    EXPECT_EQ(std::wstring(again), std::wstring(path)) << "one folder for the whole run";

    std::wstring a = std::wstring(path) + L"FW.bin";
    std::wstring b = std::wstring(path) + L"PKGAUTH.EXE";
    for (const std::wstring &f : {a, b}) {
        PlatFile *file = PlatCreateFile(f.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(PlatWriteFile(file, "abc", 3), 3u);
        PlatCloseFile(file);
    }
    EXPECT_EQ(ReadFile(Narrow(a.c_str())), "abc");
    EXPECT_NE(PlatDeleteFile(a.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(folder)) << "removed while a file is still in it";
    EXPECT_NE(PlatDeleteFile(b.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "left behind after its last file";
    EXPECT_EQ(PlatDeleteFile(b.c_str()), 0) << "deleting a missing file succeeded";
    EXPECT_EQ(Entries(), 0u);

    // The next run of the sequence gets a fresh folder.
    wchar_t fresh[260];
    ASSERT_GT(PlatGetTempPath(260, fresh), 0u);
    EXPECT_NE(std::wstring(fresh), std::wstring(path));
    std::wstring c = std::wstring(fresh) + L"x";
    PlatCloseFile(PlatCreateFile(c.c_str()));
    EXPECT_NE(PlatDeleteFile(c.c_str()), 0);
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(WithTmpdir, AFileThatExistsIsNeitherWrittenNorTakenOverAndAVanishedFolderIsMadeAgain)
{
    wchar_t path[260];
    ASSERT_GT(PlatGetTempPath(260, path), 0u);
    std::string folder = Narrow(path);
    const std::string planted = folder + "FW.bin";
    WriteFileBytes(planted, "planted");
    std::wstring name = std::wstring(path) + L"FW.bin";
    EXPECT_EQ(PlatCreateFile(name.c_str()), nullptr) << "an existing file was opened for writing";
    EXPECT_EQ(ReadFile(planted), "planted");

    // Removed behind the run's back, the folder is not named again: a new one is made.
    std::filesystem::remove_all(folder);
    wchar_t again[260];
    ASSERT_GT(PlatGetTempPath(260, again), 0u);
    EXPECT_NE(std::wstring(again), std::wstring(path));
    EXPECT_TRUE(std::filesystem::is_directory(Narrow(again)));
    std::filesystem::remove_all(Narrow(again));
}

TEST_F(WithTmpdir, ShortBufferGetsTheSizeNeededAndNothingIsCreated)
{
    wchar_t path[8];
    uint32_t needed = PlatGetTempPath(8, path);
    // base + "/kx28t-XXXXXX/" and the terminator
    EXPECT_EQ(needed, Wide(base_).size() + 14 + 1);
    EXPECT_EQ(Entries(), 0u);
    setenv("TMPDIR", (base_ + "/missing").c_str(), 1);
    wchar_t big[260];
    EXPECT_EQ(PlatGetTempPath(260, big), 0u) << "a folder under a missing TMPDIR";
}

std::vector<std::wstring> g_debugLines;

void RecordDebugLine(const wchar_t *text) { g_debugLines.push_back(text); }

// Where the private folder is made for each kind of TMPDIR: in it only when it belongs to root or
// to the running user and nobody else may rename what is in it; otherwise under /tmp, said in one
// debugger-output line. The suite runs as root, where root's folder is the user's own: the rows of
// root's folders run as another user (nobody), and a folder of root's that others cannot write to
// is trusted, though that user cannot make anything in it.
TEST_F(WithTmpdir, TemporaryFolderIsMadeOnlyWhereNobodyElseCanReplaceIt)
{
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;         // the folder's owner and group
        bool link;           // TMPDIR names a symbolic link to the folder
        const char *reason;  // the line when /tmp is used instead; NULL when TMPDIR is used
        bool otherUser;      // run as nobody (root's folder is then not the user's own)
        bool madeThere;      // with TMPDIR used: the private folder can be made in it
    } cases[] = {
        {"private to the user", 0700, geteuid(), false, nullptr, false, true},
        {"readable by all", 0755, geteuid(), false, nullptr, false, true},
        {"world-writable and sticky", 01777, geteuid(), false, nullptr, false, true},
        {"owned by another user", 0700, 4242, false, "it is owned by uid 4242", false, true},
        {"another user's sticky folder", 01777, 4242, false, "it is owned by uid 4242", false, true},
        {"group-writable", 0770, geteuid(), false, "others can write to it and it is not sticky", false, true},
        {"world-writable", 0777, geteuid(), false, "others can write to it and it is not sticky", false, true},
        {"a symbolic link", 0700, geteuid(), true, "it is a symbolic link", false, true},
        {"root's, run by another user", 0755, 0, false, nullptr, true, false},
        {"root's sticky folder, run by another user", 01777, 0, false, nullptr, true, true},
    };
    const struct passwd *other = getpwnam("nobody");
    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && (other == nullptr || geteuid() != 0)) {
            skipped += std::string(" \"") + c.name + "\"";
            continue;
        }
        std::filesystem::remove_all(base_);
        std::string folder = base_ + "/folder";
        std::filesystem::create_directories(folder);
        if (c.otherUser) {
            // Where the other user can reach it.
            char reachable[] = "/tmp/kx28t-trust-XXXXXX";
            ASSERT_NE(mkdtemp(reachable), nullptr);
            ASSERT_EQ(chmod(reachable, 0755), 0);
            folder = std::string(reachable) + "/folder";
            std::filesystem::create_directories(folder);
        }
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        std::string tmpdir = folder;
        if (c.link) {
            tmpdir = base_ + "/link";
            std::filesystem::create_directory_symlink(folder, tmpdir);
        }
        // The child's path (empty when none was made) and debugger lines come through a pipe.
        int record[2];
        ASSERT_EQ(pipe(record), 0);
        int status = RunInChild(
            [&] {
                close(record[0]);
                if (c.otherUser && (setgid(other->pw_gid) != 0 || setuid(other->pw_uid) != 0)) {
                    return 3;
                }
                setenv("TMPDIR", tmpdir.c_str(), 1);
                PlatSetDebugHook(RecordDebugLine);
                wchar_t path[260];
                std::string text = PlatGetTempPath(260, path) != 0 ? Narrow(path) + "\n" : "\n";
                for (const std::wstring &line : g_debugLines) {
                    text += Narrow(line.c_str());
                }
                return write(record[1], text.data(), text.size()) == (ssize_t)text.size() ? 0 : 2;
            },
            ChildEnd::Immediate);
        close(record[1]);
        std::string made;
        char buffer[4096];
        for (ssize_t n; (n = read(record[0], buffer, sizeof buffer)) > 0;) {
            made.append(buffer, (size_t)n);
        }
        close(record[0]);
        ASSERT_EQ(status, 0);
        std::string path = made.substr(0, made.find('\n'));
        std::string lines = made.substr(made.find('\n') + 1);
        if (c.reason == nullptr && !c.madeThere) {
            // Trusted, so not replaced by /tmp; the user cannot write there, so no folder is made.
            EXPECT_EQ(path, "");
            EXPECT_EQ(lines.find("is not used"), std::string::npos) << lines;
        } else if (c.reason == nullptr) {
            EXPECT_EQ(path.rfind(tmpdir + "/kx28t-", 0), 0u) << path;
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_EQ(path.rfind("/tmp/kx28t-", 0), 0u) << path;
            EXPECT_EQ(lines,
                      "PlatGetTempPath: TMPDIR " + tmpdir + " is not used (" + c.reason + "); /tmp is used instead\n");
        }
        if (!path.empty() || c.madeThere) {
            EXPECT_EQ(rmdir(path.c_str()), 0) << path;
        }
        if (c.otherUser) {
            std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not run: no user nobody, or the suite does not run as root:" << skipped;
    }
}

struct ChildCase {
    const char *name;
    const char *script;
    uint32_t status;
};

TEST_F(WithTmpdir, RunProcessWaitsAndReportsTheStatus)
{
    const ChildCase cases[] = {
        {"zero", "exit 0", 0},
        {"one", "exit 1", 1},
        {"low eight bits", "exit 300", 44},
        {"killed by a signal", "kill -9 $$", 128 + 9},
    };
    for (const ChildCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = base_ + "/child " + c.name + ".sh";
        WriteFileBytes(path, std::string("#!/bin/sh\n") + c.script + "\n");  // no execute bit yet
        std::wstring app = Wide(path);
        std::wstring line = L"\"" + app + L"\"";
        uint32_t status = 12345;
        ASSERT_NE(PlatRunProcess(app.c_str(), line.data(), &status), 0);
        EXPECT_EQ(status, c.status);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the program got its execute permission";
    }
}

TEST_F(WithTmpdir, RunProcessPassesQuotedArgumentsWhole)
{
    std::string script = base_ + "/args.sh";
    std::string record = base_ + "/args.txt";
    WriteFileBytes(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record + "\"\n");
    std::wstring app = Wide(script);
    std::wstring line = L"\"" + app + L"\" \"" + Wide(base_) + L"/FW.bin\" x\\\"y";
    uint32_t status = 1;
    ASSERT_NE(PlatRunProcess(app.c_str(), line.data(), &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ReadFile(record), "2|" + base_ + "/FW.bin|x\"y|");

    std::wstring missing = Wide(base_ + "/no-such-program");
    std::wstring missingLine = L"x";
    EXPECT_EQ(PlatRunProcess(missing.c_str(), missingLine.data(), &status), 0);
}

std::string Drain(int fd)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) {
        s.append(b, (size_t)n);
    }
    return s;
}

// Started with standard descriptors closed, the run keeps them for the console: the device opened
// next gets a descriptor of its own, and nothing printed reaches it.
TEST(Console, ClosedStandardDescriptorsAreNotTakenByTheNextFileOpened)
{
    const std::vector<std::vector<int>> closedSets = {
        {STDIN_FILENO}, {STDOUT_FILENO}, {STDERR_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    const std::string device = ScratchFolder() + "/sr0";
    const std::string contents(64, '\x5a');
    for (const std::vector<int> &closed : closedSets) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        WriteFileBytes(device, contents);
        int status = RunInChild(
            [&] {
                for (int fd : closed) {
                    close(fd);
                }
                setenv("KX28T_DEBUG_OUTPUT", "1", 1);
                PlatProcessInit();
                int fd = open(device.c_str(), O_RDWR);
                PlatPrintA("banner text\n");
                PlatPrintW(L"%ls\n", L"identity");
                PlatDebugOutput(L"debugger line\n");
                fflush(stdout);
                return fd > STDERR_FILENO ? 0 : 10 + fd;
            },
            ChildEnd::Immediate);
        EXPECT_EQ(status, 0) << "the device got a standard descriptor";
        EXPECT_EQ(ReadFile(device), contents);
    }
}

TEST(Console, PipeGetsCodePage932BytesUnchangedAndWideTextInTheLocale)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    RunInChild(
        [] {
            setenv("LC_ALL", "C.UTF-8", 1);
            PlatProcessInit();
            PlatPrintA("%s\n", kPressAnyKey.c_str());
            PlatPrintW(L"Error : %ls", L"Code \u00e9");
            PlatPrintA("|%d %%\r", 42);
            return 0;
        },
        ChildEnd::Immediate, -1, p[1]);
    close(p[1]);
    EXPECT_EQ(Drain(p[0]), kPressAnyKey + "\nError : Code \xc3\xa9|42 %\r");
    close(p[0]);
}

TEST(Console, TerminalShowsCodePage932TextInItsEncoding)
{
    struct Case {
        const char *locale;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        // "press any key" in a UTF-8 terminal.
        {"C.UTF-8", kPressAnyKey,
         "\xe4\xbd\x95\xe3\x81\x8b\xe3\x82\xad\xe3\x83\xbc\xe3\x82\x92\xe6\x8a\xbc\xe3\x81\x97"
         "\xe3\x81\xa6\xe3\x81\x8f\xe3\x81\xa0\xe3\x81\x95\xe3\x81\x84\xe3\x80\x82"},
        // A terminal that cannot show Japanese: one '?' per character, never half a character
        // shown as a stray byte, and the text around it intact.
        {"C", "FW " + kPressAnyKey + " 100 %", "FW ????????????? 100 %"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        RunInChild(
            [&c] {
                setenv("LC_ALL", c.locale, 1);
                PlatProcessInit();
                PlatPrintA("%s", c.text.c_str());
                return 0;
            },
            ChildEnd::Immediate, -1, slave);
        close(slave);
        const std::string shown = Drain(master);  // ends with EIO once the terminal's other side is closed
        close(master);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(Keyboard, ReadsOneByteAtATimeAndEndOfInputDoesNotBlock)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], "ab", 2), 2);
    close(in[1]);
    RunInChild(
        [] {
            int a = PlatGetKey();
            int b = PlatGetKey();
            int end = PlatGetKey();
            PlatPrintA("%d %d %d", a, b, end);
            return 0;
        },
        ChildEnd::Immediate, in[0], out[1]);
    close(out[1]);
    EXPECT_EQ(Drain(out[0]), "97 98 -1");
    close(out[0]);
    close(in[0]);
}

TEST(Keyboard, TerminalKeyIsNotEchoed)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = StartInChild(
        [] {
            PlatPrintA("[%d]", PlatGetKey());
            return 0;
        },
        ChildEnd::Immediate, slave, slave);
    // The key is typed once the wait has switched echo off, as a user types it at the prompt.
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; i++) {
        struct termios t;
        waiting = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0;
        if (!waiting) {
            usleep(1000);
        }
    }
    ASSERT_TRUE(waiting) << "the key wait never switched echo off";
    ASSERT_EQ(write(master, "k", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(slave);
    const std::string shown = Drain(master);
    close(master);
    EXPECT_EQ(shown, "[107]") << "the key was echoed or not read";
}

// Keys typed while the program was busy (during the flash write, say) are not the answer to a prompt
// printed afterwards: the wait discards them and takes the next key.
TEST(Keyboard, KeysTypedBeforeTheWaitDoNotAnswerIt)
{
    int master, slave, go[2];
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = StartInChild(
        [&go] {
            char token;
            if (read(go[0], &token, 1) != 1) {
                return 1;
            }
            PlatPrintA("[%d]", PlatGetKey());
            return 0;
        },
        ChildEnd::Immediate, slave, slave);
    close(go[0]);
    // Typed ahead, a whole line and the start of another, before the program waits for a key.
    ASSERT_EQ(write(master, "ab\ncd", 5), 5);
    usleep(100000);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    bool waiting = false;
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 5000 && !waiting && ended == 0; i++) {
        struct termios t;
        waiting = tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0;
        ended = waitpid(pid, &status, WNOHANG);
        if (!waiting && ended == 0) {
            usleep(1000);
        }
    }
    if (ended == 0) {
        usleep(200000);  // time enough to read a key that is there
        ended = waitpid(pid, &status, WNOHANG);
    }
    if (ended != 0) {
        close(slave);
        ADD_FAILURE() << "a key typed ahead answered the wait: " << testing::PrintToString(Drain(master));
        close(master);
        return;
    }
    ASSERT_TRUE(waiting) << "the key wait never switched echo off";
    ASSERT_EQ(write(master, "k", 1), 1);
    waitpid(pid, &status, 0);
    close(slave);
    const std::string shown = Drain(master);
    close(master);
    // The terminal echoed what was typed ahead; the wait read the key typed at it.
    EXPECT_EQ(shown, "ab\r\ncd[107]");
}

// The system's facts about standard input: a terminal (the controlling one, with the process in
// its foreground process group or in a group of its own, as a job started with "&"; or one the
// process does not control), a pipe (open or at its end), a file, /dev/null, or closed.
TEST(InputFacts, TheSystemsFactsForEachKindOfStandardInput)
{
    // How the child stands to the terminal: as started, or the terminal's controlling process in
    // its foreground group, or in a group of its own.
    enum TerminalRole { Inherited, Foreground, Background };
    struct Case {
        const char *name;
        std::function<int()> open;  // the descriptor to give the child as standard input; -2: closed
        TerminalRole role;
        bool terminal;
        bool foreground;
        bool owned;  // the descriptor was opened for this case
    };
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int openPipe[2], endedPipe[2];
    ASSERT_EQ(pipe(openPipe), 0);
    ASSERT_EQ(pipe(endedPipe), 0);
    close(endedPipe[1]);
    const std::string file = ScratchFolder() + "/keys.txt";
    WriteFileBytes(file, "k");
    const Case cases[] = {
        {"controlling terminal, foreground", [&] { return slave; }, Foreground, true, true, false},
        {"controlling terminal, background job", [&] { return slave; }, Background, true, false, false},
        {"a terminal the process does not control", [&] { return slave; }, Inherited, true, false, false},
        {"pipe that stays open", [&] { return openPipe[0]; }, Inherited, false, false, false},
        {"pipe at its end", [&] { return endedPipe[0]; }, Inherited, false, false, false},
        {"file", [&] { return open(file.c_str(), O_RDONLY); }, Inherited, false, false, true},
        {"/dev/null", [] { return open("/dev/null", O_RDONLY); }, Inherited, false, false, true},
        {"closed", [] { return -2; }, Inherited, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = c.open();
        ASSERT_NE(fd, -1);
        const TerminalRole role = c.role;
        int status = RunInChild(
            [fd, role] {
                if (fd == -2) {
                    close(STDIN_FILENO);
                }
                auto facts = [] {
                    PlatInputFacts f = PlatInputFactsNow();
                    return 10 + (f.terminal ? 1 : 0) + (f.foreground ? 2 : 0) + (f.keyStandIn ? 4 : 0);
                };
                if (role == Inherited) {
                    return facts();
                }
                if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) {
                    return 1;
                }
                if (role == Foreground) {
                    return facts();
                }
                // A process group of its own, not the terminal's foreground one.
                pid_t job = fork();
                if (job == 0) {
                    setpgid(0, 0);
                    _exit(facts());
                }
                int jobStatus = 0;
                waitpid(job, &jobStatus, 0);
                return WIFEXITED(jobStatus) ? WEXITSTATUS(jobStatus) : 2;
            },
            ChildEnd::Immediate, fd >= 0 ? fd : -1);
        EXPECT_EQ(status, 10 + (c.terminal ? 1 : 0) + (c.foreground ? 2 : 0));
        if (c.owned) {
            close(fd);
        }
    }
    // A key hook stands in for a keyboard.
    PlatSetKeyHook([] { return (int)'k'; });
    EXPECT_NE(PlatInputFactsNow().keyStandIn, 0);
    PlatSetKeyHook(nullptr);
    EXPECT_EQ(PlatInputFactsNow().keyStandIn, 0);
    close(master);
    close(slave);
    close(openPipe[0]);
    close(openPipe[1]);
    close(endedPipe[0]);
}

TEST(EmbeddedData, OverrideFirstAndNothingLinkedInThisProgram)
{
    uint32_t size = 77;
    EXPECT_EQ(PlatFindEmbeddedData(101, &size), nullptr) << "this test program links no data";
    static const char kBytes[] = "package";
    PlatSetEmbeddedDataOverride(101, kBytes, 7);
    EXPECT_EQ(PlatFindEmbeddedData(101, &size), kBytes);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(PlatFindEmbeddedData(104, &size), nullptr);
}

}  // namespace
