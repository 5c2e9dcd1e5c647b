// Console of POSIX hosts: formatted output, one key, and the debugger output channel. Like the
// Windows host, they hand the texts to the console hook as wide characters while one is set.
//
// Everything here works from fixed buffers and file descriptors, without the heap and without stdio
// buffering, so that console output reaches file descriptor 1 in exactly the order the program
// prints it, also interleaved with the output of a child process that shares the descriptor.
#include "platform/process.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

namespace {

// Formatted console texts of the product are a few lines at most.
constexpr size_t kConsoleChars = 4096;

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

}  // namespace

void PlatPosixCheckConsole()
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

namespace {

// Converts code page 932 text with converter, handing the result to emit piece by piece; a
// character that has no counterpart in the target is given as replacement, and the rest of the
// text still goes on.
template <typename Emit>
void ConvertCp932(iconv_t converter, const char *text, size_t length, const char *replacement,
                  size_t replacementLength, Emit emit)
{
    char out[kConsoleChars * 4];
    char *in = const_cast<char *>(text);
    size_t inLeft = length;
    iconv(converter, NULL, NULL, NULL, NULL);
    while (inLeft > 0) {
        char *outPtr = out;
        size_t outLeft = sizeof out;
        size_t r = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
        emit(out, (size_t)(outPtr - out));
        if (r == (size_t)-1 && errno != E2BIG) {
            // EILSEQ or EINVAL: a character the target cannot show, or a truncated one. Skip the
            // whole character: one byte, or two after a lead byte of a double-byte character.
            const unsigned char lead = (unsigned char)*in;
            const size_t skip = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) && inLeft >= 2 ? 2 : 1;
            emit(replacement, replacementLength);
            in += skip;
            inLeft -= skip;
        }
    }
}

// Shows code page 932 bytes on the terminal in its own encoding ('?' for what it cannot show).
void WriteConvertedToTerminal(const char *text, size_t length)
{
    ConvertCp932(g_toTerminal, text, length, "?", 1,
                 [](const char *piece, size_t count) { WriteAll(STDOUT_FILENO, piece, count); });
}

// Hands code page 932 text to the hook standing in for a console, as wide characters.
void GiveToConsoleHook(PlatConsoleHook hook, const char *text, size_t length)
{
    static iconv_t toWide = iconv_open("WCHAR_T", "CP932");
    if (toWide == (iconv_t)-1) {
        return;
    }
    // One wide character at most for each byte of code page 932 text.
    wchar_t wide[kConsoleChars];
    size_t bytes = 0;
    static const wchar_t kReplacement = L'?';
    ConvertCp932(toWide, text, length, (const char *)&kReplacement, sizeof kReplacement,
                 [&](const char *piece, size_t count) {
                     if (bytes + count <= sizeof wide) {
                         memcpy((char *)wide + bytes, piece, count);
                         bytes += count;
                     }
                 });
    hook(wide, (uint32_t)(bytes / sizeof(wchar_t)));
}

}  // namespace

namespace {

PlatConsoleTee g_tee;

// Hands code page 932 text to the tee in UTF-8.
void TeeCp932(const char *text, size_t length)
{
    PlatConsoleTee tee = g_tee;
    if (tee == NULL) {
        return;
    }
    static iconv_t toUtf8 = iconv_open("UTF-8", "CP932");
    if (toUtf8 == (iconv_t)-1) {
        tee(text, length);
        return;
    }
    ConvertCp932(toUtf8, text, length, "?", 1, [tee](const char *piece, size_t count) { tee(piece, count); });
}

}  // namespace

void PlatSetConsoleTee(PlatConsoleTee tee)
{
    g_tee = tee;
}

struct PlatLogFile {
    int fd;
};

PlatLogFile *PlatOpenAppendFile(const wchar_t *path)
{
    static PlatLogFile opened;
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        return NULL;
    }
    // Only a regular file is written: a symbolic link as the last component is not followed (another
    // user may have planted it in a shared folder), a FIFO does not hold the run in open (without a
    // reader it is refused at once, with one it is not a regular file), and a device or a
    // directory is refused.
    int fd = open(utf8, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_APPEND) != 0)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        return NULL;
    }
    opened.fd = fd;
    return &opened;
}

