// Interruptions of a run on a Windows machine, as mechanics: Ctrl+C, Ctrl+Break and closing the
// console reach the console control handler (SetConsoleCtrlHandler) on a thread the system makes
// for the event, which hands each to the program's callback. What an interruption does is the
// program's decision; this file gives it the means: the process-wide lock, the end of the process
// begun on one thread (what it undoes; its state, which holds the other threads, and the end of a
// key wait are in process_end_win.cpp), and the end itself.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "platform/process.h"
#include "platform/win/win.h"

namespace {

CRITICAL_SECTION g_runLock;
struct RunLockMaker {
    RunLockMaker() { InitializeCriticalSection(&g_runLock); }
} g_runLockMaker;

PlatInterruptCallback volatile g_callback;
volatile LONG g_taken;  // events taken, for PlatRaiseInterruptForTest

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    PlatInterruptCallback callback = g_callback;
    if (callback != NULL) {
        callback(event == CTRL_CLOSE_EVENT ? PLAT_INTERRUPT_END : PLAT_INTERRUPT_KEYBOARD);
    }
    InterlockedIncrement(&g_taken);
    if (event == CTRL_CLOSE_EVENT) {
        // Returning would end the process at once: the run ends it itself, within the system's
        // bound.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void PlatRunLock(void)
{
    EnterCriticalSection(&g_runLock);
}

void PlatRunUnlock(void)
{
    LeaveCriticalSection(&g_runLock);
}

void PlatBeginProcessEnd(void)
{
    PlatWinMarkProcessEnd();
    InterlockedIncrement(&g_taken);
    PlatWinEndChild();
    PlatWinRemoveTempFiles();
}

void PlatEndProcessNow(int status)
{
    fflush(stdout);
    // Nothing else of the process runs on: no exit handlers behind another thread's back.
    ExitProcess((UINT)status);
}

void PlatWatchInterrupts(PlatInterruptCallback callback)
{
    bool first = g_callback == NULL;
    g_callback = callback;
    if (first) {
        PlatWinOpenKeyWaitEvent();
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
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
