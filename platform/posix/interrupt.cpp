// Interruptions of a run on POSIX hosts, as mechanics: SIGINT, SIGTERM, SIGHUP and SIGQUIT, each
// unless it was ignored when the program started (nohup, a background job), are blocked in every
// thread of the program and taken by one watcher thread with sigwait, which hands each to the
// program's callback as ordinary code, not in a signal handler. What an interruption does is the
// program's decision; this file gives it the means: the process-wide lock, the end of the process
// begun on one thread while the others are held, the end of a key wait, and the end itself.
// SIGPIPE is ignored: output into a pipe nobody reads any more is dropped.
#include "platform/process.h"

#include <pthread.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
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
std::atomic<bool> g_ending;
pthread_t g_endingThread;
std::atomic<bool> g_keyWaitEnded;
int g_wake[2] = {-1, -1};  // written once when a key wait is to end
// The signals a child keeps ignored: those of kInherited ignored when the program started.
const int kInherited[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
sigset_t g_ignoredAtStart;
bool g_ignoredRecorded;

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

void IgnoredNow(sigset_t *set)
{
    sigemptyset(set);
    for (int inherited : kInherited) {
        struct sigaction current;
        if (sigaction(inherited, NULL, &current) == 0 && current.sa_handler == SIG_IGN) {
            sigaddset(set, inherited);
        }
    }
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

void PlatHoldThread(void)
{
    // Interruptions are blocked in the program's threads: only the end of the process ends it.
    for (;;) {
        pause();
    }
}

void PlatPosixHoldIfInterrupted()
{
    if (g_ending && !pthread_equal(pthread_self(), g_endingThread)) {
        PlatHoldThread();
    }
}

void PlatBeginProcessEnd(void)
{
    g_endingThread = pthread_self();
    // The fence pairs with the one in PlatRunInterrupted: what the caller stored before is seen.
    g_ending = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The thread that raised the interruption for a test goes on from here, as it would once the
    // signal was taken.
    Taken();
    PlatPosixEndChild();
    PlatPosixRemoveTempFiles();
    PlatPosixRestoreTerminal();
}

int PlatRunInterrupted(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return g_ending && !pthread_equal(pthread_self(), g_endingThread) ? 1 : 0;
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

void PlatEndProcessNow(int status)
{
    fflush(stdout);
    // Nothing else of the process runs on: no exit handlers, no destructors behind another
    // thread's back.
    _exit(status);
}

int PlatPosixKeyWaitEndFd()
{
    return g_wake[0];
}

bool PlatPosixKeyWaitEnded()
{
    return g_keyWaitEnded;
}

void PlatPosixIgnorePipeSignal()
{
    if (!g_ignoredRecorded) {
        IgnoredNow(&g_ignoredAtStart);
        g_ignoredRecorded = true;
    }
    // Output into a pipe whose reader has gone fails with EPIPE and is dropped; the run goes on to
    // its end and its clean-up.
    signal(SIGPIPE, SIG_IGN);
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
    if (pipe(g_wake) == 0) {
        fcntl(g_wake[0], F_SETFD, FD_CLOEXEC);
        fcntl(g_wake[1], F_SETFD, FD_CLOEXEC);
    } else {
        g_wake[0] = g_wake[1] = -1;
    }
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

void PlatPosixIgnoredAtStart(sigset_t *set)
{
    if (g_ignoredRecorded) {
        *set = g_ignoredAtStart;
    } else {
        // Nothing has changed the dispositions yet: they are still those the program started with.
        IgnoredNow(set);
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