int PlatAppendFile(PlatLogFile *file, const char *data, size_t count)
{
    while (count > 0) {
        ssize_t n = write(file->fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        data += n;
        count -= (size_t)n;
    }
    return 1;
}

void PlatCloseAppendFile(PlatLogFile *file)
{
    close(file->fd);
    file->fd = -1;
}

void PlatPrintA(const char *format, ...)
{
    PlatPosixHoldIfInterrupted();
    char text[kConsoleChars];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    TeeCp932(text, length);
    PlatConsoleHook hook = PlatCurrentConsoleHook();
    if (hook != NULL) {
        GiveToConsoleHook(hook, text, length);
        return;
    }
    PlatPosixCheckConsole();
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
    PlatPosixHoldIfInterrupted();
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
    PlatConsoleTee tee = g_tee;
    if (tee != NULL) {
        char utf8[kConsoleChars * 4];
        if (PlatPosixWideToUtf8(text, utf8, sizeof utf8)) {
            tee(utf8, strlen(utf8));
        }
    }
    PlatConsoleHook hook = PlatCurrentConsoleHook();
    if (hook != NULL) {
        hook(text, (uint32_t)n);
        return;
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

namespace {

// The terminal's settings while a key wait has changed them, for an interruption to restore.
struct termios g_savedTerminal;
volatile bool g_terminalChanged;

}  // namespace

void PlatPosixRestoreTerminal()
{
    if (g_terminalChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_terminalChanged = false;
    }
}

namespace {

// Reads one byte of standard input into c, unless an interruption ends the wait first (then -1);
// read's result otherwise.
ssize_t ReadKey(unsigned char *c)
{
    for (;;) {
        if (PlatPosixKeyWaitEnded()) {
            return -1;
        }
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {PlatPosixKeyWaitEndFd(), POLLIN, 0}};
        if (poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            return -1;
        }
        if (PlatPosixKeyWaitEnded()) {
            return -1;
        }
        if (fds[0].revents != 0) {
            ssize_t n = read(STDIN_FILENO, c, 1);
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }
}

}  // namespace

int PlatGetKey(void)
{
    PlatPosixHoldIfInterrupted();
    PlatKeyHook hook = PlatCurrentKeyHook();
    if (hook != NULL) {
        int key = hook();
        return PlatPosixKeyWaitEnded() ? -1 : key;
    }
    unsigned char c;
    ssize_t n;
    struct termios saved;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        // Only a key pressed at the prompt answers it: what was typed before (during the flash
        // write, say) is discarded, before echo goes off, so that no key typed after that is lost.
        tcflush(STDIN_FILENO, TCIFLUSH);
        // One key without echo and without waiting for a line.
        struct termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_savedTerminal = saved;
        g_terminalChanged = true;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        n = ReadKey(&c);
        PlatPosixHoldIfInterrupted();  // the watcher restores the terminal itself
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        g_terminalChanged = false;
    } else {
        n = ReadKey(&c);
    }
    return n == 1 ? (int)c : -1;
}

PlatInputFacts PlatInputFactsNow(void)
{
    PlatInputFactsHook hook = PlatCurrentInputFactsHook();
    PlatInputFacts facts;
    if (hook != NULL) {
        facts = hook();
    } else {
        memset(&facts, 0, sizeof facts);
        facts.terminal = isatty(STDIN_FILENO) != 0;
        // A job in the background that touches its terminal is stopped (SIGTTOU, SIGTTIN).
        facts.foreground = facts.terminal && tcgetpgrp(STDIN_FILENO) == getpgrp();
    }
    facts.keyStandIn = PlatCurrentKeyHook() != NULL;
    return facts;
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

uint32_t PlatWideArgument(const char *argument, wchar_t *buffer, uint32_t bufferLength)
{
    uint32_t length = 0;
    return PlatPosixUtf8ToWide(argument, buffer, bufferLength, &length) ? length : 0;
}
