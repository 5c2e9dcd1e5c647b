// The Ansible playbook of deploy/ansible, run by ansible-playbook itself with a local connection.
// Its bare-program path against the simulated machine: each inventory host's "updater" is a script
// that runs kx28t-sim with that host's own drive options on a drive state kept in a file of its own,
// with the updater's arguments after "--". Its package path with the Debian package
// scripts/build-deb.sh made, installed by the apt module into a root of the test's own (dpkg's
// --root), so that nothing is installed on the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "harness.h"
#include "test_support.h"

using namespace simtest;

namespace {

struct Recap {
    int ok = -1, changed = -1, failed = -1;
};

struct PlaybookRun {
    int status = -1;
    std::string out;
    std::map<std::string, Recap> recap;       // host: its line of the play recap
    std::map<std::string, std::string> fail;  // host: the message it failed with
    double seconds = 0;
};

// The result of a task for one host as ansible-playbook prints it: "changed", "ok", "skipping",
// "fatal"; empty when the task did not run for the host (in any batch).
std::string TaskResult(const std::string &out, const std::string &task, const std::string &host)
{
    const std::string head = "TASK [" + task + "] ";
    const std::string mark = ": [" + host + "]";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const size_t end = out.find("\n\n", at);
        std::istringstream block(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        std::string line;
        while (std::getline(block, line)) {
            const size_t m = line.find(mark);
            if (m != std::string::npos) {
                return line.substr(0, m);
            }
        }
    }
    return "";
}

// The play recap ("HOST : ok=5 changed=1 unreachable=0 failed=0 ...") and the messages of the
// hosts that failed ("fatal: [HOST]: FAILED! => {..., "msg": "..."}").
void ReadOutput(PlaybookRun &r)
{
    const std::regex recap("^(\\S+) +: ok=(\\d+) +changed=(\\d+) +unreachable=\\d+ +failed=(\\d+)");
    const std::regex fatal("^fatal: \\[([^\\]]+)\\]: FAILED! => .*\"msg\": \"([^\"]*)\"");
    std::istringstream lines(r.out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, recap)) {
            r.recap[m[1]] = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        } else if (std::regex_search(line, m, fatal)) {
            r.fail[m[1]] = m[2];
        }
    }
}

// Runs the playbook in the working folder cwd (ANSIBLE_PIPELINING: one process less per task and
// host; the modules run as they would without it).
PlaybookRun RunAnsible(const std::string &folder, const std::string &cwd, const std::vector<std::string> &arguments)
{
    std::filesystem::create_directories(folder + "/tmp");
    std::filesystem::create_directories(cwd);
    testing_support::ChildOptions options;
    options.timeout = std::chrono::minutes(10);
    options.mergeErr = true;
    options.env = {"ANSIBLE_LOCAL_TEMP=" + folder + "/tmp", "ANSIBLE_REMOTE_TEMP=" + folder + "/tmp",
                   "ANSIBLE_NOCOLOR=1", "ANSIBLE_PIPELINING=1", "TMPDIR=" + folder + "/tmp", "HOME=" + folder};
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
                                     "ansible-playbook", KX28T_SOURCE_DIR "/deploy/ansible/kx28t-update.yml",
                                     "-e", "kx28t_become=false"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto start = std::chrono::steady_clock::now();
    testing_support::ChildRun run = testing_support::RunProgram(argv, options);
    PlaybookRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = run.status;
    r.out = run.out;
    ReadOutput(r);
    return r;
}

bool AnsibleMissing()
{
    int found = -1;
    testing_support::ShellOutput("command -v ansible-playbook", &found);
    return found != 0;
}

