// The Ansible playbook of deploy/ansible, run by ansible-playbook itself with a local connection.
// Its bare-program path against the simulated machine: the "updater" it copies is a script that runs
// kx28t-sim on a drive state kept in a file, with the updater's arguments after "--". Its package
// path with the Debian package scripts/build-deb.sh made, installed by the apt module into a root
// of the test's own (dpkg's --root), so that nothing is installed on the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "child_process.h"
#include "harness.h"

using namespace simtest;

namespace {

struct PlaybookRun {
    int status = -1;
    std::string out;
    int ok = -1, changed = -1, failures = -1;
    std::string updateTask;  // the result of the task that runs the update: changed, ok, skipping; empty: not reached
};

// The result of a task as ansible-playbook prints it: "changed", "ok", "skipping"; empty when the
// task was not reached.
std::string TaskResult(const std::string &out, const std::string &name)
{
    std::smatch m;
    const std::regex task("TASK \\[" + name + "\\] \\**\n(\\w+)");
    return std::regex_search(out, m, task) ? std::string(m[1]) : std::string();
}

// The host's line of the play recap: "localhost : ok=5 changed=1 unreachable=0 failed=0 ...".
void ReadRecap(PlaybookRun &r)
{
    std::smatch m;
    const std::regex re("localhost +: ok=(\\d+) +changed=(\\d+) +unreachable=\\d+ +failed=(\\d+)");
    if (std::regex_search(r.out, m, re)) {
        r.ok = std::stoi(m[1]);
        r.changed = std::stoi(m[2]);
        r.failures = std::stoi(m[3]);
    }
    r.updateTask = TaskResult(r.out, "Update the drive");
}

PlaybookRun RunAnsible(const std::string &folder, const std::vector<std::string> &variables)
{
    std::filesystem::create_directories(folder + "/tmp");
    testing_support::ChildOptions options;
    options.searchPath = true;
    options.timeout = std::chrono::minutes(5);
    options.mergeErr = true;
    options.env = {"ANSIBLE_LOCAL_TEMP=" + folder + "/tmp",
                   "ANSIBLE_REMOTE_TEMP=" + folder + "/tmp", "ANSIBLE_NOCOLOR=1", "TMPDIR=" + folder + "/tmp",
                   "HOME=" + folder};
    std::vector<std::string> argv = {"ansible-playbook",
                                     "-i",
                                     "localhost,",
                                     "-c",
                                     "local",
                                     KX28T_SOURCE_DIR "/deploy/ansible/kx28t-update.yml",
                                     "-e",
                                     "kx28t_become=false",
                                     "-e",
                                     "kx28t_log_path=" + folder + "/update.log",
                                     "-e",
                                     "kx28t_log_fetch_dir=" + folder + "/logs",
                                     "-e",
                                     "ansible_python_interpreter=/usr/bin/python3"};
    for (const std::string &variable : variables) {
        argv.push_back("-e");
        argv.push_back(variable);
    }
    testing_support::ChildRun run = testing_support::RunProgram(argv, options);
    PlaybookRun r;
    r.status = run.status;
    r.out = run.out;
    ReadRecap(r);
    return r;
}

PlaybookRun RunPlaybook(const std::string &folder, const std::string &simArgs)
{
    const std::string wrapper = folder + "/kx28t-update-sim";
    WriteFileBytes(wrapper,
                   "#!/bin/sh\nexec " + testing_support::ShellQuote(KX28T_SIM_EXE) + " --virtual-clock --state " +
                       testing_support::ShellQuote(folder + "/drive.state") + " " + simArgs + " -- \"$@\"\n",
                   true);
    return RunAnsible(folder, {"kx28t_update_source=" + wrapper, "kx28t_update_path=" + folder + "/installed/kx28t-update"});
}

bool AnsibleMissing()
{
    int found = -1;
    testing_support::ShellOutput("command -v ansible-playbook", &found);
    return found != 0;
}

TEST(AnsiblePlaybook, EachOutcomeMapsToOkChangedOrFailedWithTheReason)
{
    if (AnsibleMissing()) {
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup.sh all installs ansible-core)";
    }
    struct Case {
        const char *name;
        std::string simArgs;
        const char *updateTask;
        int failures;
        const char *reason;  // in the failure message; nullptr: no failure
        bool logFetched;
    };
    const Case cases[] = {
        {"QM03: updated", "", "changed", 0, nullptr, true},
        {"QM04: nothing to do", "--target-revision QM04", "skipping", 0, nullptr, false},
        {"a disc in the tray", "--disc", "ok", 1, "exited with 20: a disc is in the drive (retry later", true},
        {"no drive", "--drive C:disk", "skipping", 0, nullptr, false},
        {"a drive held by another run", "--fail held:E", "", 1,
         "exited with 12: the drive could not be read, or another update holds it (retry later)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = ScratchFolder() + "/playbook";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        PlaybookRun r = RunPlaybook(folder, c.simArgs);
        EXPECT_EQ(r.status, c.failures == 0 ? 0 : 2) << r.out;
        EXPECT_EQ(r.updateTask, c.updateTask) << r.out;
        EXPECT_EQ(r.failures, c.failures) << r.out;
        if (c.reason != nullptr) {
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        }
        const std::string log = folder + "/logs/localhost.log";
        EXPECT_EQ(std::filesystem::exists(log), c.logFetched);
        if (c.logFetched) {
            EXPECT_NE(ReadFile(log).find(c.failures == 0 ? "exit status 0" : "exit status 20"), std::string::npos);
        }
        if (std::string(c.updateTask) == "changed") {
            // The drive now has QM04: the same play again has nothing to do.
            PlaybookRun again = RunPlaybook(folder, c.simArgs);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_EQ(again.updateTask, "skipping") << again.out;
            EXPECT_EQ(again.changed, 0) << again.out;
            EXPECT_EQ(again.failures, 0) << again.out;
        }
    }
}

// The package path: the package copied to the host and installed by the apt module (into the test's
// own root), the bare program not copied, and the installed updater asked with --check. This machine
// has no KX28T, so the host is ok with nothing to update; the log is not fetched.
TEST(AnsiblePlaybook, InstallsThePackageAndRunsTheUpdaterItInstalled)
{
    if (AnsibleMissing()) {
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup.sh all installs ansible-core)";
    }
    int status = -1;
    const std::string arch = testing_support::ShellOutput("dpkg --print-architecture", &status);
    const std::string deb = KX28T_SOURCE_DIR "/build/release/deb/kx28t-update_" KX28T_VERSION "_" +
                            arch.substr(0, arch.find('\n')) + ".deb";
    if (status != 0 || !std::filesystem::exists(deb)) {
        GTEST_SKIP() << deb << " is not there (scripts/build-deb.sh makes it; scripts/test.sh runs it first)";
    }
    const std::string hostState =
        testing_support::ShellOutput("dpkg-query -W -f='${Status}' kx28t-update 2>/dev/null", &status);

