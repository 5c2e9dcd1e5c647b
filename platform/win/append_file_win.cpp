// A file opened for appending on Windows (the run's log is written through it).
//
// Only a file on a disk is written. The path is opened without following a final reparse point
// (FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction as the path is the object opened, and
// then refused), and what was opened must be a disk file (GetFileType == FILE_TYPE_DISK) that is
// neither a folder nor a reparse point: a named pipe, a console (CON), NUL, a serial port (COM1) or
// another device is refused. Opening a pipe's client end does not wait for its server (a busy pipe
// fails at once), so no path holds the run.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>

#include "platform/process.h"
#include "platform/win/win.h"

struct PlatLogFile {
    HANDLE handle;
};

namespace {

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

PlatLogFile g_opened = {INVALID_HANDLE_VALUE};

}  // namespace

PlatLogFile *PlatOpenAppendFile(const wchar_t *path)
{
    // Appended to, and readable by others while the run writes it.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE && !IsPlainDiskFile(file)) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    if (file == INVALID_HANDLE_VALUE) {
        return NULL;
    }
    g_opened.handle = file;
    return &g_opened;
}

int PlatAppendFile(PlatLogFile *file, const char *data, size_t count)
{
    DWORD written = 0;
    return WriteFile(file->handle, data, (DWORD)count, &written, NULL) && written == count;
}

void PlatCloseAppendFile(PlatLogFile *file)
{
    CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
}
