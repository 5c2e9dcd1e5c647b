// The package extraction and verifier run on the host's real process services. Each case runs in
// a child process of its own, as the updater does once per process: the temporary folder of a run
// and its clean-up at exit belong to that process.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

    // A stand-in verifier: records its arguments, the package it was given and its folder's mode,
    // then exits with status.
    std::string Script(int status) const
    {
        return "#!/bin/sh\n"
               "printf '%s\\n' \"$#\" \"$0\" \"$1\" > '" + outDir + "/args'\n"
               "cp \"$1\" '" + outDir + "/seen.bin'\n"
               "stat -c %a \"$(dirname \"$1\")\" > '" + outDir + "/mode'\n"
               "exit " + std::to_string(status) + "\n";
    }

    // A TMPDIR whose path has exactly length characters.
    std::string TempDirOfLength(size_t length) const
    {
        std::string base = root + "/t";
        return MakeDir(base + std::string(length - base.size(), 'a'));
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
    } cases[] = {
        {"authentic", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true},
        {"folder path with blanks", [](VerifyPackage &t) { return MakeDir(t.root + "/Documents and Settings/A User/Temp"); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true},
        {"verifier refuses", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &t) { return t.Script(1); }, 0, true},
        {"verifier missing", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &) { return std::string(); }, 0, false},
        {"verifier cannot be started", [](VerifyPackage &t) { return MakeDir(t.root + "/tmp"); },
         [](VerifyPackage &) { return std::string(64, '\x7f'); }, 0, false},
        // The private folder adds "/kx28t-XXXXXX/" (14 characters) to TMPDIR: a folder of 118
        // characters is the longest whose quoted command line fits 260 characters.
        {"folder of 118 characters", [](VerifyPackage &t) { return t.TempDirOfLength(118 - 14); },
         [](VerifyPackage &t) { return t.Script(0); }, 1, true},
        {"folder of 119 characters", [](VerifyPackage &t) { return t.TempDirOfLength(119 - 14); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false},
        {"folder longer than the path buffer",
         [](VerifyPackage &t) { return MakeDir(t.root + "/" + std::string(200, 'b') + "/" + std::string(100, 'c')); },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false},
        {"folder that cannot be obtained", [](VerifyPackage &t) { return t.root + "/missing"; },
         [](VerifyPackage &t) { return t.Script(0); }, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(outDir);
        MakeDir(outDir);
        std::string tmpdir = c.tmpdir(*this);
        std::string verifier = c.verifier(*this);

        int verdict = RunInChild([&] {
            setenv("TMPDIR", tmpdir.c_str(), 1);
            PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, verifier.empty() ? nullptr : verifier.data(),
                                        (uint32_t)verifier.size());
            return (int)VerifyFirmwarePackage(package.data(), (uint32_t)package.size());
        }, testing_support::ChildEnd::Exit);
        EXPECT_EQ(verdict, c.verdict);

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

}  // namespace
