// Process services of POSIX hosts: start, end, sleeps and the tick count.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

void PlatProcessInit(void)
{
    // A standard descriptor the run was started without would be taken by the next file opened
    // (the device, a temporary file), and console text would be written into it: each one that is
    // closed is opened on /dev/null before anything else is opened.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    PlatPosixIgnorePipeSignal();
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

uint32_t PlatExitStatusBits(void)
{
    return 8;
}
