// The run's log: lines, their time stamps and their order, above the platform's append-only file.

#include "updater/run_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/process.h"
#include "updater/messages.h"

enum { LOG_TEXT_CHARS = 2048 };

// The log's file (NULL when none is open or it was given up), the line being gathered, and its
// path for the report of a failure.
typedef int (*RunLogWriter)(const char *data, size_t count);
typedef struct RunLogLines {
    char line[1024];
    size_t used;
} RunLogLines;

static PlatLogFile *LogFile;
static RunLogLines Lines;
static const wchar_t *LogPath;

// Writes the gathered line with its time, and starts the next; non-zero unless a write failed.
static int RunLogFlushLine(RunLogLines *lines, RunLogWriter write)
{
    if (lines->used == 0)
        return 1;
    char out[sizeof lines->line + 32];
    time_t now = time(NULL);
    const struct tm *utc = gmtime(&now);
    size_t at = utc != NULL ? strftime(out, 32, "%Y-%m-%dT%H:%M:%SZ ", utc) : 0;
    memcpy(out + at, lines->line, lines->used);
    at += lines->used;
    out[at++] = '\n';
    lines->used = 0;
    return write(out, at);
}

// Adds UTF-8 text, writing each line it completes; non-zero unless a write failed. A line longer
// than the buffer is cut.
static int RunLogAddText(RunLogLines *lines, const char *text, size_t length, RunLogWriter write)
{
    int ok = 1;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n' || text[i] == '\r') {
            ok = RunLogFlushLine(lines, write) && ok;
        } else if (lines->used < sizeof lines->line) {
            lines->line[lines->used++] = text[i];
        }
    }
    return ok;
}

static int WriteToFile(const char *data, size_t count)
{
    return PlatAppendFile(LogFile, data, count);
}

// Reports that the log cannot be written: the message in code page 932, the path as the system
// gives it (wide), each converted to the console's encoding on its own.
static void ReportLogFailure(void)
{
    PlatPrintA("%s ", MsgLogFailed);
    PlatPrintW(L"%ls\n", LogPath);
}

// Takes the log's lock: a thread other than the one ending the process is held here instead.
static void LockLog(void)
{
    PlatRunLock();
    if (PlatRunInterrupted()) {
        PlatRunUnlock();
        PlatHoldThread();
    }
}

// Appends under the lock; a failed write gives the log up (and returns non-zero then).
static int Append(const char *text, size_t length, int ownLine)
{
    LockLog();
    int failed = 0;
    if (LogFile != NULL) {
        if (ownLine)
            failed = !RunLogFlushLine(&Lines, WriteToFile);
        failed = failed || !RunLogAddText(&Lines, text, length, WriteToFile);
        if (failed) {
            PlatCloseAppendFile(LogFile);
            LogFile = NULL;
            PlatSetConsoleTee(NULL);
        }
    }
    PlatRunUnlock();
    return failed;
}

static void TeeToLog(const char *utf8, size_t length)
{
    // The report is printed once the lock is released: it is console text too.
    if (Append(utf8, length, 0))
        ReportLogFailure();
}

int RunLogOpen(const wchar_t *path)
{
    LogPath = path;
    PlatLogFile *file = PlatOpenAppendFile(path);
    if (file == NULL) {
        ReportLogFailure();
        return 0;
    }
    PlatRunLock();
    Lines.used = 0;
    LogFile = file;
    PlatRunUnlock();
    PlatSetConsoleTee(TeeToLog);
    return 1;
}

void RunLogLine(const char *format, ...)
{
    if (LogFile == NULL)
        return;
    char text[LOG_TEXT_CHARS];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t length = (size_t)n < sizeof text - 1 ? (size_t)n : sizeof text - 2;
    // The run's own lines are ASCII; anything else (a revision read from the drive) becomes '?', so
    // the log stays UTF-8.
    for (size_t i = 0; i < length; i++)
        if ((unsigned char)text[i] < 0x20 || (unsigned char)text[i] >= 0x7F)
            text[i] = '?';
    text[length++] = '\n';
    if (Append(text, length, 1))
        ReportLogFailure();
}

void RunLogEndLine(void)
{
    if (LogFile == NULL)
        return;
    if (Append("\n", 1, 0))
        ReportLogFailure();
}
