// An interrupted run: a signal that arrives while the verifier runs ends the verifier, leaves the
// temporary folder empty, resumes the drive's polling, tells the user, and ends with status 3,
// within a second of the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "harness.h"
#include "test_support.h"

using namespace simtest;

namespace {

struct InterruptCase {
    const char *name;
    int signal;
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, WhileTheVerifierRunsNothingIsLeftAndPollingIsResumed)
{
    const InterruptCase &c = GetParam();
    std::string folder = ScratchFolder() + "/" + c.name;
    std::filesystem::create_directories(folder);
    // A verifier that would take a minute; it says when it runs, and with its own process id.
    std::string marker = folder + "/verifier-pid";
    std::string standIn = folder + "/slow-verifier.sh";
    WriteFileBytes(standIn, "#!/bin/sh\necho $$ > '" + marker + "'\nexec sleep 60\n");

    Options o;
    o.args = {"--verifier", standIn};
    o.keys = "";
    std::string sawInTemp;
    pid_t verifierPid = 0;
    std::chrono::steady_clock::time_point signalled;
    o.whileRunning = [&](pid_t pid, const std::string &tmpdir) {
        std::string line = testing_support::WaitForLine(marker, std::chrono::seconds(30));
        if (line.empty()) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the verifier never ran";
            return;
        }
        verifierPid = (pid_t)std::stol(line);
        for (const auto &e : std::filesystem::recursive_directory_iterator(tmpdir)) {
            sawInTemp += e.path().filename().string() + " ";
        }
        signalled = std::chrono::steady_clock::now();
        kill(pid, c.signal);
    };
    SimRun run = RunSim(o);
    auto took = std::chrono::steady_clock::now() - signalled;

    // While it ran, the package and the verifier were there, in the run's private folder.
    EXPECT_NE(sawInTemp.find("FW.bin"), std::string::npos) << sawInTemp;
    EXPECT_NE(sawInTemp.find("PKGAUTH.EXE"), std::string::npos) << sawInTemp;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_TRUE(run.tempLeftovers.empty()) << testing::PrintToString(run.tempLeftovers);
    EXPECT_EQ(run.LastMediaControl(), "mcn E: prevent 0 -> ok");
    for (const Request &r : run.requests) {
        EXPECT_NE(r.cdb.at(0), 0x3b) << "nothing may be written to the drive";
    }
    const std::string tail = "\n" + kInterrupted + "\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    ASSERT_GT(verifierPid, 0);
    EXPECT_NE(kill(verifierPid, 0), 0) << "the verifier outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT}, InterruptCase{"SIGTERM", SIGTERM},
                                           InterruptCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<InterruptCase> &row) { return row.param.name; });

}  // namespace
