// Child processes of POSIX hosts: a Windows command line split into arguments as the Microsoft C
// runtime splits it, and the program started with them and waited for.
#include "platform/process.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

extern char **environ;

namespace {

constexpr int kMaxArgs = 64;

// Splits a command line as the Microsoft C runtime does into argv[]. The program name (argv[0]) is
// everything up to the first blank or tab, or, when it begins with a quotation mark, everything up
// to the next one, with no backslash processing. For the other arguments: blanks and tabs outside
// quotation marks separate arguments; 2n backslashes followed by a quotation mark give n
// backslashes and the mark toggles quoting; 2n+1 backslashes followed by a mark give n backslashes
// and a literal mark; inside quotation marks a doubled mark gives one literal mark; other
// backslashes are literal. Returns the argument count, -1 when the buffers are too small.
int SplitCommandLine(const wchar_t *line, wchar_t *storage, size_t storageLength, wchar_t **argv,
                     int maxArgs)
{
    size_t used = 0;
    int argc = 0;
    const wchar_t *p = line;
    auto put = [&](wchar_t c) {
        if (used >= storageLength) {
            return false;
        }
        storage[used++] = c;
        return true;
    };

    // Program name.
    if (*p != L'\0') {
        argv[argc++] = storage + used;
        if (*p == L'"') {
            p++;
            while (*p != L'\0' && *p != L'"') {
                if (!put(*p++)) {
                    return -1;
                }
            }
            if (*p == L'"') {
                p++;
            }
        } else {
            while (*p != L'\0' && *p != L' ' && *p != L'\t') {
                if (!put(*p++)) {
                    return -1;
                }
            }
        }
        if (!put(L'\0')) {
            return -1;
        }
    }

    for (;;) {
        while (*p == L' ' || *p == L'\t') {
            p++;
        }
        if (*p == L'\0') {
            break;
        }
        if (argc >= maxArgs - 1) {
            return -1;
        }
        argv[argc++] = storage + used;
        bool quoted = false;
        while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\') {
                    slashes++;
                    p++;
                }
                if (*p == L'"') {
                    for (size_t i = 0; i < slashes / 2; i++) {
                        if (!put(L'\\')) {
                            return -1;
                        }
                    }
                    if (slashes % 2 == 1) {
                        if (!put(L'"')) {
                            return -1;
                        }
                        p++;
                    }
                } else {
                    for (size_t i = 0; i < slashes; i++) {
                        if (!put(L'\\')) {
                            return -1;
                        }
                    }
                }
                continue;
            }
            if (*p == L'"') {
                if (quoted && p[1] == L'"') {
                    if (!put(L'"')) {
                        return -1;
                    }
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                p++;
                continue;
            }
            if (!put(*p++)) {
                return -1;
            }
        }
        if (!put(L'\0')) {
            return -1;
        }
    }
    argv[argc] = NULL;
    return argc;
}

}  // namespace

int PlatPosixSplitCommandLine(const wchar_t *line, wchar_t *storage, size_t storageLength,
                              wchar_t **argv, int maxArgs)
{
    return SplitCommandLine(line, storage, storageLength, argv, maxArgs);
}

