// Reading the drive's identity block, and following its flash write to that block read back.

#include "updater/flash_follow.h"

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/run_log.h"
#include "updater/updater.h"

enum { COMPLETION_PAUSE_MS = 200 };

// Aligned for direct pass-through.
alignas(16) uint8_t DriveInfoFromDrive[256];

static uint8_t SenseIs(uint8_t key, uint8_t asc, uint8_t ascq)
{
    return LastSense[SENSE_KEY] == key && LastSense[SENSE_ASC] == asc && LastSense[SENSE_ASCQ] == ascq;
}

uint8_t LongWriteReported(void)
{
    return SenseIs(0x02, 0x04, 0x08);
}

uint32_t Be32(const uint8_t *field)
{
    return ((uint32_t)field[0] << 24) | ((uint32_t)field[1] << 16) | ((uint32_t)field[2] << 8) | (uint32_t)field[3];
}


// The end of the flash write, from the commit to the identity block read back. One bound covers
// all of it: MONITOR_LIMIT_MS on the system's clock from the commit (the time the drive takes to
// answer counts as well as the pauses), and MONITOR_MAX_UNREACHED_POLLS requests in a row that
// never reached the drive mean it is gone. A request the drive answered with any status, with or
// without sense, reached it.
static uint32_t FollowStartMs;
static uint32_t UnreachedPolls;
static uint8_t ProgressLineOpen;  // the last output was a progress line, which ends in a carriage return
static int QuietPercent = -1;     // with /quiet, the progress step last printed
static uint8_t FollowSilently;    // the write is followed without a line of output

// Prints the progress a long write report carries: its INFORMATION field counts the bytes written,
// against the size of the whole package. With /quiet a report of 100 % or more is not a step of its
// own: "FW Updating : 100 %" is printed once, when the drive has answered the read-back.
static void PrintProgress(void)
{
    uint32_t count = Be32(&LastSense[SENSE_INFORMATION]);
    uint8_t percent = (uint8_t)(uint32_t)(count / (double)PACKAGE_SIZE * 100.0);
    if (FollowSilently || (Switches.quiet && percent >= 100))
        return;
    RunLogEndLine();
    if (!Switches.quiet) {
        PlatPrintA("FW Updating : %d %%\r", (int)percent);
        ProgressLineOpen = 1;
    } else if (percent != QuietPercent) {
        // Unattended: one whole line for each step, none for a repeated one.
        PlatPrintA("FW Updating : %d %%\n", (int)percent);
        QuietPercent = percent;
    }
}

// Counts the last request toward the drive being gone; non-zero once MONITOR_MAX_UNREACHED_POLLS
// in a row never reached it. One that did reach it starts the count afresh.
static uint8_t DriveGone(void)
{
    if (LastStatus != LAST_STATUS_NOT_CARRIED) {
        UnreachedPolls = 0;
        return 0;
    }
    ProgressLineOpen = 0;  // the channel has printed why, after the progress line
    return ++UnreachedPolls >= MONITOR_MAX_UNREACHED_POLLS;
}

// Waits pauseMs before the next request; zero, without waiting, once the bound has ended.
static uint8_t PauseWithinBound(uint32_t pauseMs)
{
    // Unsigned subtraction: right across the wrap of the tick count.
    if ((uint32_t)(PlatTickCount() - FollowStartMs) >= MONITOR_LIMIT_MS)
        return 0;
    PlatSleep(pauseMs);
    return 1;
}

// The sense the drive reports of itself says it is not writing its flash: a sense key other than
// NO SENSE, other than a long write. A status without sense (BUSY, for one) says nothing of it.
static uint8_t WriteOverReported(void)
{
    return LastStatus == SCSI_STATUS_CHECK_CONDITION && (LastSense[SENSE_KEY] & 0x0F) != 0 &&
           !LongWriteReported();
}

// MEDIUM NOT PRESENT (02/3A/xx, the sense key compared whole): the drive answers of its medium, as
// it did before the download, which a drive writing its flash never does.
static uint8_t MediumNotPresentReported(void)
{
    return LastStatus == SCSI_STATUS_CHECK_CONDITION && LastSense[SENSE_KEY] == 0x02 && LastSense[SENSE_ASC] == 0x3A;
}

