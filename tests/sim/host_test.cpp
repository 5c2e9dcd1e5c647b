// What the host's file system may hold against a run: any umask, a log path that is not a plain
// file, and a temporary folder where nothing may be executed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "child_process.h"
#include "harness.h"

using namespace simtest;

namespace {

size_t Pieces(const SimRun &run)
{
    size_t n = 0;
    for (const Request &r : run.requests) {
        n += r.Kind() == "3b06";
    }
    return n;
}

// The private folder and its files get their modes whatever the umask: the update completes and
// nothing is left in TMPDIR.
TEST(Umask, TheUpdateCompletesAndLeavesNothingUnderEachUmask)
{
    for (const char *mask : {"0022", "0077", "0177", "0277", "0777"}) {
        SCOPED_TRACE(std::string("umask ") + mask);
        Options o;
        o.through = {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$@\"", "sh"};
        SimRun run = RunSim(o);
        EXPECT_EQ(run.exitStatus, 0) << testing_support::Printable(run.out);
        EXPECT_EQ(Pieces(run), 128u);
        EXPECT_TRUE(run.tempLeftovers.empty()) << testing::PrintToString(run.tempLeftovers);
    }
}

// /log takes a regular file, new or existing; anything else is reported once and the update goes
// on: a FIFO does not hold the run, and a symbolic link is not followed, whether it names a file or
// nothing.
TEST(LogFile, OnlyARegularFileIsWrittenAndTheRunGoesOn)
{
    const std::string report = testing_support::Cp932("ログファイルに書き込めません:");
    Options plainOptions;
    const SimRun plain = RunSim(plainOptions);
    ASSERT_EQ(plain.exitStatus, 0);

    const std::string kept = "a line already there\n";
    struct Case {
        const char *name;
        std::function<void(const std::string &path, const std::string &other)> make;
        bool written;  // the run's record is appended at path
    };
    const Case cases[] = {
        {"FIFO", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         false},
        {"symbolic link to an existing file",
         [&](const std::string &path, const std::string &other) {
             WriteFileBytes(other, kept);
             std::filesystem::create_symlink(other, path);
         },
         false},
        {"dangling symbolic link",
         [](const std::string &path, const std::string &other) { std::filesystem::create_symlink(other, path); },
         false},
        {"directory", [](const std::string &path, const std::string &) { std::filesystem::create_directory(path); },
         false},
        {"existing regular file", [&](const std::string &path, const std::string &) { WriteFileBytes(path, kept); },
         true},
        {"new file", [](const std::string &, const std::string &) {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = ScratchFolder();
        const std::string path = folder + "/update.log";
        const std::string other = folder + "/other.log";
        c.make(path, other);
        const bool existed = std::filesystem::is_regular_file(path);
        const bool otherExisted = std::filesystem::exists(other);
        const std::string otherBefore = otherExisted ? ReadFile(other) : "";

        Options o;
        o.args = {"--", "/log", path};
        // Bounded: a run held in the log's open is killed and fails the status check.
        o.through = {"/usr/bin/timeout", "-s", "KILL", "30"};
        SimRun run = RunSim(o);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(Pieces(run), 128u);
        if (c.written) {
            EXPECT_EQ(run.out, plain.out) << testing_support::Printable(run.out);
            const std::string log = ReadFile(path);
            EXPECT_EQ(log.rfind(existed ? kept : "", 0), 0u) << "earlier lines not kept";
            std::string untimed;
            const std::vector<std::string> lines =
                testing_support::UntimedLogLines(log.substr(existed ? kept.size() : 0), &untimed);
            EXPECT_EQ(untimed, "");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "exit status 0");
        } else {
            EXPECT_EQ(run.out, report + " " + path + "\n" + plain.out) << testing_support::Printable(run.out);
        }
        // What the path names is not written through.
        EXPECT_EQ(std::filesystem::exists(other), otherExisted) << "the link's target was created";
        if (otherExisted) {
            EXPECT_EQ(ReadFile(other), otherBefore) << "the link's target was written";
        }
    }
}

// A temporary folder mounted noexec: the verifier (the real one the updater carries) still runs,
// and nothing is left there. The mount is made in a mount namespace of the run's own, so it goes
// with the run.
TEST(NoexecTemporaryFolder, TheRealVerifierRunsAndNothingIsLeft)
{
    const std::string probeFolder = ScratchFolder();
    testing_support::ChildOptions probeOptions;
    probeOptions.mergeErr = true;
    const testing_support::ChildRun probe = testing_support::RunProgram(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o noexec kx28t-probe \"$0\"", probeFolder},
        probeOptions);
    if (probe.status != 0) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (unshare -m, mount): " << probe.out;
    }

    // The folder must really refuse programs: a copy of true started there fails before the run.
    const std::string script =
        "mount -t tmpfs -o noexec,mode=0700 kx28t-noexec \"$TMPDIR\" || exit 90\n"
        "cp /bin/true \"$TMPDIR/probe\" && \"$TMPDIR/probe\" 2>/dev/null && exit 91\n"
        "rm -f \"$TMPDIR/probe\"\n"
        "\"$@\"\n"
        "status=$?\n"
        "ls -A \"$TMPDIR\"\n"
        "exit $status\n";
    Options o;
    o.through = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh"};
    SimRun run = RunSim(o);
    Options plainOptions;
    const SimRun plain = RunSim(plainOptions);
    EXPECT_EQ(run.exitStatus, 0) << testing_support::Printable(run.out) << run.err;
    EXPECT_EQ(Pieces(run), 128u);
    // What ls found in the mounted folder would follow the run's output.
    EXPECT_EQ(run.out, plain.out) << testing_support::Printable(run.out);
}

}  // namespace
