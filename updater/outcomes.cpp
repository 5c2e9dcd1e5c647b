// The outcomes of a run, one row each.

#include "updater/outcomes.h"

#include "platform/process.h"
#include "updater/messages.h"
#include "updater/updater.h"

// Turns the outcome of a run into what the user sees and the status the process returns. Conclude
// looks up the row for the texts and the key prompt, then asks OutcomeStatus for the number.
// RunDetail is filled by ReportUpdated before the run ends, because the OUTCOME_UPDATED row has
// Conclude print it.
char RunDetail[RUN_DETAIL_CHARS];

// Rows are found by using the outcome as the index, so they must stand in the order of enum
// Outcome; the first column is not consulted in the lookup. A row left out would shift those after
// it and leave a zeroed last row, whose status 0 reads as success.
const OutcomeRow OutcomeRows[OUTCOME_COUNT] = {
    // outcome, status, quiet, retry later, lead, message, detail, prompt, log line, verdict
    {OUTCOME_NO_TARGET, EXIT_UPDATED_OR_NOTHING_TO_DO, EXIT_UPDATED_OR_NOTHING_TO_DO, 0, NULL, MsgNoUpdateNeeded, 0, 1,
     NULL, NULL},
    {OUTCOME_ALREADY_LATEST, EXIT_UPDATED_OR_NOTHING_TO_DO, EXIT_UPDATED_OR_NOTHING_TO_DO, 0, NULL, MsgAlreadyLatest, 0,
     1, NULL, NULL},
    {OUTCOME_NOT_REPLACED, EXIT_UPDATED_OR_NOTHING_TO_DO, EXIT_UPDATED_OR_NOTHING_TO_DO, 0, NULL, MsgNoUpdateNeeded, 0,
     1, NULL, NULL},
    {OUTCOME_UPDATED, EXIT_UPDATED_OR_NOTHING_TO_DO, EXIT_UPDATED_OR_NOTHING_TO_DO, 0, NULL, MsgUpdateComplete, 1, 1,
     NULL, NULL},
    {OUTCOME_DISC_INSERTED, EXIT_REFUSED, EXIT_RETRY_DISC_INSERTED, 1, NULL, MsgDiscInserted, 0, 1, NULL, NULL},
    {OUTCOME_DRIVE_IN_USE, EXIT_REFUSED, EXIT_RETRY_DRIVE_IN_USE, 1, NULL, MsgDriveInUse, 0, 1, NULL, NULL},
    {OUTCOME_CLAIM_FAILED, EXIT_REFUSED, EXIT_REFUSED, 0, "\n", NULL, 0, 1, NULL, NULL},
    {OUTCOME_IDENTITY_UNREADABLE, EXIT_REFUSED, EXIT_REFUSED, 0, NULL, NULL, 0, 0, NULL, NULL},
    {OUTCOME_PACKAGE_UNUSABLE, EXIT_REFUSED, EXIT_REFUSED, 0, NULL, MsgLoadFailed, 0, 1, NULL, NULL},
    {OUTCOME_VERIFICATION_FAILED, EXIT_REFUSED, EXIT_REFUSED, 0, NULL, MsgLoadFailed, 0, 1,
     "package verification failed", NULL},
    {OUTCOME_UPDATE_FAILED, EXIT_UPDATE_FAILED, EXIT_UPDATE_FAILED, 0, NULL, MsgUpdateFailed, 0, 1, NULL, NULL},
    {OUTCOME_INTERRUPTED, EXIT_INTERRUPTED, EXIT_INTERRUPTED, 0, "\n", MsgInterrupted, 0, 0, NULL, NULL},
    {OUTCOME_COMMAND_LINE, EXIT_COMMAND_LINE, EXIT_COMMAND_LINE, 0, NULL, NULL, 0, 0, NULL, NULL},
    {OUTCOME_SHOWN, EXIT_UPDATED_OR_NOTHING_TO_DO, EXIT_UPDATED_OR_NOTHING_TO_DO, 0, NULL, NULL, 0, 0, NULL, NULL},
    {OUTCOME_CHECK_UP_TO_DATE, EXIT_CHECK_UP_TO_DATE, EXIT_CHECK_UP_TO_DATE, 0, NULL, NULL, 0, 0, NULL, "up-to-date"},
    {OUTCOME_CHECK_NOT_REPLACED, EXIT_CHECK_UP_TO_DATE, EXIT_CHECK_UP_TO_DATE, 0, NULL, NULL, 0, 0, NULL,
     "not-replaced"},
    {OUTCOME_CHECK_UPDATE_APPLIES, EXIT_CHECK_UPDATE_APPLIES, EXIT_CHECK_UPDATE_APPLIES, 0, NULL, NULL, 0, 0, NULL,
     "update-applies"},
    {OUTCOME_CHECK_NO_TARGET, EXIT_CHECK_NO_TARGET, EXIT_CHECK_NO_TARGET, 0, NULL, NULL, 0, 0, NULL,
     "no-target-drive"},
    {OUTCOME_CHECK_CANNOT_TELL, EXIT_CHECK_CANNOT_TELL, EXIT_CHECK_CANNOT_TELL, 0, NULL, NULL, 0, 0, NULL,
     "cannot-tell"},
};

// OUTCOME_DISC_INSERTED, for example, gives 1 without /quiet; with it, 1618 where the status holds
// 16 bits and 20 where it holds 8.
int OutcomeStatus(enum Outcome outcome)
{
    // The outcome must be below OUTCOME_COUNT, which only sizes the table and has no row.
    const OutcomeRow *row = &OutcomeRows[outcome];
    if (!Switches.quiet)
        return row->status;
    // Where the status holds 16 bits (Windows) 1618 arrives whole; an 8-bit one would read 82.
    if (row->retryLater && PlatExitStatusBits() >= 16)
        return EXIT_RETRY_LATER;
    // Differs from the plain status only in the two retryLater rows, so /quiet changes no other
    // exit status.
    return row->quietStatus;
}