namespace {

// The running child, 0 when there is none; an interruption ends it from another thread and lets
// no other start after it.
pthread_mutex_t g_childLock = PTHREAD_MUTEX_INITIALIZER;
pid_t g_child;
bool g_noMoreChildren;

// Sleeps a few milliseconds of real time between looks at a running child.
void NapMs(long milliseconds)
{
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = milliseconds * 1000000L;
    nanosleep(&pause, NULL);
}

uint64_t RealMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

void CannotStart(const char *program, int error)
{
    wchar_t line[kPathBytes];
    wchar_t wideProgram[kPathBytes];
    uint32_t length = 0;
    if (!PlatPosixUtf8ToWide(program, wideProgram, kPathBytes, &length)) {
        wcscpy(wideProgram, L"?");
    }
    swprintf(line, kPathBytes, L"PlatRunProcess: %ls could not be started: %s (errno %d)\n", wideProgram,
             strerror(error), error);
    PlatDebugOutput(line);
}

// Signals whose disposition a child starts with at the default, whatever this process set, unless
// they were ignored when this program started.
const int kDefaultInChild[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

// For a program opened as programFd on a file system mounted noexec (a temporary folder, say): a
// copy of it in an anonymous memory file, sealed so that nothing can change it any more, to be
// started instead of the file. -1 for a program on any other file system, or when no copy can be
// made (the file itself is then started, and refused as before).
int SealedCopyWhereNoexec(int programFd)
{
    struct statvfs fileSystem;
    if (fstatvfs(programFd, &fileSystem) != 0 || (fileSystem.f_flag & ST_NOEXEC) == 0) {
        return -1;
    }
    int copy = memfd_create("kx28t-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) {
        return -1;
    }
    char buffer[16384];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(programFd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(copy);
            return -1;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(copy, buffer + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                close(copy);
                return -1;
            }
            done += w;
        }
        offset += n;
    }
    if (fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(copy);
        return -1;
    }
    return copy;
}

// Runs in the forked child: only async-signal-safe calls until the program replaces it. programFd
// is what is started: the program's file, or its sealed copy. On failure the reason goes to the
// parent through report, and the child ends with 127.
[[noreturn]] void ExecInChild(int programFd, char *const argv[], const sigset_t *keepIgnored, int report)
{
    struct sigaction byDefault;
    memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal : kDefaultInChild) {
        if (!sigismember(keepIgnored, signal)) {
            sigaction(signal, &byDefault, NULL);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    // A script's interpreter reads the program through its descriptor: it stays open across exec.
    fcntl(programFd, F_SETFD, 0);
    fexecve(programFd, argv, environ);
    int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Starts program with argv and the caller's descriptors and waits for it, at most the child wait
// limit; 1 with its status when it ended by itself, 0 when it could not be started or was ended.
// The program is opened once and started from that descriptor (fexecve): what runs is the file
// opened, even if its path names another file by then. On a file system mounted noexec it is
// started from a sealed copy of what was opened.
int SpawnAndWait(const char *program, char *const argv[], uint32_t *exitStatus)
{
    int programFd = PlatPosixOpenForRun(program);
    if (programFd < 0) {
        CannotStart(program, errno);
        return 0;
    }
    // Any file can be started on Windows; here a program written by this run needs its owner's
    // execute permission, which is added when it is missing.
    struct stat st;
    if (fstat(programFd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0 &&
        st.st_uid == geteuid()) {
        fchmod(programFd, (st.st_mode & 07777) | S_IXUSR);
    }
    const int copyFd = SealedCopyWhereNoexec(programFd);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        if (copyFd >= 0) {
            close(copyFd);
        }
        close(programFd);
        CannotStart(program, error);
        return 0;
    }

    // A parent that set SIGCHLD to be ignored would have the child reaped by the system and the
    // wait fail (ECHILD): the default disposition holds while the child runs. The child itself
    // starts with the default dispositions and no blocked signals, whatever this process has, but
    // for the signals ignored when the program started, which stay ignored (under nohup a hang-up
    // must not end the verifier either); every signal stays blocked in this thread from the fork
    // until the child has reset them.
    sigset_t keepIgnored;
    PlatPosixIgnoredAtStart(&keepIgnored);
    struct sigaction previous;
    struct sigaction byDefault;
    memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, &previous);
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);

    pid_t pid = 0;
    int error = 0;
    pthread_mutex_lock(&g_childLock);
    if (g_noMoreChildren) {
        error = EINTR;
    } else {
        pid = fork();
        if (pid == 0) {
            close(report[0]);
            ExecInChild(copyFd >= 0 ? copyFd : programFd, argv, &keepIgnored, report[1]);
        }
        if (pid < 0) {
            error = errno;
        } else {
            g_child = pid;
        }
    }
    pthread_mutex_unlock(&g_childLock);
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
    close(report[1]);
    close(programFd);
    if (copyFd >= 0) {
        close(copyFd);
    }
    if (error == 0) {
        // The report closes without a word when the program has replaced the child.
        ssize_t n;
        do {
            n = read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof error) {
            error = 0;
        }
        if (error != 0) {
            while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
            }
            pthread_mutex_lock(&g_childLock);
            g_child = 0;
            pthread_mutex_unlock(&g_childLock);
        }
    }
    close(report[0]);
    if (error != 0) {
        sigaction(SIGCHLD, &previous, NULL);
        PlatPosixHoldIfInterrupted();
        CannotStart(program, error);
        return 0;
    }

