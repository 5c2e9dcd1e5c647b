// The end of the process as state that every process service reads: whether the end has begun and
// on which thread, holding the other threads there, and the end of a key wait. It calls none of the
// other services, so each of them may read it while the end undoes what they made.
#include "platform/process.h"

#include <pthread.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace {

std::atomic<bool> g_ending;
pthread_t g_endingThread;
std::atomic<bool> g_keyWaitEnded;
int g_wake[2] = {-1, -1};  // written once when a key wait is to end

}  // namespace

void PlatHoldThread(void)
{
    // Interruptions are blocked in the program's threads: only the end of the process ends it.
    for (;;) {
        pause();
    }
}

void PlatPosixMarkProcessEnd()
{
    g_endingThread = pthread_self();
    // The fence pairs with the one in PlatRunInterrupted: what the caller stored before is seen.
    g_ending = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void PlatPosixHoldIfInterrupted()
{
    if (g_ending && !pthread_equal(pthread_self(), g_endingThread)) {
        PlatHoldThread();
    }
}

int PlatRunInterrupted(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return g_ending && !pthread_equal(pthread_self(), g_endingThread) ? 1 : 0;
}

void PlatPosixOpenKeyWaitWake()
{
    if (g_wake[0] >= 0) {
        return;
    }
    if (pipe(g_wake) == 0) {
        fcntl(g_wake[0], F_SETFD, FD_CLOEXEC);
        fcntl(g_wake[1], F_SETFD, FD_CLOEXEC);
    } else {
        g_wake[0] = g_wake[1] = -1;
    }
}

void PlatEndKeyWait(void)
{
    g_keyWaitEnded = true;
    if (g_wake[1] >= 0) {
        char one = 1;
        ssize_t ignored = write(g_wake[1], &one, 1);
        (void)ignored;
    }
}

int PlatPosixKeyWaitEndFd()
{
    return g_wake[0];
}

bool PlatPosixKeyWaitEnded()
{
    return g_keyWaitEnded;
}
