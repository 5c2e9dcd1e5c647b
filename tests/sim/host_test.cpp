// What the host's file system may hold against a run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
