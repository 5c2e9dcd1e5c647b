// The one way a run ends, the run's phases and what an interruption does in each, and the decision
// whether a key wait can be answered.
#pragma once

#include <stdint.h>

#include "platform/process.h"
#include "updater/outcomes.h"

// The phases of a run, as far as an interruption is concerned.
enum {
    RUN_PHASE_PREPARING = 0,      // before the download (the phase a run starts in)
    RUN_PHASE_DOWNLOADING = 1,    // the image is on its way to the drive
    RUN_PHASE_FLASH_WRITE = 2,    // from the commit on, while the drive writes its flash
    RUN_PHASE_OUTCOME_KNOWN = 3,  // the run's end has been taken: a message, a key wait remain
};

// The phase the run is in now.
int RunPhase(void);

// Moves the run into phase, in one step with an interruption's look at it: an interruption that
// ends the run was either taken before (then this thread is held and the run never reaches the
// phase) or sees the new phase. Called by the thread that runs the update.
void EnterRunPhase(int phase);

// Starts the run in RUN_PHASE_PREPARING with its end open; from now on an interruption is handled as
// the phase says:
// - before the download and during it, the run ends with OUTCOME_INTERRUPTED (EndRun's way, from
//   the interruption's thread): the verifier is ended, the temporary files are removed, the polling
//   this run stopped is resumed, and the process ends with status 3;
// - during the flash write, Ctrl+C, Ctrl+Break and SIGINT have the run say once that the write goes
//   on; the others end the run as above;
// - once the run's end is taken (RUN_PHASE_OUTCOME_KNOWN), any of them ends the key wait only.
void WatchInterruptions(void);

// Stops the drive's media-change polling for the run; EndRun resumes it, and an interruption that
// comes while the stop is under way waits for it. Not made when the run is already interrupted.
void StopPollingForRun(int8_t drive);

// Non-zero when someone can answer a key wait on these facts: a key hook stands in for a keyboard,
// a terminal with the process in its foreground process group, or an interactive console with a
// window outside Session 0.
int KeyWaitOnFacts(PlatInputFacts facts);

// Takes the run's end for the thread that runs the update, once its outcome is known (a thread that
// finds it taken by an interruption is held until the process ends): from now on an interruption
// only ends a key wait. EndRun takes it too.
void TakeRunEnd(void);

// Ends the run with outcome, once: takes the run's end (a thread that finds it taken by an
// interruption is held until the process ends, and never returns), resumes the polling stopped for
// the run, shows the outcome's row (no key prompt with /quiet, and a wait only when KeyWaitOnFacts
// says someone can answer), writes "exit status N" as the log's last line and returns N.
int EndRun(enum Outcome outcome);
