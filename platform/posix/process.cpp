// Process services for POSIX hosts.
//
// Everything here works from fixed buffers and file descriptors, without the heap and without stdio
// buffering, so that console output reaches file descriptor 1 in exactly the order the program
// prints it, also interleaved with the output of a child process that shares the descriptor.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

extern char **environ;

namespace {

// Longest path handled in UTF-8 bytes; the product's own path buffers hold 260 wide characters.
constexpr size_t kPathBytes = 4096;

// Formatted console texts of the product are a few lines at most.
constexpr size_t kConsoleChars = 4096;

// ---- console ----------------------------------------------------------------------------------

bool g_consoleChecked;
bool g_stdoutIsTerminal;
iconv_t g_toTerminal = (iconv_t)-1;  // code page 932 to the terminal's encoding, when a terminal

void WriteAll(int fd, const char *data, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        count -= (size_t)n;
    }
}

void CheckConsole()
{
    if (g_consoleChecked) {
        return;
    }
    g_consoleChecked = true;
    g_stdoutIsTerminal = isatty(STDOUT_FILENO) != 0;
    if (g_stdoutIsTerminal) {
        g_toTerminal = iconv_open(nl_langinfo(CODESET), "CP932");
    }
}

// Shows code page 932 bytes on the terminal in its own encoding; a character that has no
// counterpart there is shown as '?', and the rest of the text still goes out.
void WriteConvertedToTerminal(const char *text, size_t length)
{
    char out[kConsoleChars * 4];
    char *in = const_cast<char *>(text);
    size_t inLeft = length;
    iconv(g_toTerminal, NULL, NULL, NULL, NULL);
    while (inLeft > 0) {
        char *outPtr = out;
        size_t outLeft = sizeof out;
        size_t r = iconv(g_toTerminal, &in, &inLeft, &outPtr, &outLeft);
        WriteAll(STDOUT_FILENO, out, (size_t)(outPtr - out));
        if (r == (size_t)-1 && errno != E2BIG) {
            // EILSEQ or EINVAL: a character the terminal cannot show, or a truncated one. Skip the
            // whole character: one byte, or two after a lead byte of a double-byte character.
            const unsigned char lead = (unsigned char)*in;
            const size_t skip = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) && inLeft >= 2 ? 2 : 1;
            WriteAll(STDOUT_FILENO, "?", 1);
            in += skip;
            inLeft -= skip;
        }
    }
}

// ---- temporary folder -------------------------------------------------------------------------

// The private folder of this run, with its trailing '/'; empty until created and after removal.
char g_tempFolder[kPathBytes];
bool g_tempCleanupRegistered;

void RemoveTempFolder()
{
    if (g_tempFolder[0] != '\0') {
        // rmdir removes only an empty folder: files the run left behind keep it (and are visible).
        if (rmdir(g_tempFolder) == 0) {
            g_tempFolder[0] = '\0';
        }
    }
}

// ---- files ------------------------------------------------------------------------------------

}  // namespace

struct PlatFile {
    int fd;  // -1 while the slot is free
};

namespace {

PlatFile g_files[8] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};

// ---- command line -----------------------------------------------------------------------------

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

void PlatProcessInit(void)
{
    setlocale(LC_ALL, "");
    CheckConsole();
}

void PlatPrintA(const char *format, ...)
{
    char text[kConsoleChars];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    CheckConsole();
    // Written to a terminal, the bytes are shown as a code page 932 console shows them; written to
    // a file or a pipe, they pass unchanged, as they do on Windows.
    if (g_stdoutIsTerminal && g_toTerminal != (iconv_t)-1) {
        WriteConvertedToTerminal(text, length);
    } else {
        WriteAll(STDOUT_FILENO, text, length);
    }
}

void PlatPrintW(const wchar_t *format, ...)
{
    wchar_t text[kConsoleChars];
    va_list args;
    va_start(args, format);
    int n = vswprintf(text, kConsoleChars, format, args);
    va_end(args);
    if (n < 0) {
        // vswprintf fails when the text does not fit; what was formatted is still shown.
        text[kConsoleChars - 1] = L'\0';
        n = (int)wcslen(text);
    }
    // Converted to the locale's encoding and written as bytes, so stdout never takes a wide
    // orientation and narrow and wide texts keep their order.
    char out[kConsoleChars * 4];
    size_t used = 0;
    mbstate_t state;
    memset(&state, 0, sizeof state);
    for (int i = 0; i < n; i++) {
        char mb[MB_LEN_MAX];
        size_t k = wcrtomb(mb, text[i], &state);
        if (k == (size_t)-1) {
            mb[0] = '?';
            k = 1;
            memset(&state, 0, sizeof state);
        }
        if (used + k > sizeof out) {
            break;
        }
        memcpy(out + used, mb, k);
        used += k;
    }
    WriteAll(STDOUT_FILENO, out, used);
}

