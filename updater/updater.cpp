// The whole run: switches, log, detection or update, and an interruption.

#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/messages.h"
#include "updater/updater.h"

enum { STARTED_SWITCHES_CHARS = 128 };

// The drive whose polling this run has stopped, -1 while none is stopped; recorded once the stop
// has succeeded.
static volatile int8_t PollingStoppedDrive = -1;

// The drive whose polling is being stopped right now, -1 otherwise: an interruption's resume waits
// for the stop to end, so that it never comes before it.
static volatile int8_t PollingStopping = -1;

enum { STOP_WAIT_STEP_MS = 1 };

// An interruption (the platform has already ended the verifier and removed the temporary files
// when it ends the run). During the flash write, Ctrl+C only tells the user that the write goes on.
// When the run ends, the drive's polling is resumed and the user is told. A download broken off is
// never committed; a flash write already begun goes on in the drive.
static int OnInterrupt(int ending)
{
    if (!ending) {
        PlatPrintA("\n%s\n", MsgWriteGoesOn);
        return EXIT_INTERRUPTED;
    }
    while (PollingStopping >= 0)
        PlatSleep(STOP_WAIT_STEP_MS);
    int8_t drive = PollingStoppedDrive;
    if (drive >= 0)
        ControlGesnPolling(drive, 0);
    PlatPrintA("\n%s\n", MsgInterrupted);
    PlatLogLine("exit status %d", EXIT_INTERRUPTED);
    return EXIT_INTERRUPTED;
}

// The run without the log's first and last lines.
static int Run(void)
{
    if (Switches.check)
        return CheckFirmware();

    if (!FindTargetDrive()) {
        StopWithMessage(MsgNoUpdateNeeded);
        return EXIT_UPDATED_OR_NOTHING_TO_DO;
    }

    // One updater per drive: a second one stops here, before it touches the drive's polling or
    // writes anything to it. A claim that cannot be made at all has printed its device error text.
    int8_t target = (int8_t)(TargetDriveIndex & 0xFF);
    uint8_t claim = ClaimDrive(target);
    if (claim == DRIVE_CLAIM_HELD) {
        StopWithMessage(MsgDriveInUse);
        return RetryLaterStatus(EXIT_RETRY_DRIVE_IN_USE);
    }
    if (claim != DRIVE_CLAIM_TAKEN) {
        PlatSetRunPhase(PLAT_PHASE_OUTCOME_KNOWN);
        PlatPrintA("\n%s\n", MsgPressAnyKey);
        WaitForKey();
        return EXIT_REFUSED;
    }

    // Whatever the update does, polling is resumed before the process ends; a failure of either
    // control is not shown and does not stop the update.
    // An interruption that comes while the stop is under way finds it marked and waits for it; one
    // that came before the mark is seen here, and the stop is not made.
    PollingStopping = target;
    if (!PlatRunInterrupted() && ControlGesnPolling(target, 1))
        PollingStoppedDrive = target;
    PollingStopping = -1;
    int status = UpdateFirmware();
    ControlGesnPolling(target, 0);
    PollingStoppedDrive = -1;
    return status;
}

int UpdaterMain(void)
{
    // A command line that could not be taken has been reported argument by argument: nothing more
    // is done, not even the log is opened.
    if (Switches.refused) {
        PrintUsageLine();
        return EXIT_COMMAND_LINE;
    }
    PlatSetRunPhase(PLAT_PHASE_PREPARING);
    PlatSetInterruptHandler(OnInterrupt);

    if (Switches.help) {
        PrintHelp();
        return EXIT_UPDATED_OR_NOTHING_TO_DO;
    }
    if (Switches.version) {
        PlatPrintA("kx28t-update %s\n", UpdaterVersion);
        return EXIT_UPDATED_OR_NOTHING_TO_DO;
    }
    if (Switches.log != NULL && PlatOpenLog(Switches.log, MsgLogFailed)) {
        char given[STARTED_SWITCHES_CHARS];
        DescribeSwitchesGiven(given, sizeof given);
        PlatLogLine("kx28t-update %s started%s", UpdaterVersion, given);
    }
    int status = Run();
    PlatLogLine("exit status %d", status);
    return status;
}
