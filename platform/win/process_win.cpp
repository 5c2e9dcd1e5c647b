// Process services of a Windows machine, on the C run-time library and the Win32 API.
//
// Console output goes one of two ways, chosen at every print:
// - Standard output is a console (GetConsoleMode succeeds on it): the text is shown as characters,
//   whatever the console's code page. Narrow code page 932 text is converted to UTF-16
//   (MultiByteToWideChar with code page 932) and, like wide text, written with WriteConsoleW.
// - Standard output is redirected (a file, a pipe): it receives exactly the bytes the product
//   formats. Standard output is switched to binary mode once, so narrow code page 932 text goes out
//   as it is and "\n" without an added "\r". Wide output is formatted with the wide printf family
//   and narrowed to the ANSI code page before it joins the same stdout stream, which keeps narrow
//   and wide output in the order they were printed (a binary-mode stream would otherwise receive
//   wide text as raw UTF-16).
// Wide forms of the resource type names (RT_RCDATA).
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"

enum { WIDE_LINE_MAX = 1024, NARROW_LINE_MAX = 2048, CODE_PAGE_JAPANESE = 932, CHILD_COMMAND_LINE_CHARS = 260 };

void PlatProcessInit(void)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

// Non-zero when standard output is shown as characters: a console, or the hook standing in for one.
static int OutputIsConsole(void)
{
    DWORD mode = 0;
    return PlatCurrentConsoleHook() != NULL || GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Shows wide text on the console (or hands it to the hook standing in for one).
static void WriteToConsole(const wchar_t *text, int length)
{
    PlatConsoleHook hook = PlatCurrentConsoleHook();
    if (hook != NULL) {
        hook(text, (uint32_t)length);
        return;
    }
    // Whatever the C runtime still holds was printed first.
    fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(out, text, (DWORD)length, &written, NULL) || written == 0) {
            return;
        }
        text += written;
        length -= (int)written;
    }
}

void PlatPrintA(const char *format, ...)
{
    PlatWinHoldIfInterrupted();
    va_list args;

    va_start(args, format);
    if (PlatWinLogOpen()) {
        va_list copy;
        va_copy(copy, args);
        char logged[NARROW_LINE_MAX];
        int n = vsnprintf(logged, sizeof(logged), format, copy);
        va_end(copy);
        PlatWinLogCp932(logged, n < 0 ? 0 : n < NARROW_LINE_MAX ? n : NARROW_LINE_MAX - 1);
    }
    if (!OutputIsConsole()) {
        vprintf(format, args);
        va_end(args);
        return;
    }
    char narrow[NARROW_LINE_MAX];
    int length = vsnprintf(narrow, sizeof(narrow), format, args);
    va_end(args);
    if (length < 0 || length >= NARROW_LINE_MAX) {
        narrow[NARROW_LINE_MAX - 1] = '\0';
        length = (int)strlen(narrow);
    }
    if (length == 0) {
        return;
    }
    // One UTF-16 unit at most for each byte of code page 932 text.
    wchar_t wide[NARROW_LINE_MAX];
    int units = MultiByteToWideChar(CODE_PAGE_JAPANESE, 0, narrow, length, wide, NARROW_LINE_MAX);
    if (units > 0) {
        WriteToConsole(wide, units);
    } else {
        // The system cannot convert code page 932: the bytes, as a redirected output gets them.
        fwrite(narrow, 1, (size_t)length, stdout);
    }
}