int PlatGetKey(void)
{
    PlatKeyHook hook = PlatCurrentKeyHook();
    if (hook != NULL) {
        return hook();
    }
    unsigned char c;
    ssize_t n;
    struct termios saved;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        // One key without echo and without waiting for a line.
        struct termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        do {
            n = read(STDIN_FILENO, &c, 1);
        } while (n < 0 && errno == EINTR);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    } else {
        do {
            n = read(STDIN_FILENO, &c, 1);
        } while (n < 0 && errno == EINTR);
    }
    return n == 1 ? (int)c : -1;
}

void PlatSleep(uint32_t milliseconds)
{
    PlatSleepHook hook = PlatCurrentSleepHook();
    if (hook != NULL) {
        hook(milliseconds);
        return;
    }
    struct timespec left;
    left.tv_sec = (time_t)(milliseconds / 1000);
    left.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t PlatTickCount(void)
{
    PlatClockHook hook = PlatCurrentClockHook();
    if (hook != NULL) {
        return hook();
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Kept to the low 32 bits, so it wraps like the Windows tick count.
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

void PlatDebugOutput(const wchar_t *text)
{
    // POSIX has no debugger output channel of the system: the text reaches only the hook, and
    // stderr when KX28T_DEBUG_OUTPUT is set in the environment.
    PlatDebugHook hook = PlatCurrentDebugHook();
    if (hook != NULL) {
        hook(text);
    }
    const char *flag = getenv("KX28T_DEBUG_OUTPUT");
    if (flag != NULL && flag[0] != '\0') {
        char out[kConsoleChars];
        if (PlatPosixWideToUtf8(text, out, sizeof out)) {
            WriteAll(STDERR_FILENO, out, strlen(out));
        }
    }
}

void PlatExitProcess(int status)
{
    exit(status);
}

uint32_t PlatGetTempPath(uint32_t bufferLength, wchar_t *buffer)
{
    if (g_tempFolder[0] == '\0') {
        // A fresh private folder (mode 0700) for this run, under TMPDIR or else /tmp.
        const char *base = getenv("TMPDIR");
        if (base == NULL || base[0] == '\0') {
            base = "/tmp";
        }
        size_t baseLength = strlen(base);
        while (baseLength > 1 && base[baseLength - 1] == '/') {
            baseLength--;
        }
        static const char kName[] = "/kx28t-XXXXXX";
        char folder[kPathBytes];
        if (baseLength + sizeof kName + 1 > sizeof folder) {
            return 0;
        }
        memcpy(folder, base, baseLength);
        memcpy(folder + baseLength, kName, sizeof kName);
        // Check the fit before creating anything, so a path that is too long leaves nothing behind.
        wchar_t wide[kPathBytes];
        uint32_t needed = 0;
        if (!PlatPosixUtf8ToWide(folder, wide, kPathBytes, &needed)) {
            return 0;
        }
        needed += 1;  // the trailing separator
        if (needed + 1 > bufferLength) {
            return needed + 1;
        }
        if (mkdtemp(folder) == NULL) {
            return 0;
        }
        size_t length = strlen(folder);
        folder[length] = '/';
        folder[length + 1] = '\0';
        memcpy(g_tempFolder, folder, length + 2);
        if (!g_tempCleanupRegistered) {
            g_tempCleanupRegistered = true;
            atexit(RemoveTempFolder);
        }
    }
    wchar_t wide[kPathBytes];
    uint32_t length = 0;
    if (!PlatPosixUtf8ToWide(g_tempFolder, wide, kPathBytes, &length)) {
        return 0;
    }
    if (length + 1 > bufferLength) {
        return length + 1;
    }
    wmemcpy(buffer, wide, length + 1);
    return length;
}

PlatFile *PlatCreateFile(const wchar_t *path)
{
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    for (PlatFile &f : g_files) {
        if (f.fd < 0) {
            int fd = open(utf8, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return NULL;
            }
            f.fd = fd;
            return &f;
        }
    }
    errno = EMFILE;
    return NULL;
}

size_t PlatWriteFile(PlatFile *file, const void *data, size_t count)
{
    const char *p = (const char *)data;
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(file->fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += (size_t)n;
    }
    return done;
}

void PlatCloseFile(PlatFile *file)
{
    close(file->fd);
    file->fd = -1;
}

int PlatDeleteFile(const wchar_t *path)
{
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        return 0;
    }
    if (unlink(utf8) != 0) {
        return 0;
    }
    // The private temporary folder goes with the last file in it.
    size_t folderLength = strlen(g_tempFolder);
    if (folderLength > 0 && strncmp(utf8, g_tempFolder, folderLength) == 0 &&
        strchr(utf8 + folderLength, '/') == NULL) {
        RemoveTempFolder();
    }
    return 1;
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

const void *PlatFindEmbeddedData(int id, uint32_t *size)
{
    uint32_t overrideSize = 0;
    const void *data = PlatEmbeddedDataOverride(id, &overrideSize);
    if (data != NULL) {
        *size = overrideSize;
        return data;
    }
    return PlatPosixLinkedEmbeddedData(id, size);
}