    const std::string folder = ScratchFolder() + "/package";
    std::filesystem::remove_all(folder);
    const std::string root = folder + "/root";
    for (const char *dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) {
        std::filesystem::create_directories(root + dir);
    }
    // The root's dpkg knows the packages the updater depends on as this machine has them installed
    // (their files are the machine's own, which the installed updater runs with).
    const std::string known = testing_support::ShellOutput(
        "for p in $(dpkg-deb -f '" + deb + "' Depends | tr ',' '\\n' | sed 's/[(|].*//; s/ //g'); do "
        "dpkg-query -s \"$p\" && echo; done",
        &status);
    ASSERT_EQ(status, 0) << known;
    WriteFileBytes(root + "/var/lib/dpkg/status", known, false);

    PlaybookRun r = RunAnsible(folder, {"kx28t_package=" + deb, "kx28t_package_dest=" + folder + "/cache",
                                        "kx28t_dpkg_options=force-confdef,force-confold,force-not-root,root=" + root,
                                        "kx28t_update_source=/nonexistent/kx28t-update"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(TaskResult(r.out, "Copy the package"), "changed") << r.out;
    EXPECT_EQ(TaskResult(r.out, "Install the package"), "changed") << r.out;
    EXPECT_EQ(TaskResult(r.out, "Copy the updater"), "skipping") << r.out;
    EXPECT_NE(r.out.find("-: - - no-target-drive"), std::string::npos) << r.out;
    EXPECT_EQ(r.updateTask, "skipping") << r.out;
    EXPECT_EQ(r.failures, 0) << r.out;

    EXPECT_TRUE(std::filesystem::exists(root + "/usr/sbin/kx28t-update"));
    EXPECT_NE(ReadFile(root + "/var/lib/dpkg/status").find("Package: kx28t-update\nStatus: install ok installed"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "/logs/localhost.log"));
    EXPECT_EQ(testing_support::ShellOutput("dpkg-query -W -f='${Status}' kx28t-update 2>/dev/null", &status),
              hostState)
        << "the package reached the machine's own dpkg";
}

}  // namespace