void PlatPrintW(const wchar_t *format, ...)
{
    PlatWinHoldIfInterrupted();
    wchar_t wide[WIDE_LINE_MAX];
    char narrow[WIDE_LINE_MAX * 2];
    va_list args;

    va_start(args, format);
    int length = vswprintf(wide, WIDE_LINE_MAX, format, args);
    va_end(args);
    if (length < 0 || length >= WIDE_LINE_MAX) {
        // Too long for the line buffer (MinGW's vswprintf answers the full length, others -1):
        // print what was formatted.
        wide[WIDE_LINE_MAX - 1] = L'\0';
        length = (int)wcslen(wide);
    }
    if (length == 0) {
        return;
    }
    PlatWinLogWide(wide, length);
    if (OutputIsConsole()) {
        WriteToConsole(wide, length);
        return;
    }
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, narrow, (int)sizeof(narrow), NULL, NULL);
    if (bytes > 0) {
        fwrite(narrow, 1, (size_t)bytes, stdout);
    }
}

int PlatGetKey(void)
{
    PlatWinHoldIfInterrupted();
    PlatKeyHook hook = PlatCurrentKeyHook();
    if (hook != NULL) {
        int key = hook();
        return PlatWinKeyWaitEnded() ? -1 : key;
    }
    if (PlatWinKeyWaitEnded()) {
        return -1;
    }
    fflush(stdout);
    // _getch reads the console's own input and ignores a redirected standard input; a key that
    // comes through a pipe or file is read from there instead, and its end answers EOF at once.
    DWORD mode = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(input, &mode)) {
        // Only a key pressed at the prompt answers it: keys typed before (during a long flash
        // write, say) are discarded.
        FlushConsoleInputBuffer(input);
        // The console's input, or the end of the wait that an interruption signals.
        HANDLE waits[2] = {input, PlatWinKeyWaitEndEvent()};
        DWORD count = waits[1] != NULL ? 2 : 1;
        while (!_kbhit()) {
            if (PlatWinKeyWaitEnded()) {
                return -1;
            }
            WaitForMultipleObjects(count, waits, FALSE, INFINITE);
            if (PlatWinKeyWaitEnded()) {
                return -1;
            }
        }
        return _getch();
    }
    return getchar();
}

int PlatKeyWaitPossible(void)
{
    if (PlatCurrentKeyHook() != NULL) {
        return 1;
    }
    PlatInputFactsHook hook = PlatCurrentInputFactsHook();
    if (hook != NULL) {
        return PlatKeyWaitOnFacts(hook());
    }
    // A console that nobody sees (no window; a service in Session 0) has no one at its keyboard.
    PlatInputFacts facts;
    ZeroMemory(&facts, sizeof(facts));
    DWORD mode = 0;
    facts.console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    facts.consoleWindow = GetConsoleWindow() != NULL;
    DWORD sessionId = 0;
    facts.sessionId = ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) ? (uint32_t)sessionId : 0;
    return PlatKeyWaitOnFacts(facts);
}

uint32_t PlatWideArgument(const char *argument, wchar_t *buffer, uint32_t bufferLength)
{
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argument, -1, buffer, (int)bufferLength);
    return units > 0 ? (uint32_t)(units - 1) : 0;
}

void PlatSleep(uint32_t milliseconds)
{
    PlatWinHoldIfInterrupted();
    PlatSleepHook hook = PlatCurrentSleepHook();
    if (hook != NULL) {
        hook(milliseconds);
        return;
    }
    Sleep(milliseconds);
}

uint32_t PlatTickCount(void)
{
    PlatClockHook hook = PlatCurrentClockHook();
    if (hook != NULL) {
        return hook();
    }
    return GetTickCount();
}

void PlatDebugOutput(const wchar_t *text)
{
    PlatDebugHook hook = PlatCurrentDebugHook();
    if (hook != NULL) {
        hook(text);
    }
    OutputDebugStringW(text);
}

void PlatExitProcess(int status)
{
    fflush(stdout);
    exit(status);
}

uint32_t PlatExitStatusBits(void)
{
    return 32;
}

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

PlatInterruptHandler g_interruptHandler;
volatile LONG g_interrupted;
volatile DWORD g_controlThread;
volatile LONG g_phase = PLAT_PHASE_PREPARING;
volatile LONG g_keyWaitEnded;
volatile LONG g_noticeGiven;
HANDLE g_keyWaitEnd;    // manual-reset event, set when a key wait is to end
volatile LONG g_taken;  // events taken, for PlatRaiseInterruptForTest