    // Bounded: a child that has not ended within the limit is ended and gives no verdict.
    const uint64_t startMs = RealMs();
    const uint32_t limitMs = PlatCurrentChildWaitLimit();
    int status = 0;
    int ended = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = 1;
            break;
        }
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (RealMs() - startMs >= limitMs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            PlatPosixHoldIfInterrupted();
            wchar_t line[kPathBytes];
            wchar_t wideProgram[kPathBytes];
            uint32_t length = 0;
            if (!PlatPosixUtf8ToWide(program, wideProgram, kPathBytes, &length)) {
                wcscpy(wideProgram, L"?");
            }
            swprintf(line, kPathBytes, L"PlatRunProcess: %ls did not end within %lu ms and was ended\n",
                     wideProgram, (unsigned long)limitMs);
            PlatDebugOutput(line);
            break;
        }
        NapMs(10);
    }
    // A child ended by an interruption gives no verdict: this thread goes no further.
    PlatPosixHoldIfInterrupted();
    pthread_mutex_lock(&g_childLock);
    g_child = 0;
    pthread_mutex_unlock(&g_childLock);
    sigaction(SIGCHLD, &previous, NULL);
    if (!ended) {
        return 0;
    }
    if (WIFEXITED(status)) {
        // Only the low 8 bits of the child's status reach the parent on POSIX.
        *exitStatus = (uint32_t)WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by a signal never counts as success.
        *exitStatus = 128u + (uint32_t)WTERMSIG(status);
    } else {
        *exitStatus = 255;
    }
    return 1;
}

}  // namespace

void PlatPosixEndChild()
{
    pthread_mutex_lock(&g_childLock);
    g_noMoreChildren = true;
    if (g_child > 0) {
        kill(g_child, SIGKILL);
        // Reaped here or by the waiting thread, whichever comes first; either way it has ended.
        while (waitpid(g_child, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    pthread_mutex_unlock(&g_childLock);
}

int PlatRunProcess(const wchar_t *applicationPath, wchar_t *commandLine, uint32_t *exitStatus)
{
    wchar_t storage[kPathBytes];
    wchar_t *wideArgv[kMaxArgs];
    int argc = SplitCommandLine(commandLine, storage, kPathBytes, wideArgv, kMaxArgs);
    if (argc <= 0) {
        return 0;
    }

    // The arguments in UTF-8, one after the other in one buffer.
    char argBytes[kPathBytes * 2];
    char *argv[kMaxArgs];
    size_t used = 0;
    for (int i = 0; i < argc; i++) {
        if (!PlatPosixWideToUtf8(wideArgv[i], argBytes + used, sizeof argBytes - used)) {
            return 0;
        }
        argv[i] = argBytes + used;
        used += strlen(argv[i]) + 1;
    }
    argv[argc] = NULL;

    // Without an application name the program is the command line's first argument, taken as a
    // path (there is no search of PATH).
    char program[kPathBytes];
    if (applicationPath != NULL) {
        if (!PlatPosixWideToUtf8(applicationPath, program, sizeof program)) {
            return 0;
        }
    } else {
        size_t n = strlen(argv[0]);
        if (n + 1 > sizeof program) {
            return 0;
        }
        memcpy(program, argv[0], n + 1);
    }

    return SpawnAndWait(program, argv, exitStatus);
}

int PlatRunChild(const wchar_t *programPath, const wchar_t *argument, uint32_t *exitStatus)
{
    if (PlatChildHook hook = PlatCurrentChildHook()) {
        return hook(programPath, argument, exitStatus);
    }
    // The two arguments as they are: nothing is joined into a line and split again.
    char program[kPathBytes];
    char packagePath[kPathBytes];
    if (!PlatPosixWideToUtf8(programPath, program, sizeof program) ||
        !PlatPosixWideToUtf8(argument, packagePath, sizeof packagePath)) {
        return 0;
    }
    char *argv[3] = {program, packagePath, NULL};
    return SpawnAndWait(program, argv, exitStatus);
}
