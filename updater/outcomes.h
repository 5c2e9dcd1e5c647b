// Every way a run ends, as one table (OutcomeRows): what it shows, its exit status without switches
// and with /quiet, whether the key prompt follows, and its line in the log.
#pragma once

#include <stdint.h>

enum Outcome {
    OUTCOME_NO_TARGET,              // no target drive: no update is needed
    OUTCOME_ALREADY_LATEST,         // the package's revision is installed
    OUTCOME_NOT_REPLACED,           // a revision the package does not replace: no update is needed
    OUTCOME_UPDATED,                // the package's revision was read back after the flash write
    OUTCOME_DISC_INSERTED,          // refused: a disc is in the drive (retried later by deployment)
    OUTCOME_DRIVE_IN_USE,           // refused: another updater holds the drive (retried later)
    OUTCOME_CLAIM_FAILED,           // refused: the drive could not be claimed (its error is shown)
    OUTCOME_IDENTITY_UNREADABLE,    // refused: the identity block could not be read
    OUTCOME_PACKAGE_UNUSABLE,       // refused: the carried package cannot be loaded
    OUTCOME_VERIFICATION_FAILED,    // refused: the verifier did not accept the package
    OUTCOME_UPDATE_FAILED,          // failed after the download began
    OUTCOME_INTERRUPTED,            // interrupted before the outcome was known
    OUTCOME_COMMAND_LINE,           // the command line could not be taken: nothing was done
    OUTCOME_SHOWN,                  // the help or the version was shown
    OUTCOME_CHECK_UP_TO_DATE,       // /check: the package's revision is installed
    OUTCOME_CHECK_NOT_REPLACED,     // /check: a revision the package does not replace
    OUTCOME_CHECK_UPDATE_APPLIES,   // /check: an installed revision the package replaces
    OUTCOME_CHECK_NO_TARGET,        // /check: no target drive
    OUTCOME_CHECK_CANNOT_TELL,      // /check: the drive could not be read, or another updater holds it
    OUTCOME_COUNT
};

// One outcome. Shown as: lead, message and a line end (each when not NULL), the run's detail line
// when showsDetail, then the key prompt on a line of its own when prompt (never with /quiet).
typedef struct OutcomeRow {
    enum Outcome outcome;
    int status;            // the exit status without /quiet
    int quietStatus;       // with /quiet (see OutcomeStatus for retryLater)
    uint8_t retryLater;    // with /quiet a refusal that deployment tools retry later
    const char *lead;      // printed before the message ("\n": after a text left without a line end)
    const char *message;   // code page 932; NULL: none
    uint8_t showsDetail;   // RunDetail follows the message
    uint8_t prompt;        // the key prompt and its wait follow
    const char *logLine;   // written to the log before the message; NULL: none
    const char *verdict;   // /check: the verdict word of its line; NULL for the other outcomes
} OutcomeRow;

extern const OutcomeRow OutcomeRows[OUTCOME_COUNT];

// The exit status of outcome as the run's switches have it: with /quiet its quiet status, where a
// refusal retried later is EXIT_RETRY_LATER where the platform's exit status holds it whole
// (PlatExitStatusBits() >= 16) and its own quiet status otherwise.
int OutcomeStatus(enum Outcome outcome);

// A line an outcome shows after its message (OutcomeRow.showsDetail): the identity the drive
// reports after an update. Set before the run ends with such an outcome.
enum { RUN_DETAIL_CHARS = 96 };
extern char RunDetail[RUN_DETAIL_CHARS];