// Runs on a thread of its own, made by the system for the event.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (g_interrupted == 0) {
        LONG phase = g_phase;
        if (phase == PLAT_PHASE_OUTCOME_KNOWN) {
            // The outcome is known: the key wait ends and the run goes on to its end.
            InterlockedExchange(&g_keyWaitEnded, 1);
            if (g_keyWaitEnd != NULL) {
                SetEvent(g_keyWaitEnd);
            }
            InterlockedIncrement(&g_taken);
            if (event == CTRL_CLOSE_EVENT) {
                // Returning would end the process at once: the run ends it itself, within the
                // system's bound.
                Sleep(INFINITE);
            }
            return TRUE;
        }
        if (phase == PLAT_PHASE_FLASH_WRITE && event != CTRL_CLOSE_EVENT) {
            // The drive writes its flash whatever happens: the run follows it to its result.
            if (InterlockedCompareExchange(&g_noticeGiven, 1, 0) == 0) {
                g_interruptHandler(0);
                fflush(stdout);
            }
            InterlockedIncrement(&g_taken);
            return TRUE;
        }
    }
    // The first event that ends the run is followed through; a later one waits for the process to
    // end.
    if (InterlockedCompareExchange(&g_interrupted, 1, 0) != 0) {
        Sleep(INFINITE);
    }
    // From here on the rest of the program is held where it reaches the process services next.
    g_controlThread = GetCurrentThreadId();
    MemoryBarrier();
    InterlockedIncrement(&g_taken);
    EndChild();
    PlatWinRemoveTempFiles();
    int status = g_interruptHandler(1);
    fflush(stdout);
    // Nothing else of the process runs on: no exit handlers behind the main thread's back.
    ExitProcess((UINT)status);
    return TRUE;
}

}  // namespace

void PlatWinHoldIfInterrupted(void)
{
    if (g_interrupted != 0 && GetCurrentThreadId() != g_controlThread) {
        Sleep(INFINITE);
    }
}

bool PlatWinKeyWaitEnded(void)
{
    return g_keyWaitEnded != 0;
}

HANDLE PlatWinKeyWaitEndEvent(void)
{
    return g_keyWaitEnd;
}

void PlatSetInterruptHandler(PlatInterruptHandler handler)
{
    bool first = g_interruptHandler == NULL;
    g_interruptHandler = handler;
    if (first) {
        g_keyWaitEnd = CreateEventW(NULL, TRUE, FALSE, NULL);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
}

void PlatSetRunPhase(int phase)
{
    InterlockedExchange(&g_phase, (LONG)phase);
}

int PlatRunPhaseForTest(void)
{
    return (int)g_phase;
}

int PlatRunInterrupted(void)
{
    MemoryBarrier();
    return g_interrupted != 0;
}

int PlatRaiseInterruptForTest(const char *name)
{
    if (strcmp(name, "INT") != 0) {
        return 0;
    }
    LONG before = g_taken;
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        return 0;
    }
    for (int waited = 0; g_taken == before && waited < 5000; waited += 10) {
        Sleep(10);
    }
    return 1;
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

const void *PlatFindEmbeddedData(int id, uint32_t *size)
{
    const void *data = PlatEmbeddedDataOverride(id, size);
    if (data != NULL) {
        return data;
    }
    HRSRC resource = FindResourceW(NULL, MAKEINTRESOURCEW(id), RT_RCDATA);
    if (resource == NULL) {
        return NULL;
    }
    HGLOBAL loaded = LoadResource(NULL, resource);
    if (loaded == NULL) {
        return NULL;
    }
    data = LockResource(loaded);
    if (data == NULL) {
        return NULL;
    }
    *size = SizeofResource(NULL, resource);
    return data;
}