std::string JsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A host of a fleet on this machine: its folder holds the sim script (its "updater", with the
// host's drive options), the drive state, the folder the updater is copied to (not there before the
// play) and the log's folder (there, with mode 2775, which the play must keep).
struct SimHost {
    std::string name;
    std::string simArgs;
};

std::string HostFolder(const std::string &folder, const std::string &host)
{
    return folder + "/hosts/" + host;
}

std::string Updater(const std::string &folder, const std::string &host)
{
    return HostFolder(folder, host) + "/kx28t-update-sim";
}

std::string InstalledUpdater(const std::string &folder, const std::string &host)
{
    return HostFolder(folder, host) + "/sbin/kx28t-update";
}

std::string DriveState(const std::string &folder, const std::string &host)
{
    return HostFolder(folder, host) + "/drive.state";
}

std::string LogFolder(const std::string &folder, const std::string &host)
{
    return HostFolder(folder, host) + "/log";
}

unsigned FolderMode(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Writes each host's folder and the inventory (YAML; every host connects locally and gets its own
// paths as host variables); returns the inventory's path. installed: the updater is already at its
// place, as the copy would put it (the copy then has nothing to do).
std::string MakeFleet(const std::string &folder, const std::vector<SimHost> &hosts, bool installed = false)
{
    std::string inventory = "{\"all\": {\"vars\": {\"ansible_connection\": \"local\", "
                            "\"ansible_python_interpreter\": \"/usr/bin/python3\"}, \"hosts\": {";
    for (const SimHost &h : hosts) {
        std::filesystem::create_directories(LogFolder(folder, h.name));
        chmod(LogFolder(folder, h.name).c_str(), 02775);
        const std::string script = "#!/bin/sh\nexec " + testing_support::ShellQuote(KX28T_SIM_EXE) +
                                   " --virtual-clock --state " +
                                   testing_support::ShellQuote(DriveState(folder, h.name)) + " " + h.simArgs +
                                   " -- \"$@\"\n";
        WriteFileBytes(Updater(folder, h.name), script, true);
        if (installed) {
            std::filesystem::create_directories(HostFolder(folder, h.name) + "/sbin");
            WriteFileBytes(InstalledUpdater(folder, h.name), script, true);
            chmod(InstalledUpdater(folder, h.name).c_str(), 0755);
        }
        inventory += (&h == &hosts.front() ? "" : ", ") + JsonString(h.name) + ": {" +
                     "\"kx28t_update_source\": " + JsonString(Updater(folder, h.name)) +
                     ", \"kx28t_update_path\": " + JsonString(InstalledUpdater(folder, h.name)) +
                     ", \"kx28t_log_path\": " + JsonString(LogFolder(folder, h.name) + "/update.log") + "}";
    }
    inventory += "}}}\n";
    WriteFileBytes(folder + "/inventory.yml", inventory, false);
    return folder + "/inventory.yml";
}

// What the drive answers to --check now (its state file as the play left it).
std::string CheckLine(const std::string &folder, const std::string &host)
{
    int status = -1;
    return testing_support::ShellOutput(testing_support::ShellQuote(Updater(folder, host)) + " --check", &status);
}

std::string FleetReport(const PlaybookRun &r)
{
    return "ansible-playbook exited with " + std::to_string(r.status) + " after " + std::to_string(r.seconds) +
           " s\n" + r.out;
}

#define SKIP_WITHOUT_ANSIBLE()                                                                            \
    if (AnsibleMissing()) {                                                                               \
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup.sh all installs ansible-core)"; \
    }

// One play over a fleet of 22 hosts in two batches of 11, with every outcome among them, run from a
// working folder of its own: each host's line of the play recap and its reason, the drive as the
// play left it, the logs of the hosts that ran the update collected into the working folder, and
// the folders the play made (0755) beside those it found (2775, kept).
TEST(AnsiblePlaybook, UpdatesAFleetEachHostWithItsOwnOutcome)
{
    SKIP_WITHOUT_ANSIBLE();
    struct Row {
        SimHost host;
        Recap recap;
        const char *reason;  // the message the host fails with; nullptr: it does not fail
        int logStatus;       // the exit status its collected log ends with; -1: no log collected
        const char *after;   // what --check answers afterwards; nullptr: not looked at
    };
    const Recap updated{8, 4, 0}, nothingToDo{6, 2, 0}, cannotTell{6, 2, 1}, refused{8, 3, 1};
    const char *const qm04 = "QM04 QM04 up-to-date";
    const char *const cannotTellReason =
        "kx28t-update --check exited with 12: the drive could not be read, or another update holds it (retry later)";
    std::vector<Row> rows = {
        {{"qm03", ""}, updated, nullptr, 0, qm04},
        {{"disc", "--disc"}, refused, "kx28t-update exited with 20: a disc is in the drive (retry later, once it is removed)",
         20, "QM03 QM03 update-applies"},
        {{"qm01", "--target-revision QM01"}, updated, nullptr, 0, qm04},
        {{"qm04", "--target-revision QM04"}, nothingToDo, nullptr, -1, qm04},
        {{"held", "--fail held:E"}, cannotTell, cannotTellReason, -1, nullptr},
        {{"slow-restart", "--restart-not-ready 60"}, updated, nullptr, 0, qm04},
        {{"not-replaced", "--target-revision QM05"}, nothingToDo, nullptr, -1, "QM05 QM05 not-replaced"},
        {{"no-drive", "--drive C:disk"}, nothingToDo, nullptr, -1, "no-target-drive"},
        {{"qm02", "--target-revision QM02"}, updated, nullptr, 0, qm04},
        {{"unreadable", "--fail open:E=5"}, cannotTell, cannotTellReason, -1, nullptr},
        // Its last run was killed during the flash write (below): --check follows the write to its
        // end and finds QM04, so there is nothing left to do.
        {{"killed", ""}, nothingToDo, nullptr, -1, qm04},
    };
    while (rows.size() < 22) {
        rows.push_back({{"qm03-" + std::to_string(rows.size()), ""}, updated, nullptr, 0, qm04});
    }
    // The first batch holds two failures of 11, the second one: neither stops the play.
    std::swap(rows[9], rows[20]);

    const std::string folder = ScratchFolder() + "/fleet";
    std::vector<SimHost> hosts;
    for (const Row &row : rows) {
        hosts.push_back(row.host);
    }
    const std::string inventory = MakeFleet(folder, hosts);
    // The killed run: a clean update's trace gives the number of its commit request; killed two
    // requests later, the drive is left writing its flash.
    int status = -1;
    const std::string sim = testing_support::ShellQuote(KX28T_SIM_EXE) + " --virtual-clock --state ";
    testing_support::ShellOutput(sim + testing_support::ShellQuote(folder + "/clean.state") + " --trace " +
                                     testing_support::ShellQuote(folder + "/clean.trace") + " -- --quiet",
                                 &status);
    ASSERT_EQ(status, 0);
    std::smatch commit;
    const std::string trace = ReadFile(folder + "/clean.trace");
    ASSERT_TRUE(std::regex_search(trace, commit, std::regex("req (\\d+) E: 3b 07 "))) << trace;
    testing_support::ShellOutput(sim + testing_support::ShellQuote(DriveState(folder, "killed")) + " --trace " +
                                     testing_support::ShellQuote(folder + "/killed.trace") + " --fail signal:KILL@" +
                                     std::to_string(std::stoi(commit[1]) + 2) + " -- --quiet",
                                 &status);
    ASSERT_EQ(status, 137);
    ASSERT_NE(ReadFile(folder + "/killed.trace").find("signal KILL"), std::string::npos);
    const std::string cwd = folder + "/administrator";
    PlaybookRun r = RunAnsible(folder, cwd, {"-i", inventory, "-f", "10", "-e", "kx28t_serial=11"});
    std::cout << "the play over " << rows.size() << " hosts took " << r.seconds << " s\n";
    const std::string report = FleetReport(r);

    EXPECT_EQ(r.status, 2) << report;
    EXPECT_EQ(r.recap.size(), rows.size()) << report;
    for (const Row &row : rows) {
        const std::string &name = row.host.name;
        SCOPED_TRACE(name);
        const Recap &got = r.recap[name];
        EXPECT_EQ(got.ok, row.recap.ok) << report;
        EXPECT_EQ(got.changed, row.recap.changed) << report;
        EXPECT_EQ(got.failed, row.recap.failed) << report;
        EXPECT_EQ(r.fail[name], row.reason == nullptr ? "" : row.reason) << report;
        const std::string log = cwd + "/kx28t-logs/" + name + ".log";
        EXPECT_EQ(std::filesystem::exists(log), row.logStatus >= 0);
        if (row.logStatus >= 0) {
            EXPECT_NE(ReadFile(log).find("exit status " + std::to_string(row.logStatus)), std::string::npos)
                << ReadFile(log);
        }
        if (row.after != nullptr) {
            EXPECT_NE(CheckLine(folder, name).find(row.after), std::string::npos) << CheckLine(folder, name);
        }
        EXPECT_EQ(FolderMode(LogFolder(folder, name)), 02775u);
        EXPECT_EQ(FolderMode(HostFolder(folder, name) + "/sbin"), 0755u);
    }
    EXPECT_FALSE(std::filesystem::exists(KX28T_SOURCE_DIR "/deploy/ansible/kx28t-logs"));
}

// With --check the updater already on each host answers, the hosts where the update applies are
// changed, one that cannot tell fails with its reason, and nothing is written: not the drive, not a
// log, not the updater of a host that does not have it yet (nothing is predicted there). The same
// play without --check then updates the drive, and once more has nothing to do.
TEST(AnsiblePlaybook, CheckModePredictsWithoutWriting)
{
    SKIP_WITHOUT_ANSIBLE();
    const std::string folder = ScratchFolder() + "/check-mode";
    const std::string inventory = MakeFleet(
        folder, {{"qm03", ""}, {"qm04", "--target-revision QM04"}, {"held", "--fail held:E"}, {"new", ""}}, true);
    std::filesystem::remove(InstalledUpdater(folder, "new"));
    std::map<std::string, std::string> states;
    for (const char *host : {"qm03", "qm04", "held"}) {
        CheckLine(folder, host);  // saves the drive's state as it is
        states[host] = ReadFile(DriveState(folder, host));
        ASSERT_FALSE(states[host].empty()) << host;
    }

    PlaybookRun r = RunAnsible(folder, folder, {"-i", inventory, "--check", "-e", "kx28t_max_fail_percentage=50"});
    const std::string report = FleetReport(r);
    EXPECT_EQ(r.status, 2) << report;
    const std::map<std::string, Recap> expected = {
        {"qm03", {6, 1, 0}}, {"qm04", {6, 0, 0}}, {"held", {6, 0, 1}}, {"new", {5, 1, 0}}};
    for (const auto &[host, recap] : expected) {
        SCOPED_TRACE(host);
        EXPECT_EQ(r.recap[host].ok, recap.ok) << report;
        EXPECT_EQ(r.recap[host].changed, recap.changed) << report;
        EXPECT_EQ(r.recap[host].failed, recap.failed) << report;
        EXPECT_EQ(TaskResult(r.out, "Update the drive", host), "skipping") << report;
        EXPECT_FALSE(std::filesystem::exists(LogFolder(folder, host) + "/update.log"));
    }
    EXPECT_EQ(TaskResult(r.out, "Report the drive as it is", "qm03"), "changed") << report;
    EXPECT_EQ(TaskResult(r.out, "Ask whether the update applies", "new"), "skipping") << report;
    EXPECT_NE(r.out.find(InstalledUpdater(folder, "new") + " is not on the host yet"), std::string::npos) << report;
    EXPECT_NE(r.fail["held"].find("exited with 12"), std::string::npos) << report;
    for (const auto &[host, state] : states) {
        EXPECT_EQ(ReadFile(DriveState(folder, host)), state) << host << ": the drive was written";
    }
    EXPECT_FALSE(std::filesystem::exists(InstalledUpdater(folder, "new")));
    EXPECT_FALSE(std::filesystem::exists(DriveState(folder, "new")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/kx28t-logs"));

    for (const char *result : {"changed", "skipping"}) {
        SCOPED_TRACE(std::string("without --check, expecting the update ") + result);
        PlaybookRun run = RunAnsible(folder, folder, {"-i", inventory, "--limit", "qm03"});
        EXPECT_EQ(run.status, 0) << FleetReport(run);
        EXPECT_EQ(TaskResult(run.out, "Update the drive", "qm03"), result) << FleetReport(run);
        EXPECT_EQ(run.recap["qm03"].changed, std::string(result) == "changed" ? 2 : 0) << FleetReport(run);
    }
    EXPECT_NE(CheckLine(folder, "qm03").find("QM04 QM04 up-to-date"), std::string::npos);
}

// Batches of 3 with a threshold of 34 percent: the first batch, one failure of three, goes on; the
// second, two of three, stops the play before the third is started. The host of the second batch
// that did not fail is updated all the same, although the other two could not tell from the start:
// a host's failure never stops the others of its batch.
TEST(AnsiblePlaybook, ABatchOverTheFailureThresholdStopsTheLaterBatches)
{
    SKIP_WITHOUT_ANSIBLE();
    const std::string folder = ScratchFolder() + "/batches";
    const std::vector<SimHost> hosts = {{"a-held", "--fail held:E"}, {"a-qm03", ""}, {"a-qm02", "--target-revision QM02"},
                                        {"b-held", "--fail held:E"}, {"b-unreadable", "--fail open:E=5"}, {"b-qm03", ""},
                                        {"c-qm03", ""}};
    const std::string inventory = MakeFleet(folder, hosts);
    PlaybookRun r = RunAnsible(folder, folder,
                               {"-i", inventory, "-e", "kx28t_serial=3", "-e", "kx28t_max_fail_percentage=34"});
    const std::string report = FleetReport(r);
    EXPECT_EQ(r.status, 2) << report;
    const std::map<std::string, std::pair<const char *, int>> expected = {
        // host: the result of the update task, failed
        {"a-held", {"skipping", 1}}, {"a-qm03", {"changed", 0}},     {"a-qm02", {"changed", 0}},
        {"b-held", {"skipping", 1}}, {"b-unreadable", {"skipping", 1}}, {"b-qm03", {"changed", 0}}};
    for (const auto &[host, outcome] : expected) {
        SCOPED_TRACE(host);
        EXPECT_EQ(TaskResult(r.out, "Update the drive", host), outcome.first) << report;
        EXPECT_EQ(r.recap[host].failed, outcome.second) << report;
    }
    EXPECT_NE(r.out.find("2 of 3 hosts of this batch failed, more than 34 percent: the later batches are not started"),
              std::string::npos)
        << report;
    EXPECT_EQ(r.recap.count("c-qm03"), 0u) << report;
    EXPECT_FALSE(std::filesystem::exists(DriveState(folder, "c-qm03")));
    EXPECT_FALSE(std::filesystem::exists(HostFolder(folder, "c-qm03") + "/sbin"));
}

// The package path: the package copied to the host and installed by the apt module (into the test's
// own root), the bare program not copied, and the installed updater asked with --check. This machine
// has no KX28T, so the host is ok with nothing to update; the log is not fetched.
TEST(AnsiblePlaybook, InstallsThePackageAndRunsTheUpdaterItInstalled)
{
    SKIP_WITHOUT_ANSIBLE();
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

    PlaybookRun r = RunAnsible(folder, folder,
                               {"-i", "localhost,", "-c", "local", "-e", "ansible_python_interpreter=/usr/bin/python3",
                                "-e", "kx28t_log_path=" + folder + "/update.log", "-e",
                                "kx28t_log_fetch_dir=" + folder + "/logs", "-e", "kx28t_package=" + deb, "-e",
                                "kx28t_package_dest=" + folder + "/cache", "-e",
                                "kx28t_dpkg_options=force-confdef,force-confold,force-not-root,root=" + root, "-e",
                                "kx28t_update_source=/nonexistent/kx28t-update"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(TaskResult(r.out, "Copy the package", "localhost"), "changed") << r.out;
    EXPECT_EQ(TaskResult(r.out, "Install the package", "localhost"), "changed") << r.out;
    EXPECT_EQ(TaskResult(r.out, "Copy the updater", "localhost"), "skipping") << r.out;
    EXPECT_NE(r.out.find("-: - - no-target-drive"), std::string::npos) << r.out;
    EXPECT_EQ(TaskResult(r.out, "Update the drive", "localhost"), "skipping") << r.out;
    EXPECT_EQ(r.recap["localhost"].failed, 0) << r.out;

    EXPECT_TRUE(std::filesystem::exists(root + "/usr/sbin/kx28t-update"));
    EXPECT_NE(ReadFile(root + "/var/lib/dpkg/status").find("Package: kx28t-update\nStatus: install ok installed"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "/logs/localhost.log"));
    EXPECT_EQ(testing_support::ShellOutput("dpkg-query -W -f='${Status}' kx28t-update 2>/dev/null", &status),
              hostState)
        << "the package reached the machine's own dpkg";
}

}  // namespace
