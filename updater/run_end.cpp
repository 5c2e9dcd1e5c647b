// The end of a run: one path, taken once, by the thread that runs the update or by an interruption.

#include "updater/run_end.h"

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/messages.h"
#include "updater/run_log.h"
#include "updater/updater.h"

// Under the process-wide lock (PlatRunLock): the phase, whether the run's end is taken, and whether
// the notice that the write goes on was given.
static int Phase = RUN_PHASE_PREPARING;
enum { END_OPEN, END_BY_RUN, END_BY_INTERRUPTION };
static uint8_t EndTaken = END_OPEN;
static uint8_t NoticeGiven;

// The drive whose polling this run has asked to stop, -1 while none; recorded once the stop was
// asked, whether or not it succeeded (the resume is asked all the same). And the drive whose polling is being stopped right now, -1 otherwise: an
// interruption's resume waits for the stop to end, so that it never comes before it.
static volatile int8_t PollingStoppedDrive = -1;
static volatile int8_t PollingStopping = -1;

enum { STOP_WAIT_STEP_MS = 1 };

int RunPhase(void)
{
    PlatRunLock();
    int phase = Phase;
    PlatRunUnlock();
    return phase;
}

void EnterRunPhase(int phase)
{
    PlatRunLock();
    if (EndTaken == END_BY_INTERRUPTION) {
        PlatRunUnlock();
        PlatHoldThread();
    }
    Phase = phase;
    PlatRunUnlock();
}

int KeyWaitOnFacts(PlatInputFacts facts)
{
    return facts.keyStandIn || (facts.terminal && facts.foreground) ||
           (facts.console && facts.consoleWindow && facts.sessionId != 0);
}

void StopPollingForRun(int8_t drive)
{
    // An interruption that comes while the stop is under way finds it marked and waits for it; one
    // that came before the mark is seen here, and the stop is not made.
    PollingStopping = drive;
    if (!PlatRunInterrupted()) {
        ControlGesnPolling(drive, 1);
        PollingStoppedDrive = drive;
    }
    PollingStopping = -1;
}

// Shows the row's text, waits for the key when it says so, and writes the log's last line.
static int Conclude(enum Outcome outcome)
{
    while (PollingStopping >= 0)
        PlatSleep(STOP_WAIT_STEP_MS);
    int8_t drive = PollingStoppedDrive;
    if (drive >= 0) {
        // A failure of the control is not shown.
        ControlGesnPolling(drive, 0);
        PollingStoppedDrive = -1;
    }
    const OutcomeRow *row = &OutcomeRows[outcome];
    RunLogEndLine();
    if (row->logLine != NULL)
        RunLogLine("%s", row->logLine);
    if (row->lead != NULL)
        PlatPrintA("%s", row->lead);
    if (row->message != NULL)
        PlatPrintA("%s\n", row->message);
    if (row->showsDetail)
        PlatPrintA("\n%s\n\n", RunDetail);
    // Unattended, nobody is asked for a key: the prompt is left out too.
    if (row->prompt && !Switches.quiet) {
        PlatPrintA("%s\n", MsgPressAnyKey);
        if (KeyWaitOnFacts(PlatInputFactsNow()))
            PlatGetKey();
    }
    int status = OutcomeStatus(outcome);
    RunLogLine("exit status %d", status);
    return status;
}

void TakeRunEnd(void)
{
    PlatRunLock();
    if (EndTaken == END_BY_INTERRUPTION) {
        // An interruption ends the run: nothing here may change its status or its log.
        PlatRunUnlock();
        PlatHoldThread();
    }
    EndTaken = END_BY_RUN;
    Phase = RUN_PHASE_OUTCOME_KNOWN;
    PlatRunUnlock();
}

int EndRun(enum Outcome outcome)
{
    TakeRunEnd();
    return Conclude(outcome);
}

static void OnInterruption(int kind)
{
    PlatRunLock();
    if (EndTaken) {
        // The outcome is known: the key wait ends and the run goes on to its end.
        PlatRunUnlock();
        PlatEndKeyWait();
        return;
    }
    if (Phase == RUN_PHASE_FLASH_WRITE && kind == PLAT_INTERRUPT_KEYBOARD) {
        // The drive writes its flash whatever happens: the run follows it to its result.
        uint8_t first = !NoticeGiven;
        NoticeGiven = 1;
        PlatRunUnlock();
        if (first) {
            RunLogEndLine();
            PlatPrintA("\n%s\n", MsgWriteGoesOn);
        }
        return;
    }
    // Taken and marked in one step with the phase: the thread that runs the update either has not
    // entered the flash write (and never will), or the notice above was given instead.
    EndTaken = END_BY_INTERRUPTION;
    Phase = RUN_PHASE_OUTCOME_KNOWN;
    PlatBeginProcessEnd();
    PlatRunUnlock();
    PlatEndProcessNow(Conclude(OUTCOME_INTERRUPTED));
}

void WatchInterruptions(void)
{
    // A run begins before the download, its end open.
    PlatRunLock();
    Phase = RUN_PHASE_PREPARING;
    EndTaken = END_OPEN;
    NoticeGiven = 0;
    PlatRunUnlock();
    PlatWatchInterrupts(OnInterruption);
}
