// Interruptions of a run on POSIX hosts. SIGINT, SIGTERM, SIGHUP and SIGQUIT, each unless it was
// ignored when the program started (nohup, a background job), are blocked in every thread of the
// program and taken by one watcher thread with sigwait, so what follows an interruption runs as
// ordinary code, not in a signal handler. What it does depends on the phase the program named
// last (PlatSetRunPhase):
// - before the download and during it, the run ends: the verifier child is ended, the temporary
//   files and folder are removed, the terminal gets its settings back, the program's handler runs
//   (the updater resumes the drive's polling there) and the process ends with the handler's status;
// - during the flash write, SIGINT only has the handler say once that the write goes on; the other
//   signals end the run as above;
// - once the outcome is known, any of them ends the key wait, and the run goes on to its end.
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

pthread_mutex_t g_handlerLock = PTHREAD_MUTEX_INITIALIZER;
PlatInterruptHandler g_handler;
bool g_watching;
sigset_t g_interrupts;
pthread_t g_watcher;
std::atomic<bool> g_interrupted;
std::atomic<int> g_phase{PLAT_PHASE_PREPARING};
std::atomic<bool> g_keyWaitEnded;
bool g_noticeGiven;
int g_wake[2] = {-1, -1};  // written once when a key wait is to end
// The signals a child keeps ignored: those of kInherited ignored when the program started.
const int kInherited[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
sigset_t g_ignoredAtStart;
bool g_ignoredRecorded;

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

PlatInterruptHandler Handler()
{
    pthread_mutex_lock(&g_handlerLock);
    PlatInterruptHandler handler = g_handler;
    pthread_mutex_unlock(&g_handlerLock);
    return handler;
}

void *Watch(void *)
{
    for (;;) {
        int signal = 0;
        if (sigwait(&g_interrupts, &signal) != 0) {
            continue;
        }
        int phase = g_phase.load();
        if (phase == PLAT_PHASE_OUTCOME_KNOWN) {
            g_keyWaitEnded = true;
            if (g_wake[1] >= 0) {
                char one = 1;
                ssize_t ignored = write(g_wake[1], &one, 1);
                (void)ignored;
            }
            Taken();
            continue;
        }
        if (phase == PLAT_PHASE_FLASH_WRITE && signal == SIGINT) {
            if (!g_noticeGiven) {
                g_noticeGiven = true;
                Handler()(0);
            }
            Taken();
            continue;
        }
        break;
    }
    // From here on the rest of the program is held where it reaches the process services next. The
    // fence pairs with the one in PlatRunInterrupted: a flag the program set before it asked is
    // seen by the handler.
    g_interrupted = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Taken();
    PlatPosixEndChild();
    PlatPosixRemoveTempFiles();
    PlatPosixRestoreTerminal();
    int status = Handler()(1);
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

int PlatPosixKeyWaitEndFd()
{
    return g_wake[0];
}

bool PlatPosixKeyWaitEnded()
{
    return g_keyWaitEnded;
}

void PlatSetRunPhase(int phase)
{
    g_phase = phase;
}

int PlatRunPhaseForTest(void)
{
    return g_phase.load();
}

int PlatRunInterrupted(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return g_interrupted ? 1 : 0;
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

void PlatSetInterruptHandler(PlatInterruptHandler handler)
{
    pthread_mutex_lock(&g_handlerLock);
    g_handler = handler;
    pthread_mutex_unlock(&g_handlerLock);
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
    if (pthread_create(&g_watcher, NULL, Watch, NULL) == 0) {
        pthread_detach(g_watcher);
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
