// The signal dispositions the program started with: those ignored then (nohup, a job started in the
// background) are recorded once, before anything changes them, for the children the run starts.
#include <signal.h>

#include "platform/posix/posix.h"

namespace {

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

}  // namespace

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

void PlatPosixIgnoredAtStart(sigset_t *set)
{
    if (g_ignoredRecorded) {
        *set = g_ignoredAtStart;
    } else {
        // Nothing has changed the dispositions yet: they are still those the program started with.
        IgnoredNow(set);
    }
}
