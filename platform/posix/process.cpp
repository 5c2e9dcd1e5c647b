// Process services of POSIX hosts: start, end, sleeps and the tick count.
#include "platform/process.h"

#include <errno.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

void PlatProcessInit(void)
{
    setlocale(LC_ALL, "");
    PlatPosixCheckConsole();
}

void PlatSleep(uint32_t milliseconds)
{
    PlatPosixHoldIfInterrupted();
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
    PlatPosixHoldIfInterrupted();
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

void PlatExitProcess(int status)
{
    exit(status);
}
