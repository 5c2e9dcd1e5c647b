/*
 * Runs child processes for tests by fork and exec, and feeds and drains them through pipes or a
 * pseudo-terminal. Both ways of starting a program build argument and environment arrays before
 * the fork and share one exec step; the one-shot runner multiplexes input and both outputs in a
 * poll loop, then reaps the child for its status and memory use, and the shell helpers are built
 * on it. Functions can run in a plain fork with no exec. The interactive child keeps its
 * descriptors, collected output and reaped status between calls, and its waiting calls drain
 * output as they go.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace testing_support {

namespace {

// The inherited environment with the given entries in place of inherited ones of the same name; the
// given ones come first (the first entry of a name is the one getenv finds).
std::vector<std::string> Environment(const std::vector<std::string> &given)
{
    // "HOME=/given" gives "HOME"; an entry without '=' is its own name, since substr then takes
    // the whole string.
    auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment(given.begin(), given.end());
    for (char **e = environ; *e != nullptr; ++e) {
        std::string inherited = *e;
        bool replaced = std::any_of(given.begin(), given.end(), [&](const std::string &entry) {
            return nameOf(entry) == nameOf(inherited);
        });
        if (!replaced) {
            environment.push_back(std::move(inherited));
        }
    }
    return environment;
}

// Builds the null-terminated array that exec expects. The pointers borrow the strings' storage, so
// the strings must stay alive and unchanged until the exec.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const std::string &s : strings) {
        pointers.push_back(const_cast<char *>(s.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

void CloseFd(int &fd)
{
    // The reset to -1 makes a second call harmless: the number may by then belong to another open
    // file.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// In a forked child: argv[0] replaces the process; on failure the reason goes to report and the
// child ends with 127.
[[noreturn]] void Exec(std::vector<char *> &argv, std::vector<char *> &envp, bool searchPath, int report)
{
    // The program starts as a shell would start it: SIGPIPE, which this process ignores, at its
    // default.
    signal(SIGPIPE, SIG_DFL);
    if (searchPath) {
        execvpe(argv[0], argv.data(), envp.data());
    } else {
        execve(argv[0], argv.data(), envp.data());
    }
    // Saved first, because the write below may change errno.
    int error = errno;
    if (report >= 0) {
        ssize_t ignored = write(report, &error, sizeof error);
        (void)ignored;
    }
    // Not exit: the exit handlers and buffered output copied from the parent must not run or be
    // flushed here.
    _exit(127);
}

}  // namespace

ChildRun RunProgram(const std::vector<std::string> &argv, const ChildOptions &options)
{
    ChildRun result;
    if (argv.empty()) {
        return result;
    }
    int outPipe[2], errPipe[2], inPipe[2], execPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0 || pipe2(execPipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return result;
    }
    std::vector<std::string> environment = Environment(options.env);
    std::vector<char *> args = Pointers(argv), envp = Pointers(environment);
    // Only a run with a time bound gets a process group of its own; otherwise the child stays in
    // this process's group.
    const bool ownGroup = options.timeout.count() > 0;

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1], execPipe[0],
                       execPipe[1]}) {
            close(fd);
        }
        return result;
    }
    if (pid == 0) {
        if (ownGroup) {
            setpgid(0, 0);
        }
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(options.mergeErr ? outPipe[1] : errPipe[1], 2);
        // The child must drop its copy of the input's write end, or it would never see end of
        // input. The write end of execPipe stays open for Exec to report on.
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1], execPipe[0]}) {
            close(fd);
        }
        Exec(args, envp, options.searchPath, execPipe[1]);
    }
    if (ownGroup) {
        setpgid(pid, pid);  // either side may come first
    }
    // While this process held these write ends, the reads of the outputs and of execPipe below
    // could never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    close(execPipe[1]);
    int execError = 0;
    // Waits for the exec to settle. Success closes the close-on-exec write end and the read gives
    // 0 bytes; failure delivers a whole errno value, so started becomes false.
    result.started = read(execPipe[0], &execError, sizeof execError) != (ssize_t)sizeof execError;
    close(execPipe[0]);
    if (result.started && options.whileRunning) {
        options.whileRunning(pid);
    }

    signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input must not end this process
    const std::string &input = options.input;
    size_t written = 0;
    if (input.empty()) {
        CloseFd(inPipe[1]);
    } else {
        // A write never waits: while the pipe is full the child may be waiting for its output to be
        // read.
        fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    }
    // Counted from here, so time spent in whileRunning is not part of the bound.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    struct pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    int openOutputs = 2;
    bool ended = false;
    while (openOutputs > 0) {
        if (!ended) {
            // WNOWAIT leaves the child unreaped, so wait4 below can still collect its status and
            // usage. With WNOHANG, si_pid stays 0 while the child runs.
            siginfo_t info{};
            ended = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        }
        if (!ended && ownGroup && std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            result.timedOut = true;
        }
        // CloseFd sets inPipe[1] to -1 once the input is done, and poll skips negative
        // descriptors.
        fds[2].fd = inPipe[1];
        // Running: look again now and then for its end and the time bound. Ended: what is still
        // to come comes at once.
        int ready = poll(fds, 3, ended ? 200 : 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0 && ended) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which is
            // how the end is noticed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(chunk, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openOutputs;
            }
        }
        if (inPipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
            if (n > 0) {
                written += (size_t)n;
            }
            // A full pipe (EAGAIN) is tried again later. Other errors, such as EPIPE from a child
            // that stopped reading, drop the rest of the input; closing after the last byte gives
            // the child its end of input.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                CloseFd(inPipe[1]);
            }
        }
    }
    // Still open when the loop stopped before end of file, as with a descendant holding an output.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) {
            close(fds[i].fd);
        }
    }
    CloseFd(inPipe[1]);

    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // One of the two is set: "exit 3" gives status 3 and signal 0, "kill -TERM $$" leaves status
    // at -1 with signal 15.
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.maxRssKib = usage.ru_maxrss;
    return result;
}

ChildRun RunShell(const std::string &command, const ChildOptions &options)
{
    ChildOptions shell = options;
    shell.searchPath = false;
    return RunProgram({"/bin/sh", "-c", command}, shell);
}

std::string ShellOutput(const std::string &command, int *status)
{
    ChildOptions options;
    options.mergeErr = true;
    ChildRun run = RunShell(command, options);
    *status = run.status;
    return run.out;
}

std::string ShellQuote(const std::string &text)
{
    // A single quote cannot stand inside single quotes, so each one closes the quotes, adds an
    // escaped quote and reopens them: a'b becomes 'a'\''b'. Empty text becomes '', still one word.
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

pid_t StartInChild(const std::function<int()> &body, ChildEnd end, int stdinFd, int stdoutFd)
{
    // Text left in the buffers would be copied into the child and printed a second time when
    // std::exit flushes them there.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (stdinFd >= 0) {
            dup2(stdinFd, 0);
        }
        if (stdoutFd >= 0) {
            dup2(stdoutFd, 1);
        }
        int status = body();
        if (end == ChildEnd::Immediate) {
            _exit(status);
        }
        std::exit(status);
    }
    return pid;
}

int RunInChild(const std::function<int()> &body, ChildEnd end, int stdinFd, int stdoutFd)
{
    pid_t pid = StartInChild(body, end, stdinFd, stdoutFd);
    int status = 0;
    if (pid < 0) {
        return -1;
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

InteractiveChild::InteractiveChild(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                                   Io io)
{
    // Index 0 is the reading end and 1 the writing end, as pipe gives them. For a terminal, in[1]
    // is the master and in[0] the slave.
    int in[2], out[2];
    if (io == Terminal) {
        if (openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return;
        }
        // Duplicates let both modes close and keep the same four descriptors, and in_ and out_ be
        // closed independently.
        out[0] = dup(in[1]);
        out[1] = dup(in[0]);
    } else if (pipe(in) != 0 || pipe(out) != 0) {
        std::perror("pipe");
        return;
    }
    std::vector<std::string> environment = Environment(env);
    std::vector<char *> args = Pointers(argv), envp = Pointers(environment);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        if (io == Terminal) {
            // Only a session leader can take a controlling terminal, so this comes before the
            // ioctl.
            setsid();
            ioctl(in[0], TIOCSCTTY, 0);
        }
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1], null}) {
            close(fd);
        }
        // No report descriptor: a failed exec shows up as exit status 127, while Started() is
        // still true.
        Exec(args, envp, true, -1);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

InteractiveChild::~InteractiveChild()
{
    // Once exited_ is set the child has been reaped and its pid may be reused, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseFd(in_);
    CloseFd(out_);
}

bool InteractiveChild::Write(const std::string &data)
{
    return in_ >= 0 && write(in_, data.data(), data.size()) == (ssize_t)data.size();
}

void InteractiveChild::CloseInput()
{
    // Over pipes this ends the child's input. With a terminal, out_ still holds the master open.
    CloseFd(in_);
}

void InteractiveChild::ReadUntil(size_t bytes, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    // bytes counts all output since the start, not just new output: with 10 bytes already held,
    // asking for 10 returns at once.
    while (output_.size() < bytes && std::chrono::steady_clock::now() < end && !Exited()) {
        Pump(50);
    }
}

bool InteractiveChild::Exited()
{
    if (!exited_ && pid_ > 0) {
        int status;
        // A successful waitpid reaps the child and works only once, so the result is kept.
        // SIGKILL, for example, gives 128 + 9 = 137.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    return exited_;
}

int InteractiveChild::Wait(std::chrono::milliseconds timeout, bool *killed)
{
    *killed = false;
    if (pid_ <= 0) {
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
        if (!*killed && std::chrono::steady_clock::now() > end) {
            *killed = true;
            kill(pid_, SIGKILL);
        }
        // Draining while waiting lets a child blocked on a full output go on to its end.
        Pump(50);
    }
    // Helpers the program started may hold the output open: take what is there, not its end.
    while (Pump(200)) {
    }
    return status_;
}

// Appends at most one read to output_. True means bytes arrived; false covers silence for the
// given time, end of output and errors alike.
bool InteractiveChild::Pump(int milliseconds)
{
    if (out_ < 0) {
        return false;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    output_.append(buffer, (size_t)n);
    return true;
}

}  // namespace testing_support
