// Child processes of test programs: one runner for a program given as an argument vector (or a
// shell command line where the shell is the point), with its standard input, its environment and a
// time bound, that collects both outputs, the status and the peak memory; a function run in a
// forked child with chosen descriptors; and a child that a test talks to while it runs, over pipes
// or a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildOptions {
    std::string input;             // standard input, then end of input; empty: end of input at once
    std::vector<std::string> env;  // "NAME=value" entries in place of inherited ones of the same name
    std::chrono::milliseconds timeout{0};  // 0: none; past it the child's process group is killed
    bool mergeErr = false;         // standard error goes where standard output goes (out)
    bool searchPath = false;       // argv[0] without a '/' is looked up in PATH
    // Called with the started child's pid before its outputs are read (a child that writes more
    // than a pipe holds waits until it returns).
    std::function<void(pid_t pid)> whileRunning;
};

struct ChildRun {
    bool started = false;  // false: the program could not be started (status 127)
    int status = -1;       // the exit status; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timedOut = false; // killed when the time bound passed
    std::string out;
    std::string err;       // empty with mergeErr
    long maxRssKib = 0;    // peak resident memory of the child
};

// Runs argv[0] with the arguments. The child is the leader of a process group of its own; the
// outputs are read until every writer has closed them, or, once the child has ended, until they
// stay quiet for 200 ms (descendants that keep them open do not hold the run).
ChildRun RunProgram(const std::vector<std::string> &argv, const ChildOptions &options = {});

// Runs command with /bin/sh -c.
ChildRun RunShell(const std::string &command, const ChildOptions &options = {});

// The output of a shell command with its standard error merged in; its exit status in *status (-1
// when it did not exit normally).
std::string ShellOutput(const std::string &command, int *status);

// text quoted for a POSIX shell: it stays one word, byte for byte.
std::string ShellQuote(const std::string &text);

// How a forked child that ran a function ends. Exit: as a process ends normally, exit handlers run,
// those it inherited from this process too, and streams are flushed. Immediate: _exit, nothing of
// this process's clean-up runs in the child (a scratch folder removed at exit stays).
enum class ChildEnd { Exit, Immediate };

// Runs body in a forked child whose standard input and output are the given descriptors (-1: this
// process's); the child ends with what body returns, as end says. Returns that status, -1 when the
// child did not exit normally.
int RunInChild(const std::function<int()> &body, ChildEnd end, int stdinFd = -1, int stdoutFd = -1);

// Starts body as RunInChild does, without waiting: the child's pid, which the caller waits for.
pid_t StartInChild(const std::function<int()> &body, ChildEnd end, int stdinFd = -1, int stdoutFd = -1);

// A child program a test talks to while it runs: its standard input and output are pipes, or one
// terminal that is also its controlling terminal (Terminal). Standard error goes to /dev/null.
class InteractiveChild {
public:
    enum Io { Pipes, Terminal };

    // argv[0] is looked up in PATH; env entries are set in the child's environment.
    InteractiveChild(const std::vector<std::string> &argv, const std::vector<std::string> &env, Io io);
    ~InteractiveChild();
    InteractiveChild(const InteractiveChild &) = delete;
    InteractiveChild &operator=(const InteractiveChild &) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Writes data to the child's input; false when not all of it was written.
    bool Write(const std::string &data);
    void CloseInput();
    // Reads output until it holds at least bytes, the process ends, or timeout passes.
    void ReadUntil(size_t bytes, std::chrono::milliseconds timeout);
    bool Exited();
    // Waits for the end (killing the process when timeout passes: *killed set), takes the rest of
    // the output that is there (not waiting for its end) and returns the exit status, or 128 + the
    // signal that ended it.
    int Wait(std::chrono::milliseconds timeout, bool *killed);
    const std::string &output() const { return output_; }

private:
    bool Pump(int milliseconds);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

}  // namespace testing_support
