// The run's end as data: the key-wait decision on each host's facts, and the outcome table's
// statuses as the switches and the platform's exit-status width make them.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "updater/outcomes.h"
#include "updater/run_end.h"
#include "updater/updater.h"

namespace {

// Only someone at an interactive console or at a terminal whose foreground the run is can press a
// key; a key hook stands in for a keyboard.
TEST(KeyWaitDecision, OnlyAVisibleConsoleOrAForegroundTerminalWaits)
{
    struct Case {
        const char *name;
        PlatInputFacts facts;  // console, console window, Windows SessionId, terminal, foreground, key hook
        int wait;
    };
    static const Case kCases[] = {
        {"console with a window in Session 1 (a user's logon)", {1, 1, 1, 0, 0, 0}, 1},
        {"console with a window in Session 2", {1, 1, 2, 0, 0, 0}, 1},
        {"console in Session 0 (a service)", {1, 1, 0, 0, 0, 0}, 0},
        {"console without a window (no window was made for it)", {1, 0, 1, 0, 0, 0}, 0},
        {"console without a window in Session 0", {1, 0, 0, 0, 0, 0}, 0},
        {"a window but input is not the console (pipe, file, none)", {0, 1, 1, 0, 0, 0}, 0},
        {"terminal, the run in its foreground", {0, 0, 0, 1, 1, 0}, 1},
        {"terminal, the run a background job", {0, 0, 0, 1, 0, 0}, 0},
        {"nothing interactive", {0, 0, 0, 0, 0, 0}, 0},
        {"a key hook, nothing interactive", {0, 0, 0, 0, 0, 1}, 1},
        {"a key hook, a background job", {0, 0, 0, 1, 0, 1}, 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyWaitOnFacts(c.facts) != 0, c.wait != 0);
    }
}

// Each row stands at its outcome's place, and only the refusals retried later change status
// with /quiet: by the width of the exit status the platform gives a parent.
TEST(OutcomeTable, RowsInPlaceAndTheQuietStatuses)
{
    for (int i = 0; i < OUTCOME_COUNT; i++) {
        SCOPED_TRACE(i);
        const OutcomeRow &row = OutcomeRows[i];
        EXPECT_EQ((int)row.outcome, i);
        Switches.quiet = 0;
        EXPECT_EQ(OutcomeStatus(row.outcome), row.status);
        Switches.quiet = 1;
        int quiet = OutcomeStatus(row.outcome);
        if (row.retryLater) {
            EXPECT_EQ(row.status, EXIT_REFUSED);
            EXPECT_EQ(quiet, PlatExitStatusBits() >= 16 ? (int)EXIT_RETRY_LATER : row.quietStatus);
        } else {
            EXPECT_EQ(quiet, row.status);
        }
        EXPECT_EQ(row.verdict != nullptr, i >= OUTCOME_CHECK_UP_TO_DATE) << "only /check's rows have a verdict";
    }
    Switches.quiet = 0;
    EXPECT_EQ(OutcomeRows[OUTCOME_DISC_INSERTED].quietStatus, (int)EXIT_RETRY_DISC_INSERTED);
    EXPECT_EQ(OutcomeRows[OUTCOME_DRIVE_IN_USE].quietStatus, (int)EXIT_RETRY_DRIVE_IN_USE);
}

}  // namespace
