// The kill sweep: a clean update counts its requests; then for every request in turn a run is
// killed once the drive has answered it (kx28t-sim --fail signal:KILL@N), the drive keeping the
// state it has at that moment, and a second run with /quiet on the same drive and the same TMPDIR
// must leave QM04 installed with status 0: a kill alone never leaves the drive failed. After the
// second run nothing of either run is left in the temporary folder, and the second run has resumed
// the drive's media-change polling (the simulated machine keeps the polling switch per process, as
// the system ties it to the handle of the process that set it).
//
// The runs are processes of their own, since a kill ends the process; both use the built package
// and the real verifier.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "harness.h"
#include "sim/state_file.h"

using namespace simtest;

namespace {

// Leftovers of the updater's private temporary folders (kx28t-*) in tmpdir.
std::vector<std::string> PrivateFolders(const std::string &tmpdir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(tmpdir, ec)) {
        if (entry.path().filename().string().rfind("kx28t-", 0) == 0) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

TEST(KillSweep, ARunKilledAtAnyRequestIsCompletedByTheNextRun)
{
    const auto started = std::chrono::steady_clock::now();
    const SimRun clean = RunSim({});
    ASSERT_EQ(clean.exitStatus, 0) << clean.err;
    const uint32_t total = (uint32_t)clean.requests.size();
    ASSERT_GT(total, 128u) << "a clean update sends at least its 128 pieces";
    uint32_t commit = 0;
    for (const Request &r : clean.requests) {
        commit = r.Kind() == "3b07" ? r.number : commit;
    }
    ASSERT_NE(commit, 0u);

    size_t killedLeftFolders = 0;
    for (uint32_t n = 1; n <= total; n++) {
        SCOPED_TRACE("killed once request " + std::to_string(n) + " (" + clean.requests[n - 1].Kind() + ", " +
                     clean.requests[n - 1].answer + ") was answered");
        const std::string folder = ScratchFolder();
        const std::string state = folder + "/drive.state";
        const std::string tmpdir = folder + "/tmp";
        std::filesystem::create_directories(tmpdir);

        Options kill;
        kill.args = {"--state", state, "--fail", "signal:KILL@" + std::to_string(n)};
        kill.tmpdir = tmpdir;
        const SimRun killed = RunSim(kill);
        ASSERT_EQ(killed.exitStatus, 137) << killed.err;
        ASSERT_EQ(killed.requests.size(), n) << "the kill did not come right after the request";
        ASSERT_EQ(killed.requests.back().Kind(), clean.requests[n - 1].Kind());
        killedLeftFolders += !PrivateFolders(tmpdir).empty();
        kx28t::sim::OpticalState atKill;
        ASSERT_TRUE(kx28t::sim::LoadState(atKill, state)) << "no drive state saved at the kill";
        // Once the commit was answered the drive writes (or has written) QM04: the next run
        // follows that write and sends no image of its own; before it, the next run updates.
        const bool committed = n >= commit;
        EXPECT_EQ(atKill.flashing || atKill.flashCount > 0, committed);

        Options again;
        again.args = {"--state", state, "--", "/quiet"};
        again.tmpdir = tmpdir;
        const SimRun second = RunSim(again);
        EXPECT_EQ(second.exitStatus, 0) << testing_support::Printable(second.out) << second.err;
        kx28t::sim::OpticalState drive;
        ASSERT_TRUE(kx28t::sim::LoadState(drive, state));
        EXPECT_EQ(std::string(drive.InstalledRevision().data(), 4), "QM04");
        EXPECT_FALSE(drive.flashing);
        EXPECT_FALSE(drive.downloadOpen);
        EXPECT_EQ(second.Count("misuse "), 0u);
        EXPECT_EQ(second.Count(" 3b 07 "), committed ? 0u : 1u) << "images the second run committed";
        EXPECT_EQ(PrivateFolders(tmpdir), std::vector<std::string>{});
        EXPECT_EQ(second.LastMediaControl().rfind("mcn E: prevent 0 -> ok", 0), 0u)
            << "polling not resumed: " << second.LastMediaControl();
        if (HasFatalFailure() || HasFailure()) {
            break;  // one index shows the fault; the rest would repeat it
        }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    RecordProperty("requests", (int)total);
    std::printf("kill sweep: %u requests, %zu killed runs left a private folder, %.1f s\n", total, killedLeftFolders,
                seconds);
}

// The kill itself: the state saved is the drive's at that request (here in the middle of its
// flash write, two polls after the commit), and the process ends there, before the updater has
// seen the answer.
TEST(KillSweep, TheStateSavedIsTheDrivesAtTheKilledRequest)
{
    const SimRun clean = RunSim({});
    ASSERT_EQ(clean.exitStatus, 0);
    uint32_t commit = 0;
    for (const Request &r : clean.requests) {
        if (r.Kind() == "3b07") {
            commit = r.number;
        }
    }
    ASSERT_NE(commit, 0u);
    const std::string state = ScratchFolder() + "/drive.state";
    Options kill;
    kill.args = {"--state", state, "--fail", "signal:KILL@" + std::to_string(commit + 2)};
    const SimRun killed = RunSim(kill);
    EXPECT_EQ(killed.exitStatus, 137);
    EXPECT_EQ(killed.trace.back(), "signal KILL");
    kx28t::sim::OpticalState drive;
    ASSERT_TRUE(kx28t::sim::LoadState(drive, state));
    EXPECT_TRUE(drive.flashing);
    EXPECT_EQ(drive.flashElapsedMs, 500u);
    EXPECT_EQ(std::string(drive.flashRevision.data(), 4), "QM04");
    EXPECT_EQ(std::string(drive.InstalledRevision().data(), 4), "QM03");
    // The answer to the second poll (9 %) was never shown.
    EXPECT_EQ(killed.out.substr(killed.out.size() - std::string("FW Updating : 0 %\r").size()), "FW Updating : 0 %\r");
}

}  // namespace
