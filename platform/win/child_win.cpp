// Child processes of a Windows machine: the verifier started with the caller's standard handles,
// waited for within its bound, and ended by an interruption.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"

enum { WIDE_LINE_MAX = 1024, CHILD_COMMAND_LINE_CHARS = 260 };

namespace {

// The running child, NULL when there is none; an interruption ends it from the console control
// thread and lets no other start after it.
CRITICAL_SECTION g_childLock;
struct ChildLockMaker {
    ChildLockMaker() { InitializeCriticalSection(&g_childLock); }
} g_childLockMaker;
HANDLE g_child;
bool g_noMoreChildren;

void LockChild() { EnterCriticalSection(&g_childLock); }

// Starts the child and waits for it, at most the child wait limit. hold, when not NULL, is closed
// once the child has started (or could not be).
int StartAndWait(const wchar_t *applicationPath, wchar_t *commandLine, HANDLE hold, uint32_t *exitStatus)
{
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    DWORD status = 0;

    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.wShowWindow = SW_HIDE;
    ZeroMemory(&pi, sizeof(pi));

    // The child writes to the same console: what is buffered here must come out before its text.
    fflush(stdout);
    LockChild();
    // The standard handles given in si reach the child only when handles are inherited, so the
    // verifier's own messages reach the same output as the updater's. Nothing this program opens is
    // inheritable: besides them, the child gets only what this program itself inherited.
    BOOL started = !g_noMoreChildren &&
                   CreateProcessW(applicationPath, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    DWORD error = started ? 0 : (g_noMoreChildren ? ERROR_OPERATION_ABORTED : GetLastError());
    if (started) {
        g_child = pi.hProcess;
    }
    LeaveCriticalSection(&g_childLock);
    if (hold != NULL) {
        CloseHandle(hold);
    }
    if (!started) {
        wchar_t line[WIDE_LINE_MAX];
        swprintf(line, WIDE_LINE_MAX, L"PlatRunProcess: %ls could not be started: error %lu\n",
                 applicationPath != NULL ? applicationPath : L"(command line)", (unsigned long)error);
        PlatDebugOutput(line);
        return 0;
    }
    // Bounded: a child that has not ended within the limit is ended and gives no verdict.
    DWORD waited = WaitForSingleObject(pi.hProcess, PlatCurrentChildWaitLimit());
    // A child ended by an interruption gives no verdict: this thread goes no further.
    PlatWinHoldIfInterrupted();
    LockChild();
    g_child = NULL;
    LeaveCriticalSection(&g_childLock);
    if (waited != WAIT_OBJECT_0) {
        PlatDebugOutput(L"PlatRunProcess: the child did not end within its time and was ended\n");
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return 0;
    }
    BOOL haveStatus = GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (!haveStatus) {
        // An exit status that cannot be read is no verdict of the program.
        PlatDebugOutput(L"PlatRunProcess: the child's exit status cannot be read\n");
        return 0;
    }
    *exitStatus = status;
    return 1;
}

// Ends the running child, if any, waits until it has gone (its program file cannot be deleted
// before), and lets no other start.
void EndChild()
{
    LockChild();
    g_noMoreChildren = true;
    if (g_child != NULL) {
        TerminateProcess(g_child, 1);
        WaitForSingleObject(g_child, 5000);
    }
    LeaveCriticalSection(&g_childLock);
}

}  // namespace

void PlatWinEndChild(void)
{
    EndChild();
}

int PlatRunProcess(const wchar_t *applicationPath, wchar_t *commandLine, uint32_t *exitStatus)
{
    return StartAndWait(applicationPath, commandLine, NULL, exitStatus);
}

int PlatRunChild(const wchar_t *programPath, const wchar_t *argument, uint32_t *exitStatus)
{
    PlatChildHook hook = PlatCurrentChildHook();
    if (hook != NULL) {
        return hook(programPath, argument, exitStatus);
    }
    // Windows hands a child one command line; a quotation mark in either path would move the
    // arguments the child splits from it.
    wchar_t commandLine[CHILD_COMMAND_LINE_CHARS];
    wchar_t line[WIDE_LINE_MAX];
    if (wcschr(programPath, L'"') != NULL || wcschr(argument, L'"') != NULL) {
        PlatDebugOutput(L"PlatRunChild: a path holds a quotation mark; the child is not started\n");
        return 0;
    }
    int length = swprintf(commandLine, CHILD_COMMAND_LINE_CHARS, L"\"%ls\" \"%ls\"", programPath, argument);
    if (length < 0 || length >= CHILD_COMMAND_LINE_CHARS) {
        PlatDebugOutput(L"PlatRunChild: the command line does not fit; the child is not started\n");
        return 0;
    }
    // The program file is held open without write or delete sharing until the child has started,
    // so nothing can replace it between its writing and its start.
    HANDLE hold = CreateFileW(programPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (hold == INVALID_HANDLE_VALUE) {
        swprintf(line, WIDE_LINE_MAX, L"PlatRunChild: %ls could not be held open: error %lu\n", programPath,
                 (unsigned long)GetLastError());
        PlatDebugOutput(line);
        return 0;
    }
    return StartAndWait(programPath, commandLine, hold, exitStatus);
}

