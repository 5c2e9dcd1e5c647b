// Child processes of POSIX hosts: a Windows command line split into arguments as the Microsoft C
// runtime splits it, and the program started with them and waited for.
#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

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

    // Any file can be started on Windows; here a program written by this run needs its owner's
    // execute permission, which is added when it is missing.
    struct stat st;
    if (stat(program, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0 &&
        st.st_uid == geteuid()) {
        chmod(program, (st.st_mode & 07777) | S_IXUSR);
    }

    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) {
        return 0;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 0;
        }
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
