// The run's log on Windows (PlatOpenLog, PlatLogLine) and the console texts copied into it.
//
// Only a file on a disk is written. The path is opened without following a final reparse point
// (FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction as FILE is the object opened, and then
// refused), and what was opened must be a disk file (GetFileType == FILE_TYPE_DISK) that is neither
// a folder nor a reparse point: a named pipe, a console (CON), NUL, a serial port (COM1) or another
// device is refused with the log's failure message, and the run goes on without a log. Opening a
// pipe's client end does not wait for its server (a busy pipe fails at once), so no FILE holds the
// run.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/log_lines.h"
#include "platform/process.h"
#include "platform/win/win.h"

namespace {

enum { LOG_LINE_MAX = 2048, CODE_PAGE_JAPANESE = 932 };

// The run's log: its handle (INVALID_HANDLE_VALUE when none is open or it was given up), the line
// being gathered, and what is printed when it fails.
HANDLE g_log = INVALID_HANDLE_VALUE;
PlatLogLines g_logLines;
const char *g_logFailureMessage;
wchar_t g_logPath[MAX_PATH];

int WriteLog(const char *data, size_t count)
{
    DWORD written = 0;
    return WriteFile(g_log, data, (DWORD)count, &written, NULL) && written == count;
}

// The log cannot be opened or written: the user is told once, with the path as given (shown on a
// console as characters, narrowed to the ANSI code page for a redirected output).
void ReportLogFailure()
{
    PlatPrintA("%s ", g_logFailureMessage);
    PlatPrintW(L"%ls\n", g_logPath);
}

// The log cannot be written: it is given up and the user told once.
void GiveUpLog()
{
    CloseHandle(g_log);
    g_log = INVALID_HANDLE_VALUE;
    ReportLogFailure();
}

// True for an ordinary file on a disk: not a pipe, console or other device, not a folder, not a
// reparse point (a link opened as itself).
bool IsPlainDiskFile(HANDLE file)
{
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        return false;
    }
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

bool PlatWinLogOpen(void)
{
    return g_log != INVALID_HANDLE_VALUE;
}

void PlatWinLogWide(const wchar_t *text, int length)
{
    if (g_log == INVALID_HANDLE_VALUE || length <= 0) {
        return;
    }
    char utf8[LOG_LINE_MAX * 3];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, (int)sizeof(utf8), NULL, NULL);
    if (bytes > 0 && !PlatLogAddText(&g_logLines, utf8, (size_t)bytes, WriteLog)) {
        GiveUpLog();
    }
}

void PlatWinLogCp932(const char *text, int length)
{
    if (g_log == INVALID_HANDLE_VALUE || length <= 0) {
        return;
    }
    wchar_t wide[LOG_LINE_MAX];
    int units = MultiByteToWideChar(CODE_PAGE_JAPANESE, 0, text, length, wide, LOG_LINE_MAX);
    PlatWinLogWide(wide, units);
}

int PlatOpenLog(const wchar_t *path, const char *failureMessage)
{
    g_logFailureMessage = failureMessage;
    lstrcpynW(g_logPath, path, MAX_PATH);
    // Appended to, and readable by others while the run writes it.
    HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (log != INVALID_HANDLE_VALUE && !IsPlainDiskFile(log)) {
        CloseHandle(log);
        log = INVALID_HANDLE_VALUE;
    }
    if (log == INVALID_HANDLE_VALUE) {
        ReportLogFailure();
        return 0;
    }
    g_logLines.used = 0;
    g_log = log;
    return 1;
}

void PlatLogLine(const char *format, ...)
{
    if (g_log == INVALID_HANDLE_VALUE) {
        return;
    }
    char text[LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    if (length < 0 || length >= LOG_LINE_MAX - 1) {
        text[LOG_LINE_MAX - 2] = '\0';
        length = (int)strlen(text);
    }
    // A line of its own, also when a console text has left one open.
    if (!PlatLogFlushLine(&g_logLines, WriteLog)) {
        GiveUpLog();
        return;
    }
    text[length++] = '\n';
    PlatWinLogCp932(text, length);
}
