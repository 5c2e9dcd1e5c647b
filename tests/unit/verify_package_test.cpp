// The package extraction and verifier run on the host's real process services. Each case runs in
// a child process of its own, as the updater does once per process: the temporary folder of a run
// and its clean-up at exit belong to that process.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "child_process.h"
#include "test_support.h"
#include "platform/hooks.h"
#include "unit_fixture.h"
#include "updater/updater.h"

using testing_support::ReadFile;
using testing_support::RunInChild;

namespace {

std::string MakeDir(const std::string &path)
{
    std::filesystem::create_directories(path);
    return path;
}

class VerifyPackage : public UnitFixture {
public:
    void SetUp() override
    {
        UnitFixture::SetUp();
        char pattern[] = "/tmp/kx28t-unit-verify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        outDir = MakeDir(root + "/out");
        // Two full write pieces and a partial one.
        package.resize(2 * 4096 + 808);
        for (size_t i = 0; i < package.size(); i++)
            package[i] = (uint8_t)(i * 7 + (i >> 12));
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        UnitFixture::TearDown();
    }

    // A stand-in verifier: records its arguments (the program as the file it was started from: a
    // script started from a descriptor is named /dev/fd/N), the package it was given and its
    // folder's mode, then exits with status.
    std::string Script(int status) const
    {
        return "#!/bin/sh\n"
               "printf '%s\\n' \"$#\" \"$(readlink -f \"$0\")\" \"$1\" > '" +
               outDir +
               "/args'\n"
               "cp \"$1\" '" +
               outDir +
               "/seen.bin'\n"
               "stat -c %a \"$(dirname \"$1\")\" > '" +
               outDir +
               "/mode'\n"
               "exit " +
               std::to_string(status) + "\n";
    }

    // A TMPDIR whose path has exactly length characters.
    std::string TempDirOfLength(size_t length) const
    {
        std::string base = root + "/t";
        return MakeDir(base + std::string(length - base.size(), 'a'));
    }

    // Run in the child: its debugger-output lines go to a file of the parent's.
    void WriteDebugLines() const
    {
        std::string all;
        for (const std::wstring &line : debugLines) {
            all += std::string(line.begin(), line.end()) + '\x1e';
        }
        std::ofstream(outDir + "/debug", std::ios::binary) << all;
    }

    // The debugger-output lines of the last run in a child (each narrowed character by character).
    std::vector<std::string> DebugLines() const
    {
        std::vector<std::string> lines;
        std::istringstream all(ReadFile(outDir + "/debug"));
        std::string line;
        while (std::getline(all, line, '\x1e')) {
            lines.push_back(line);
        }
        return lines;
    }

