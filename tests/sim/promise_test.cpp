// What the updater promises at the end of every run, on the simulated machine, as one table: each
// outcome with no switch, /quiet and /log (detection with /check), its standard input a terminal
// whose foreground the run is, a terminal it is a background job of, a pipe that stays open, or
// none; and the runs that once broke a promise. Each run is checked for its status, its decisive
// console text, whether it waited for a key, the log's last line, the line "FW Updating : 100 %" at
// most once (with /quiet once on success and never otherwise), and the drive's polling resumed last.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

using namespace simtest;
using testing_support::Cp932;

namespace {

enum class Input { Foreground, Background, OpenPipe, None };
const char *Name(Input input)
{
    switch (input) {
    case Input::Foreground: return "terminal, foreground";
    case Input::Background: return "terminal, background job";
    case Input::OpenPipe: return "a pipe that stays open";
    case Input::None: return "no input";
    }
    return "?";
}

struct Ended {
    int status = -1;    // exit status, 128 + signal when killed
    std::string out;    // console bytes: UTF-8 on a terminal (C.UTF-8), code page 932 otherwise
    bool waited = false;
    SimRun sim;         // the trace
    std::vector<std::string> log;  // the log's lines without their time
};

// Reads what fd has until the child ends; a child that has not ended once its output has been quiet
// for kQuietMs waits for a key: a terminal in its foreground then gets one, any other is killed.
constexpr int kQuietMs = 2500;

Ended RunOnce(const std::vector<std::string> &simArgs, const std::vector<std::string> &updaterArgs, Input input,
              const std::string &logPath = "")
{
    const std::string folder = ScratchFolder();
    const std::string trace = folder + "/trace";
    std::vector<std::string> argv = {KX28T_SIM_EXE, "--virtual-clock", "--trace", trace};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    argv.push_back("--");
    argv.insert(argv.end(), updaterArgs.begin(), updaterArgs.end());
    if (!logPath.empty()) {
        argv.push_back("/log");
        argv.push_back(logPath);
    }
    std::vector<char *> cargv;
    for (std::string &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    const std::string tmpdir = folder + "/tmp";
    mkdir(tmpdir.c_str(), 0700);

    const bool terminal = input == Input::Foreground || input == Input::Background;
    int master = -1, slave = -1, inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if (terminal) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    } else {
        EXPECT_EQ(pipe(outPipe), 0);
        EXPECT_EQ(pipe(inPipe), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmpdir.c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        if (terminal) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            close(master);
            if (input == Input::Background) {
                // A job started with "&": a process group of its own beside the terminal's foreground.
                pid_t job = fork();
                if (job != 0) {
                    int status = 0;
                    waitpid(job, &status, 0);
                    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                }
                setpgid(0, 0);
            }
        } else {
            dup2(outPipe[1], STDOUT_FILENO);
            if (input == Input::OpenPipe) {
                dup2(inPipe[0], STDIN_FILENO);
            } else {
                close(STDIN_FILENO);
            }
            close(outPipe[0]);
            close(inPipe[1]);
        }
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    const int readFd = terminal ? master : outPipe[0];
    if (terminal) {
        close(slave);
    } else {
        close(outPipe[1]);
        close(inPipe[0]);
    }
    Ended ended;
    int status = 0;
    bool done = false;
    auto lastOutput = std::chrono::steady_clock::now();
    while (!done) {
        struct pollfd p = {readFd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buffer[4096];
            ssize_t n = read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                ended.out.append(buffer, (size_t)n);
                lastOutput = std::chrono::steady_clock::now();
                continue;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        if (!ended.waited && std::chrono::steady_clock::now() - lastOutput > std::chrono::milliseconds(kQuietMs)) {
            ended.waited = true;
            if (input == Input::Foreground) {
                EXPECT_EQ(write(master, "k", 1), 1);
            } else {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            }
            lastOutput = std::chrono::steady_clock::now();
        }
    }
    // What is left in the output.
    for (;;) {
        struct pollfd p = {readFd, POLLIN, 0};
        char buffer[4096];
        ssize_t n = poll(&p, 1, 100) > 0 ? read(readFd, buffer, sizeof buffer) : 0;
        if (n <= 0) {
            break;
        }
        ended.out.append(buffer, (size_t)n);
    }
    close(readFd);
    if (inPipe[1] >= 0) {
        close(inPipe[1]);
    }
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended.sim.rawTrace = ReadFile(trace);
    ReadTrace(ended.sim);
    if (!logPath.empty()) {
        std::string untimed;
        ended.log = testing_support::UntimedLogLines(ReadFile(logPath), &untimed);
        EXPECT_EQ(untimed, "") << "a log line without its time";
    }
    return ended;
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// Polling stopped by the run is resumed, and nothing reaches the drive after that.
void ExpectPollingResumedLast(const SimRun &run)
{
    if (run.Count("prevent 1") == 0) {
        return;
    }
    std::string last;
    for (const std::string &line : run.trace) {
        if (line.rfind("req ", 0) == 0 || line.rfind("mcn ", 0) == 0) {
            last = line;
        }
    }
    EXPECT_NE(last.find("prevent 0"), std::string::npos) << "last to reach the drive: " << last;
}

enum Mode { Plain, Quiet, Logged, Check };
const char *Name(Mode mode)
{
    const char *names[] = {"no switch", "/quiet", "/log", "/check"};
    return names[mode];
}

struct Promise {
    const char *name;
    std::vector<std::string> simArgs;
    std::vector<Mode> modes;
    int status;        // without switches (and with /log, /check)
    int quietStatus;
    const char *text;  // the decisive text, UTF-8 (nullptr: none)
    bool prompt;       // the key prompt follows
    bool updated;
};

const std::vector<Mode> kRunModes = {Plain, Quiet, Logged};

const Promise kPromises[] = {
    {"updated", {}, kRunModes, 0, 0, testing_support::kTextUpdateComplete, true, true},
    {"already QM04", {"--target-revision", "QM04"}, kRunModes, 0, 0, testing_support::kTextAlreadyLatest, true, false},
    {"not replaced", {"--target-revision", "QM00"}, kRunModes, 0, 0, testing_support::kTextNoUpdateNeeded, true, false},
    {"no target", {"--drive", "C:disk"}, kRunModes, 0, 0, testing_support::kTextNoUpdateNeeded, true, false},
    {"disc inserted", {"--disc"}, kRunModes, 1, 20, "ディスクが挿入された", true, false},
    {"drive held", {"--fail", "held:E"}, kRunModes, 1, 21, "別のアップデートが実行中", true, false},
    // Fault 1: with a pipe that stays open as input and /quiet the run ends at once.
    {"claim failed", {"--fail", "claim:E=5"}, kRunModes, 1, 1, "Error Code 5", true, false},
    {"identity block unreadable", {"--fail", "3c#1:check=05/24/00"}, kRunModes, 1, 1, nullptr, false, false},
    {"verifier refuses", {"--verifier", "/bin/false"}, kRunModes, 1, 1, testing_support::kTextLoadFailed, true, false},
    {"a piece refused", {"--fail", "3b#60:check=04/44/00"}, kRunModes, 2, 2, testing_support::kTextUpdateFailed, true,
     false},
    // Fault 5: with /quiet, 100 % never before a failure.
    {"flash write stuck", {"--flash-stuck"}, kRunModes, 2, 2, testing_support::kTextUpdateFailed, true, false},
    // Fault 5: with /quiet, 100 % once.
    {"restart flaps", {"--restart-flaps", "3"}, kRunModes, 0, 0, testing_support::kTextUpdateComplete, true, true},
    {"progress reports 100 %", {"--progress", "1048576,2097229"}, kRunModes, 0, 0,
     testing_support::kTextUpdateComplete, true, true},
    {"interrupted in the download", {"--fail", "signal:TERM@40"}, kRunModes, 3, 3, testing_support::kTextInterrupted,
     false, false},
    {"check: an update applies", {}, {Check}, 10, 10, "update-applies", false, false},
    {"check: another updater holds the drive", {"--fail", "held:E"}, {Check}, 12, 12, "cannot-tell", false, false},
};

std::string Expected(const std::string &utf8, Input input)
{
    return input == Input::Foreground || input == Input::Background ? utf8 : Cp932(utf8);
}

TEST(Promises, EveryOutcomeWithEachSwitchAndEachInput)
{
    for (const Promise &p : kPromises) {
        for (Mode mode : p.modes) {
            for (Input input : {Input::Foreground, Input::Background, Input::OpenPipe, Input::None}) {
                SCOPED_TRACE(std::string(p.name) + ", " + Name(mode) + ", " + Name(input));
                std::vector<std::string> args;
                std::string log;
                if (mode == Quiet) {
                    args = {"/quiet"};
                } else if (mode == Check) {
                    args = {"/check"};
                } else if (mode == Logged) {
                    log = ScratchFolder() + "/run.log";
                }
                Ended run = RunOnce(p.simArgs, args, input, log);
                const int status = mode == Quiet ? p.quietStatus : p.status;
                EXPECT_EQ(run.status, status) << testing_support::Printable(run.out);
                if (p.text != nullptr) {
                    EXPECT_NE(run.out.find(Expected(p.text, input)), std::string::npos)
                        << testing_support::Printable(run.out);
                }
                const bool prompt = p.prompt && mode != Quiet;
                EXPECT_EQ(run.out.find(Expected(testing_support::kTextPressAnyKey, input)) != std::string::npos, prompt)
                    << testing_support::Printable(run.out);
                EXPECT_EQ(run.waited, prompt && input == Input::Foreground);
                // The line of the read-back at most once; without /quiet the progress line that a
                // carriage return ends may show 100 % as the drive reports it.
                const bool terminal = input == Input::Foreground || input == Input::Background;
                const size_t line = Occurrences(run.out, terminal ? "FW Updating : 100 %\r\n" : "FW Updating : 100 %\n");
                EXPECT_LE(line, 1u);
                if (mode == Quiet) {
                    EXPECT_EQ(Occurrences(run.out, "FW Updating : 100 %"), p.updated ? 1u : 0u);
                    EXPECT_EQ(line, p.updated ? 1u : 0u);
                }
                if (mode == Logged) {
                    ASSERT_FALSE(run.log.empty());
                    EXPECT_EQ(run.log.back(), "exit status " + std::to_string(status));
                }
                ExpectPollingResumedLast(run.sim);
            }
        }
    }
}

// The request number of the commit in a clean update (WRITE BUFFER mode 7).
uint32_t CommitNumber()
{
    Ended clean = RunOnce({}, {"/quiet"}, Input::None);
    for (const Request &r : clean.sim.requests) {
        if (r.Kind() == "3b07") {
            return r.number;
        }
    }
    ADD_FAILURE() << "no commit in a clean update";
    return 0;
}

// Runs that once broke a promise.
TEST(Promises, RunsThatOnceBrokeOne)
{
    // Fault 2: an argument that cannot be converted, then switches the run would otherwise take.
    {
        std::vector<std::string> args = {"caf\xe9"};
        args.insert(args.end(), 16, "/quiet");
        args.push_back("--check");
        Ended run = RunOnce({}, args, Input::None);
        EXPECT_EQ(run.status, 4);
        EXPECT_TRUE(run.sim.requests.empty());
    }
    // Fault 8: switch names without regard to case.
    EXPECT_EQ(RunOnce({}, {"/CHECK"}, Input::None).status, 10);

    // Fault 4: an interruption right after a failed identity read: one status, and the log's last
    // line says it, the interruption's message only with status 3.
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        const std::string log = ScratchFolder() + "/race.log";
        Ended run = RunOnce({"--fail", "3c#1:check=05/24/00", "--fail", "signal:TERM@4"}, {"/quiet"}, Input::None, log);
        ASSERT_TRUE(run.status == 1 || run.status == 3) << run.status;
        EXPECT_EQ(run.out.find(Cp932(testing_support::kTextInterrupted)) != std::string::npos, run.status == 3);
        size_t ends = 0;
        for (const std::string &line : run.log) {
            ends += line.rfind("exit status ", 0) == 0;
        }
        EXPECT_EQ(ends, 1u);
        ASSERT_FALSE(run.log.empty());
        EXPECT_EQ(run.log.back(), "exit status " + std::to_string(run.status));
    }

    // Fault 7: an interruption at the commit: the commit is never sent and the run ends with 3, or
    // it is sent and (Ctrl+C) the write is followed to its end. Its notice and the progress lines
    // are whole lines of the log.
    const uint32_t commit = CommitNumber();
    for (uint32_t at : {commit - 1, commit}) {
        for (const char *signal : {"INT", "TERM"}) {
            SCOPED_TRACE(std::string(signal) + "@" + std::to_string(at));
            const std::string log = ScratchFolder() + "/commit.log";
            Ended run = RunOnce({"--fail", std::string("signal:") + signal + "@" + std::to_string(at)}, {"/quiet"},
                                Input::None, log);
            bool committed = false;
            for (const Request &r : run.sim.requests) {
                committed = committed || r.Kind() == "3b07";
            }
            if (!committed || std::string(signal) == "TERM") {
                EXPECT_EQ(run.status, 3);
            } else {
                EXPECT_EQ(run.status, 0);
                EXPECT_TRUE(run.sim.Has("flash E: done QM04"));
                EXPECT_NE(std::find(run.log.begin(), run.log.end(), testing_support::kTextWriteGoesOn), run.log.end());
            }
            ASSERT_FALSE(run.log.empty());
            EXPECT_EQ(run.log.back(), "exit status " + std::to_string(run.status));
            ExpectPollingResumedLast(run.sim);
        }
    }

    // Fault 9: a device error text is a line of its own in the log (the console keeps its bytes).
    {
        const std::string log = ScratchFolder() + "/error.log";
        Ended run = RunOnce({"--fail", "3b#60:ioctl=1117"}, {}, Input::None, log);
        EXPECT_NE(run.out.find("I can't issue Command through SPTI" + Cp932(testing_support::kTextUpdateFailed)),
                  std::string::npos);
        EXPECT_NE(std::find(run.log.begin(), run.log.end(), "I can't issue Command through SPTI"), run.log.end());
        EXPECT_NE(std::find(run.log.begin(), run.log.end(), testing_support::kTextUpdateFailed), run.log.end());
    }
    // Fault 9: the path a log failure quotes is shown in the terminal's encoding, like the message.
    {
        const std::string path = ScratchFolder() + "/caf\xc3\xa9/missing/run.log";
        Ended run = RunOnce({"--target-revision", "QM04"}, {"/quiet"}, Input::Foreground, path);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
                  std::string("ログファイルに書き込めません: ") + path + "\r\n")
            << testing_support::Printable(run.out);
    }
}

}  // namespace
