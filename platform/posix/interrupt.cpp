// Interruptions of a run on POSIX hosts. SIGINT, SIGTERM and SIGHUP are blocked in every thread of
// the program and taken by one watcher thread with sigwait, so what follows an interruption runs
// as ordinary code, not in a signal handler: the verifier child is ended, the temporary files and
// folder are removed, the terminal gets its settings back, the program's handler runs (the updater
// resumes the drive's polling there) and the process ends with the handler's status.
#include "platform/process.h"

#include <pthread.h>

#include <atomic>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace {

pthread_mutex_t g_handlerLock = PTHREAD_MUTEX_INITIALIZER;
PlatInterruptHandler g_handler;
bool g_watching;
sigset_t g_interrupts;
pthread_t g_watcher;
std::atomic<bool> g_interrupted;

void *Watch(void *)
{
    int signal = 0;
    while (sigwait(&g_interrupts, &signal) != 0) {
    }
    // From here on the rest of the program is held where it reaches the process services next.
    g_interrupted = true;
    PlatPosixEndChild();
    PlatPosixRemoveTempFiles();
    PlatPosixRestoreTerminal();
    pthread_mutex_lock(&g_handlerLock);
    PlatInterruptHandler handler = g_handler;
    pthread_mutex_unlock(&g_handlerLock);
    int status = handler();
    fflush(stdout);
    // Nothing else of the process runs on: no exit handlers, no destructors behind the main
    // thread's back.
    _exit(status);
}

}  // namespace

void PlatPosixHoldIfInterrupted()
{
    if (g_interrupted && !pthread_equal(pthread_self(), g_watcher)) {
        // Interruptions are blocked in this thread: only the watcher's end of the process ends it.
        for (;;) {
            pause();
        }
    }
}

void PlatSetInterruptHandler(PlatInterruptHandler handler)
{
    pthread_mutex_lock(&g_handlerLock);
    g_handler = handler;
    pthread_mutex_unlock(&g_handlerLock);
    if (g_watching) {
        return;
    }
    sigemptyset(&g_interrupts);
    sigaddset(&g_interrupts, SIGINT);
    sigaddset(&g_interrupts, SIGTERM);
    sigaddset(&g_interrupts, SIGHUP);
    // Blocked here before the watcher exists, so every thread made later inherits the mask and only
    // the watcher takes them. A child gets an empty mask when it is started.
    pthread_sigmask(SIG_BLOCK, &g_interrupts, NULL);
    if (pthread_create(&g_watcher, NULL, Watch, NULL) == 0) {
        pthread_detach(g_watcher);
        g_watching = true;
    } else {
        pthread_sigmask(SIG_UNBLOCK, &g_interrupts, NULL);
    }
}
