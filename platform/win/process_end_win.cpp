// The end of the process as state that every process service reads: whether the end has begun and
// on which thread, holding the other threads there, and the end of a key wait. It calls none of the
// other services, so each of them may read it while the end undoes what they made.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>

#include "platform/process.h"
#include "platform/win/win.h"

namespace {

volatile LONG g_ending;
volatile DWORD g_endingThread;
volatile LONG g_keyWaitEnded;
HANDLE g_keyWaitEnd;  // manual-reset event, set when a key wait is to end

}  // namespace

void PlatHoldThread(void)
{
    for (;;) {
        Sleep(INFINITE);
    }
}

void PlatWinMarkProcessEnd(void)
{
    g_endingThread = GetCurrentThreadId();
    InterlockedExchange(&g_ending, 1);
}

void PlatWinHoldIfInterrupted(void)
{
    if (g_ending != 0 && GetCurrentThreadId() != g_endingThread) {
        PlatHoldThread();
    }
}

int PlatRunInterrupted(void)
{
    MemoryBarrier();
    return g_ending != 0 && GetCurrentThreadId() != g_endingThread;
}

void PlatWinOpenKeyWaitEvent(void)
{
    if (g_keyWaitEnd == NULL) {
        g_keyWaitEnd = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
}

void PlatEndKeyWait(void)
{
    InterlockedExchange(&g_keyWaitEnded, 1);
    if (g_keyWaitEnd != NULL) {
        SetEvent(g_keyWaitEnd);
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