    std::string root, outDir;
    std::vector<uint8_t> package;
};

TEST_F(VerifyPackage, VerdictFilesAndCommandLine)
{
    struct Case {
        const char *name;
        std::function<std::string(VerifyPackage &)> tmpdir;   // the TMPDIR of the run
        std::function<std::string(VerifyPackage &)> verifier; // embedded verifier bytes; none when empty
        int verdict;
        bool verifierRan;
        const char *reason;  // in the one debugger-output line of the run; none when NULL
    } cases[] = {
        {"authentic", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true, nullptr},
        {"folder path with blanks",
         [](VerifyPackage &t) { return MakeDir(t.root + "/Documents and Settings/A User/Temp"); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true, nullptr},
        {"verifier refuses", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &t) { return t.Script(1); }, 0, true, nullptr},
        {"verifier missing", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &) { return std::string(); }, 0, false, "the embedded verifier cannot be loaded"},
        {"verifier cannot be started", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &) { return std::string(64, '\x7f'); }, 0, false, "could not be started: Exec format error"},
        {"verifier ended at the time limit", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &) { return std::string("#!/bin/sh\nexec sleep 10\n"); }, 0, false,
         "did not end within 300 ms and was ended"},
        // The private folder adds "/kx28t-XXXXXX/" (14 characters) to TMPDIR: a folder of 118
        // characters is the longest whose quoted command line fits 260 characters.
        {"folder of 118 characters", [](VerifyPackage &t) { return t.TempDirOfLength(118 - 14); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true, nullptr},
        {"folder of 119 characters", [](VerifyPackage &t) { return t.TempDirOfLength(119 - 14); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false, "the temporary folder's path is too long"},
        {"folder longer than the path buffer",
         [](VerifyPackage &t) { return MakeDir(t.root + "/" + std::string(200, 'b') + "/" + std::string(100, 'c')); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false, "the temporary folder's path is too long"},
        {"folder that cannot be obtained", [](VerifyPackage &t) { return t.root + "/missing"; },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false, "cannot be used: No such file or directory"},
        {"folder name not valid UTF-8", [](VerifyPackage &t) { return MakeDir(t.root + "/bad\xff\xfename"); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false, "is not valid UTF-8"},
        {"folder path with a quotation mark", [](VerifyPackage &t) { return MakeDir(t.root + "/a\"b"); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false, "holds a quotation mark"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outDir);
        MakeDir(outDir);
        std::string tmpdir = c.tmpdir(*this);
        std::string verifier = c.verifier(*this);

        int verdict = RunInChild([&] {
            setenv("TMPDIR", tmpdir.c_str(), 1);
            PlatSetChildWaitLimit(300);
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.empty() ? nullptr : verifier.data(),
                                        (uint32_t)verifier.size());
            int result = (int)VerifyFirmwarePackage(package.data(), (uint32_t)package.size());
            WriteDebugLines();
            return result;
        }, testing_support::ChildEnd::Exit);
        EXPECT_EQ(verdict, c.verdict);
        const std::vector<std::string> debug = DebugLines();
        if (c.reason == nullptr) {
            EXPECT_TRUE(debug.empty()) << debug.front();
        } else {
            ASSERT_EQ(debug.size(), 1u) << (debug.empty() ? std::string() : debug.front());
            EXPECT_NE(debug[0].find(c.reason), std::string::npos) << debug[0];
            EXPECT_EQ(debug[0].back(), '\n');
        }

        std::string args = ReadFile(outDir + "/args");
        EXPECT_EQ(!args.empty(), c.verifierRan);
        if (c.verifierRan) {
            // One argument, the package, beside the verifier in a private folder under TMPDIR.
            std::string count, program, argument;
            std::istringstream lines(args);
            std::getline(lines, count);
            std::getline(lines, program);
            std::getline(lines, argument);
            EXPECT_EQ(count, "1");
            std::string folder = program.substr(0, program.rfind('/') + 1);
            EXPECT_EQ(folder.rfind(tmpdir + "/", 0), 0u) << program;
            EXPECT_EQ(program, folder + "PKGAUTH.EXE");
            EXPECT_EQ(argument, folder + "FW.bin");
            EXPECT_EQ(ReadFile(outDir + "/seen.bin"), std::string(package.begin(), package.end()));
            EXPECT_EQ(ReadFile(outDir + "/mode"), "700\n");
        }
        // Nothing is left behind: neither file, nor the private folder.
        if (std::filesystem::exists(tmpdir)) {
            EXPECT_TRUE(std::filesystem::is_empty(tmpdir)) << tmpdir;
        }
    }
}

// What the folder hook of a swap does, in the child that runs the verdict.
std::string g_standIn;  // the planted verifier's bytes; no file planted when empty
std::string g_movedTo;  // where the private folder is renamed to

void SwapFolder(const wchar_t *folder)
{
    std::string path(folder, folder + wcslen(folder));  // ASCII paths only in this test
    path.pop_back();
    if (rename(path.c_str(), g_movedTo.c_str()) != 0 || mkdir(path.c_str(), 0700) != 0)
        abort();
    if (!g_standIn.empty())
        std::ofstream(path + "/PKGAUTH.EXE", std::ios::binary) << g_standIn;
    chmod((path + "/PKGAUTH.EXE").c_str(), 0700);
}

// The private folder is renamed away the moment it has been made and another put under its name,
// with or without a verifier of its own: nothing is written into the folder put there, its verifier
// never runs, and the verdict is negative (the verifier that runs, the one written by the run, is
// handed a package path that now names the other folder).
TEST_F(VerifyPackage, AFolderSwappedUnderItsNameIsNeverUsed)
{
    const std::string tmpdir = MakeDir(root + "/tmp");
    // The verifier of the run: authentic when the package it is given is the package written.
    const std::string expected = root + "/expected.bin";
    std::ofstream(expected, std::ios::binary).write((const char *)package.data(), (std::streamsize)package.size());
    const std::string verifier = "#!/bin/sh\ntouch '" + outDir + "/verifier-ran'\ncmp -s \"$1\" '" + expected + "'\n";
    const std::string standIn = "#!/bin/sh\ntouch '" + outDir + "/stand-in-ran'\nexit 0\n";

    for (const std::string &planted : {std::string(), standIn}) {
        SCOPED_TRACE(planted.empty() ? "empty folder planted" : "folder with a verifier planted");
        std::filesystem::remove_all(outDir);
        MakeDir(outDir);
        std::filesystem::remove_all(root + "/moved");
        int verdict = RunInChild(
            [&] {
                setenv("TMPDIR", tmpdir.c_str(), 1);
                g_standIn = planted;
                g_movedTo = root + "/moved";
                PlatSetTempFolderHook(SwapFolder);
                PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.data(), (uint32_t)verifier.size());
                return (int)VerifyFirmwarePackage(package.data(), (uint32_t)package.size());
            },
            testing_support::ChildEnd::Exit);
        EXPECT_EQ(verdict, 0);
        EXPECT_FALSE(std::filesystem::exists(outDir + "/stand-in-ran"));
        EXPECT_TRUE(std::filesystem::exists(outDir + "/verifier-ran")) << "the run's own verifier did not run";

        // The folder put there holds what was planted, and nothing else.
        std::vector<std::string> names;
        for (const auto &folder : std::filesystem::directory_iterator(tmpdir))
            for (const auto &e : std::filesystem::directory_iterator(folder.path()))
                names.push_back(e.path().filename().string() + "=" + ReadFile(e.path().string()));
        EXPECT_EQ(names,
                  planted.empty() ? std::vector<std::string>{} : std::vector<std::string>{"PKGAUTH.EXE=" + standIn});
        // The run's own files went with it from the folder it made.
        EXPECT_TRUE(std::filesystem::is_empty(root + "/moved"));
        std::filesystem::remove_all(tmpdir);
        MakeDir(tmpdir);
    }
}

}  // namespace
