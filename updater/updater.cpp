// The whole run: switches, log, detection or update, and an interruption.

#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/messages.h"
#include "updater/run_end.h"
#include "updater/run_log.h"
#include "updater/updater.h"

enum { STARTED_SWITCHES_CHARS = 128 };

// The run without the log's first line, as the outcome it ends with.
static enum Outcome Run(void)
{
    if (Switches.check)
        return CheckFirmware();

    if (!FindTargetDrive())
        return OUTCOME_NO_TARGET;

    // One updater per drive: a second one stops here, before it touches the drive's polling or
    // writes anything to it. A claim that cannot be made at all has printed its device error text.
    int8_t target = (int8_t)(TargetDriveIndex & 0xFF);
    uint8_t claim = ClaimDrive(target);
    if (claim == DRIVE_CLAIM_HELD)
        return OUTCOME_DRIVE_IN_USE;
    if (claim != DRIVE_CLAIM_TAKEN)
        return OUTCOME_CLAIM_FAILED;

    // Whatever the update does, polling is resumed when the run ends (EndRun), before any key
    // wait; a failure of either control is not shown and does not stop the update.
    StopPollingForRun(target);
    return UpdateFirmware();
}

int UpdaterMain(void)
{
    // A command line that could not be taken has been reported argument by argument: nothing more
    // is done, not even the log is opened.
    if (Switches.refused) {
        PrintUsageLine();
        return EndRun(OUTCOME_COMMAND_LINE);
    }
    WatchInterruptions();

    if (Switches.help) {
        PrintHelp();
        return EndRun(OUTCOME_SHOWN);
    }
    if (Switches.version) {
        PlatPrintA("kx28t-update %s\n", UpdaterVersion);
        return EndRun(OUTCOME_SHOWN);
    }
    if (Switches.log != NULL && RunLogOpen(Switches.log)) {
        char given[STARTED_SWITCHES_CHARS];
        DescribeSwitchesGiven(given, sizeof given);
        RunLogLine("kx28t-update %s started%s", UpdaterVersion, given);
    }
    return EndRun(Run());
}
