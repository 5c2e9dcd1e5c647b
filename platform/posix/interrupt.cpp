// Interruptions of a run on POSIX hosts, as mechanics: SIGINT, SIGTERM, SIGHUP and SIGQUIT, each
// unless it was ignored when the program started (nohup, a background job), are blocked in every
// thread of the program and taken by one watcher thread with sigwait, which hands each to the
// program's callback as ordinary code, not in a signal handler. What an interruption does is the
// program's decision; this file gives it the means: the process-wide lock, the end of the process
// begun on one thread (what it undoes; its state, which holds the other threads, and the end of a
// key wait are in process_end.cpp), and the end itself.
#include "platform/process.h"

#include <pthread.h>

#include <errno.h>
#include <initializer_list>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

namespace {

pthread_mutex_t g_callbackLock = PTHREAD_MUTEX_INITIALIZER;
PlatInterruptCallback g_callback;
bool g_watching;
sigset_t g_interrupts;

pthread_mutex_t g_runLock;
pthread_once_t g_runLockMade = PTHREAD_ONCE_INIT;

void MakeRunLock()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_runLock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// Interruptions taken so far, for PlatRaiseInterruptForTest.
pthread_mutex_t g_takenLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_takenChanged = PTHREAD_COND_INITIALIZER;
unsigned g_taken;

void Taken()
{
    pthread_mutex_lock(&g_takenLock);
    g_taken++;
    pthread_cond_broadcast(&g_takenChanged);
    pthread_mutex_unlock(&g_takenLock);
}

PlatInterruptCallback Callback()
{
    pthread_mutex_lock(&g_callbackLock);
    PlatInterruptCallback callback = g_callback;
    pthread_mutex_unlock(&g_callbackLock);
    return callback;
}

void *Watch(void *)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&g_interrupts, &signal) != 0) {
            continue;
        }
        PlatInterruptCallback callback = Callback();
        if (callback != NULL) {
            callback(signal == SIGINT ? PLAT_INTERRUPT_KEYBOARD : PLAT_INTERRUPT_END);
        }
        Taken();
    }
    return NULL;
}

}  // namespace

void PlatRunLock(void)
{
    pthread_once(&g_runLockMade, MakeRunLock);
    pthread_mutex_lock(&g_runLock);
}

void PlatRunUnlock(void)
{
    pthread_mutex_unlock(&g_runLock);
}

void PlatBeginProcessEnd(void)
{
    PlatPosixMarkProcessEnd();
    // The thread that raised the interruption for a test goes on from here, as it would once the
    // signal was taken.
    Taken();
    PlatPosixEndChild();
    PlatPosixRemoveTempFiles();
    PlatPosixRestoreTerminal();
}

void PlatEndProcessNow(int status)
{
    fflush(stdout);
    // Nothing else of the process runs on: no exit handlers, no destructors behind another
    // thread's back.
    _exit(status);
}

void PlatWatchInterrupts(PlatInterruptCallback callback)
{
    pthread_mutex_lock(&g_callbackLock);
    g_callback = callback;
    pthread_mutex_unlock(&g_callbackLock);
    if (g_watching) {
        return;
    }
    PlatPosixIgnorePipeSignal();
    sigemptyset(&g_interrupts);
    for (int watched : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored when the program started (nohup, a job started in the background) stays
        // ignored.
        struct sigaction current;
        if (sigaction(watched, NULL, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&g_interrupts, watched);
    }
    PlatPosixOpenKeyWaitWake();
    // Blocked here before the watcher exists, so every thread made later inherits the mask and only
    // the watcher takes them. A child gets an empty mask when it is started.
    pthread_sigmask(SIG_BLOCK, &g_interrupts, NULL);
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, Watch, NULL) == 0) {
        pthread_detach(watcher);
        g_watching = true;
    } else {
        pthread_sigmask(SIG_UNBLOCK, &g_interrupts, NULL);
    }
}

int PlatRaiseInterruptForTest(const char *name)
{
    static const struct {
        const char *name;
        int signal;
    } kSignals[] = {
        {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}, {"PIPE", SIGPIPE}};
    int signal = 0;
    for (const auto &known : kSignals) {
        if (strcmp(known.name, name) == 0) {
            signal = known.signal;
        }
    }
    if (signal == 0) {
        return 0;
    }
    pthread_mutex_lock(&g_takenLock);
    unsigned before = g_taken;
    pthread_mutex_unlock(&g_takenLock);
    // To the process, not to this thread, where it is blocked: the watcher takes it.
    kill(getpid(), signal);
    if (!g_watching || !sigismember(&g_interrupts, signal)) {
        return 1;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    pthread_mutex_lock(&g_takenLock);
    while (g_taken == before) {
        if (pthread_cond_timedwait(&g_takenChanged, &g_takenLock, &until) == ETIMEDOUT) {
            break;
        }
    }
    pthread_mutex_unlock(&g_takenLock);
    return 1;
}