// Follows the drive's flash write with TEST UNIT READY until it reports ready or a reset, or until
// MONITOR_WRITE_OVER_POLLS polls in a row report MEDIUM NOT PRESENT or, once it has reported a long
// write, something else of itself; non-zero then. A reset taken by another program leaves MEDIUM
// NOT PRESENT, also when the write ended before the first poll could see it. longWriteSeen carries
// over from one call to the next.
static uint8_t MonitorProgress(uint8_t *longWriteSeen)
{
    uint32_t writeOverPolls = 0;
    for (;;) {
        if (TestUnitReady() || SenseIs(0x06, 0x29, 0x00))
            return 1;
        if (DriveGone())
            return 0;
        uint32_t pauseMs = MONITOR_OTHER_PAUSE_MS;
        if (LongWriteReported()) {
            PrintProgress();
            *longWriteSeen = 1;
            writeOverPolls = 0;
            pauseMs = MONITOR_LONG_WRITE_PAUSE_MS;
        } else if ((*longWriteSeen && WriteOverReported()) || MediumNotPresentReported()) {
            if (++writeOverPolls >= MONITOR_WRITE_OVER_POLLS)
                return 1;
        } else {
            writeOverPolls = 0;
        }
        if (!PauseWithinBound(pauseMs))
            return 0;
    }
}

uint8_t ReadIdentityBlock(void)
{
    return ReadBuffer(MODE_DOWNLOAD_WITH_OFFSETS, 0, IDENTITY_BLOCK_ADDRESS, IDENTITY_BLOCK_LENGTH,
                      DriveInfoFromDrive);
}

// The drive will answer later: NOT READY (02/04/xx), any UNIT ATTENTION, or a status without
// sense (BUSY, for one).
static uint8_t DriveNotYetAnswering(void)
{
    const uint8_t key = LastSense[SENSE_KEY] & 0x0F;
    return LastStatus != SCSI_STATUS_CHECK_CONDITION || key == 0 || key == 0x06 ||
           (key == 0x02 && LastSense[SENSE_ASC] == 0x04);
}


// Completion is what the drive says of itself after the commit: the monitor, then two completion
// polls (a long write reported on either is followed on), then the identity block, read as soon as
// the drive answers it. While the read is answered with a long write (whose progress is shown) or
// as DriveNotYetAnswering says, the drive is followed further. "FW Updating : 100 %" is printed
// once, when the drive has answered the read.
enum FollowOutcome FollowFlashToReadBack(uint8_t silent)
{
    FollowSilently = silent;
    FollowStartMs = PlatTickCount();
    UnreachedPolls = 0;
    ProgressLineOpen = 0;
    QuietPercent = -1;  // each write shows its own steps, from its first
    uint8_t longWriteSeen = 0;

    for (;;) {
        if (!MonitorProgress(&longWriteSeen))
            return FOLLOW_GAVE_UP;
        uint8_t writing = 0;
        for (unsigned poll = 0; poll < 2 && !writing; poll++) {
            if (!PauseWithinBound(COMPLETION_PAUSE_MS))
                return FOLLOW_GAVE_UP;
            TestUnitReady();
            if (DriveGone())
                return FOLLOW_GAVE_UP;
            writing = LongWriteReported();
        }
        if (!writing)
            break;
        PrintProgress();
        longWriteSeen = 1;
        if (!PauseWithinBound(MONITOR_LONG_WRITE_PAUSE_MS))
            return FOLLOW_GAVE_UP;
    }

    enum FollowOutcome outcome = FOLLOW_BLOCK_READ;
    while (!ReadIdentityBlock()) {
        if (DriveGone())
            return FOLLOW_GAVE_UP;
        uint32_t pauseMs = MONITOR_OTHER_PAUSE_MS;
        if (LongWriteReported()) {
            PrintProgress();
            pauseMs = MONITOR_LONG_WRITE_PAUSE_MS;
        } else if (!DriveNotYetAnswering()) {
            outcome = FOLLOW_READ_REFUSED;
            break;
        }
        if (!PauseWithinBound(pauseMs))
            return FOLLOW_GAVE_UP;
    }
    // Unattended, the line is the success's: not printed before a refusal of the read-back.
    if (!FollowSilently && (!Switches.quiet || outcome == FOLLOW_BLOCK_READ))
        PlatPrintA("FW Updating : 100 %%\n\n");
    ProgressLineOpen = 0;
    return outcome;
}

void EndOpenProgressLine(void)
{
    if (ProgressLineOpen)
        PlatPrintA("\n");
    ProgressLineOpen = 0;
}
