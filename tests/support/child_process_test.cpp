// The child-process runner the test programs share: what reaches the child, what comes back, and
// how a run ends when the child misbehaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using testing_support::ChildEnd;
using testing_support::ChildOptions;
using testing_support::ChildRun;

struct RunCase {
    const char *name;
    std::vector<std::string> argv;
    ChildOptions options;
    bool started;
    int status;
    int signal;
    bool timedOut;
    std::string out;
    std::string err;
    double atMostSeconds;  // how long the run may take
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

ChildOptions WithInput(const std::string &input)
{
    ChildOptions o;
    o.input = input;
    return o;
}

ChildOptions WithEnv(std::vector<std::string> env)
{
    ChildOptions o;
    o.env = std::move(env);
    return o;
}

ChildOptions Merged()
{
    ChildOptions o;
    o.mergeErr = true;
    return o;
}

ChildOptions Bounded(std::chrono::milliseconds timeout)
{
    ChildOptions o;
    o.timeout = timeout;
    return o;
}

ChildOptions FromPath()
{
    ChildOptions o;
    o.searchPath = true;
    return o;
}

const RunCase kRuns[] = {
    {"InputReachesTheChildAndEnds", {"/bin/cat"}, WithInput("line 1\nline 2"), true, 0, 0, false,
     "line 1\nline 2", "", 10},
    // More than a pipe holds, while the child writes as much back: neither side may block.
    {"LargeInputAndOutputTogether", {"/bin/cat"}, WithInput(std::string(1 << 20, 'k')), true, 0, 0, false,
     std::string(1 << 20, 'k'), "", 10},
    {"NoInputIsEndOfInput", {"/bin/cat"}, {}, true, 0, 0, false, "", "", 10},
    {"OutputsApartAndTheStatus", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, true, 3, 0, false,
     "out\n", "err\n", 10},
    {"ErrorsMergedIntoOutput", {"/bin/sh", "-c", "echo out; echo err >&2"}, Merged(), true, 0, 0, false,
     "out\nerr\n", "", 10},
    // A given entry replaces the inherited one of its name: the child sees it once.
    {"GivenEnvironmentReplacesInherited",
     {"/bin/sh", "-c", "printf '%s ' \"$HOME\"; env | grep -c '^HOME='"}, WithEnv({"HOME=/given"}), true, 0, 0,
     false, "/given 1\n", "", 10},
    {"EndedBySignal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, true, -1, 15, false, "", "", 10},
    {"ProgramMissing", {"/nonexistent/program"}, {}, false, 127, 0, false, "", "", 10},
    {"NameWithoutSlashFromPath", {"sh", "-c", "exit 7"}, FromPath(), true, 7, 0, false, "", "", 10},
    {"NameWithoutSlashNotSearchedByDefault", {"sh", "-c", "exit 7"}, {}, false, 127, 0, false, "", "", 10},
    // The whole process group goes when the bound passes, the shell's own child too.
    {"TimeBoundKillsTheGroup", {"/bin/sh", "-c", "sleep 30; echo late"}, Bounded(std::chrono::milliseconds(300)),
     true, -1, 9, true, "", "", 10},
    // A descendant that keeps the output open does not hold the run once the child has ended.
    {"DescendantHoldingTheOutput", {"/bin/sh", "-c", "sleep 5 & echo done"}, {}, true, 0, 0, false, "done\n", "",
     3},
};

class RunProgram : public testing::TestWithParam<RunCase> {};

TEST_P(RunProgram, GivesWhatTheChildDid)
{
    const RunCase &c = GetParam();
    auto start = std::chrono::steady_clock::now();
    ChildRun run = testing_support::RunProgram(c.argv, c.options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.started, c.started);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.timedOut, c.timedOut);
    EXPECT_EQ(run.out.size(), c.out.size());
    EXPECT_TRUE(run.out == c.out) << run.out.substr(0, 200);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LE(seconds, c.atMostSeconds);
    EXPECT_GT(run.maxRssKib, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunProgram, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunCase> &p) { return std::string(p.param.name); });

TEST(Shell, QuotedTextStaysOneWordByteForByte)
{
    const std::string text = "a'b \"c\" $HOME `x` \\n *";
    int status = -1;
    EXPECT_EQ(testing_support::ShellOutput("printf '%s|' " + testing_support::ShellQuote(text), &status),
              text + "|");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing_support::ShellOutput("echo out; echo err >&2; exit 4", &status), "out\nerr\n");
    EXPECT_EQ(status, 4);
}

int g_exitHandlerFd = -1;

void WriteAtExit()
{
    ssize_t ignored = write(g_exitHandlerFd, "x", 1);
    (void)ignored;
}

struct EndCase {
    const char *name;
    ChildEnd end;
    std::string seen;  // what the exit handler registered in this process wrote
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class FunctionChild : public testing::TestWithParam<EndCase> {};

TEST_P(FunctionChild, EndsAsAskedWithTheBodysStatusAndDescriptors)
{
    int handler[2], out[2];
    ASSERT_EQ(pipe(handler), 0);
    ASSERT_EQ(pipe(out), 0);
    // Registered in this process, so every child inherits it; it writes only while a case runs.
    static const bool registered = std::atexit(WriteAtExit) == 0;
    ASSERT_TRUE(registered);
    g_exitHandlerFd = handler[1];
    int status = testing_support::RunInChild(
        [] {
            const char text[] = "from the body";
            return write(1, text, sizeof text - 1) == (ssize_t)(sizeof text - 1) ? 5 : 1;
        },
        GetParam().end, -1, out[1]);
    g_exitHandlerFd = -1;
    close(handler[1]);
    close(out[1]);
    EXPECT_EQ(status, 5);
    std::string written(64, '\0');
    ssize_t n = read(out[0], written.data(), written.size());
    EXPECT_EQ(written.substr(0, n > 0 ? (size_t)n : 0), "from the body");
    std::string seen(8, '\0');
    n = read(handler[0], seen.data(), seen.size());
    EXPECT_EQ(seen.substr(0, n > 0 ? (size_t)n : 0), GetParam().seen);
    close(handler[0]);
    close(out[0]);
}

const EndCase kEnds[] = {
    {"ExitRunsInheritedHandlers", ChildEnd::Exit, "x"},
    {"ImmediateRunsNone", ChildEnd::Immediate, ""},
};

INSTANTIATE_TEST_SUITE_P(Ends, FunctionChild, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase> &p) { return std::string(p.param.name); });

}  // namespace
