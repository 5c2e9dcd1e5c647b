// What a killed run leaves in the temporary folder: the next run of the same user removes the
// killed run's private folder, and leaves a live run's, another user's and anything that only
// looks like one as they are.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "harness.h"
#include "platform/posix/posix.h"

using namespace simtest;

namespace {

namespace fs = std::filesystem;

// The run folders (by name) in tmpdir.
std::set<std::string> RunFolders(const std::string &tmpdir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(tmpdir)) {
        std::string name = entry.path().filename().string();
        if (PlatPosixIsRunFolderName(name.c_str())) {
            names.insert(name);
        }
    }
    return names;
}

// Options for a run whose verifier takes a minute and writes its process id to marker first.
Options SlowRun(const std::string &tmpdir, const std::string &marker)
{
    std::string standIn = marker + ".sh";
    WriteFileBytes(standIn, "#!/bin/sh\necho $$ > '" + marker + "'\nexec sleep 60\n", true);
    Options o;
    o.args = {"--verifier", standIn};
    o.tmpdir = tmpdir;
    o.keys = "";
    return o;
}

// Waits for the slow verifier of a run; its process id, or 0.
pid_t WaitForVerifier(const std::string &marker)
{
    std::string line = testing_support::WaitForLine(marker, std::chrono::seconds(30));
    return line.empty() ? 0 : (pid_t)std::stol(line);
}

void MakeFolder(const std::string &path, mode_t mode, uid_t owner)
{
    fs::create_directories(path);
    WriteFileBytes(path + "/FW.bin", "kept");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (owner != geteuid()) {
        ASSERT_EQ(chown((path + "/FW.bin").c_str(), owner, owner), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
}

TEST(DeadRuns, TheNextRunRemovesAKilledRunsFolderAndNothingElse)
{
    const std::string folder = ScratchFolder();
    const std::string tmpdir = folder + "/tmp";
    fs::create_directories(tmpdir);

    // What must stay: entries that are not this user's private folders of a run.
    const std::string outside = folder + "/outside";
    std::vector<std::string> kept = {tmpdir + "/kx28t-Open01", tmpdir + "/kx28t-short", tmpdir + "/kx28t-Linked"};
    MakeFolder(outside, 0700, geteuid());
    MakeFolder(tmpdir + "/kx28t-Open01", 0755, geteuid());
    MakeFolder(tmpdir + "/kx28t-short", 0700, geteuid());
    fs::create_directory_symlink(outside, tmpdir + "/kx28t-Linked");
    if (geteuid() == 0) {
        MakeFolder(tmpdir + "/kx28t-Other1", 0700, 65534);
        kept.push_back(tmpdir + "/kx28t-Other1");
    }

    // A run killed outright while its verifier runs: its folder, with the package and the
    // verifier in it, is left behind.
    pid_t killedVerifier = 0;
    Options killed = SlowRun(tmpdir, folder + "/killed-verifier");
    killed.whileRunning = [&](pid_t pid, const std::string &) {
        killedVerifier = WaitForVerifier(folder + "/killed-verifier");
        kill(pid, SIGKILL);
    };
    SimRun killedRun = RunSim(killed);
    if (killedVerifier > 0) {
        kill(killedVerifier, SIGKILL);
    }
    ASSERT_GT(killedVerifier, 0) << "the killed run's verifier never ran";
    ASSERT_EQ(killedRun.exitStatus, -1);
    std::set<std::string> left = RunFolders(tmpdir);
    left.erase("kx28t-Open01");
    left.erase("kx28t-Other1");
    left.erase("kx28t-Linked");
    ASSERT_EQ(left.size(), 1u) << "the killed run's folder";
    const std::string killedFolder = tmpdir + "/" + *left.begin();
    ASSERT_TRUE(fs::exists(killedFolder + "/FW.bin"));

    // A live run, its verifier running, and beside it the next run, a complete update.
    Options live = SlowRun(tmpdir, folder + "/live-verifier");
    std::string liveFolder;
    bool liveFolderStayed = false;
    SimRun next;
    live.whileRunning = [&](pid_t pid, const std::string &) {
        pid_t verifier = WaitForVerifier(folder + "/live-verifier");
        for (const std::string &name : RunFolders(tmpdir)) {
            std::string path = tmpdir + "/" + name;
            if (path != killedFolder && fs::exists(path + "/PKGAUTH.EXE")) {
                liveFolder = path;
            }
        }
        Options o;
        o.tmpdir = tmpdir;
        next = RunSim(o);
        liveFolderStayed = !liveFolder.empty() && fs::exists(liveFolder + "/FW.bin") &&
                           fs::exists(liveFolder + "/PKGAUTH.EXE");
        kill(pid, verifier > 0 ? SIGTERM : SIGKILL);
    };
    SimRun liveRun = RunSim(live);

    EXPECT_EQ(next.exitStatus, 0) << testing_support::Printable(next.out);
    EXPECT_FALSE(fs::exists(killedFolder)) << "the killed run's folder is still there";
    ASSERT_FALSE(liveFolder.empty()) << "the live run's folder was not seen";
    EXPECT_TRUE(liveFolderStayed) << "the next run removed the live run's files";
    EXPECT_EQ(liveRun.exitStatus, 3) << "the live run did not end as interrupted";
    EXPECT_FALSE(fs::exists(liveFolder)) << "the live run did not remove its own folder";
    for (const std::string &path : kept) {
        EXPECT_EQ(ReadFile(path + "/FW.bin"), "kept") << path;
    }
    EXPECT_TRUE(fs::is_symlink(tmpdir + "/kx28t-Linked"));
    EXPECT_EQ(ReadFile(outside + "/FW.bin"), "kept");
}

}  // namespace
