// Process services of a Windows machine: start, sleeps, the tick count, the exit status's width
// and the executable's embedded data.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"

void PlatProcessInit(void)
{
    // Binary mode stops the C runtime from turning \n into \r\n on output and, for stdin below,
    // from taking Ctrl+Z as the end of input.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

void PlatSleep(uint32_t milliseconds)
{
    // Checked before the hook, so a thread held by the process end stays here even when sleeps are
    // replaced.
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
    // Wraps to 0 after about 49.7 days; elapsed time needs unsigned subtraction.
    return GetTickCount();
}

uint32_t PlatExitStatusBits(void)
{
    return 32;
}

// On the resource path *size is set only on success, and the returned memory belongs to the loaded
// module: callers must not free it.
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
