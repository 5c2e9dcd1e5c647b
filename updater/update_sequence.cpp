// The firmware update sequence: checks, verification, download, commit and progress display.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/firmware_revision.h"
#include "updater/messages.h"
#include "updater/run_end.h"
#include "updater/run_log.h"
#include "updater/updater.h"

// Sense bytes the sequence reads.
enum {
    SENSE_KEY = 2,          // compared whole, flag bits included
    SENSE_INFORMATION = 3,  // bytes 3 to 6, big-endian
    SENSE_ASC = 12,
    SENSE_ASCQ = 13,
};

enum {
    MODE_DOWNLOAD_WITH_OFFSETS = 0x06, // READ BUFFER / WRITE BUFFER mode of the identity block and pieces
    INQUIRY_TEXT = 8,                  // vendor, product and revision: bytes 8 to 35
    INQUIRY_TEXT_END = 36,
    COMPLETION_PAUSE_MS = 200,
};

// One piece of the image on its way to the drive. Direct pass-through hands this buffer to the
// adapter as it is, and adapters may require aligned data buffers: keep it page-aligned.
alignas(4096) static uint8_t FWData[PIECE_SIZE];

// INQUIRY data and the identity block; aligned for direct pass-through like FWData.
alignas(16) static uint8_t DriveInfoFromDrive[256];

static int SenseIs(uint8_t key, uint8_t asc, uint8_t ascq)
{
    return LastSense[SENSE_KEY] == key && LastSense[SENSE_ASC] == asc && LastSense[SENSE_ASCQ] == ascq;
}

static int LongWriteReported(void)
{
    return SenseIs(0x02, 0x04, 0x08);
}

// Big-endian field readers for the package's own length fields.
static uint32_t Be32(const uint8_t *field)
{
    return ((uint32_t)field[0] << 24) | ((uint32_t)field[1] << 16) | ((uint32_t)field[2] << 8) | (uint32_t)field[3];
}

// The package's own fields agree with what the updater sends: the verifier hashes the L bytes the
// length field names, and the download sends IMAGE_LENGTH bytes, so L must be exactly that; S must
// be a length the verifier reads, and the fields must end exactly at the end of the package.
static uint8_t PackageFieldsAgree(const uint8_t *package, uint32_t size)
{
    if (size < IMAGE_OFFSET + IMAGE_LENGTH + PKG_SIG_SIZE_INFO_LEN || Be32(package) != IMAGE_LENGTH)
        return 0;
    const uint8_t *sigSize = package + IMAGE_OFFSET + IMAGE_LENGTH;
    uint32_t signatureLength = ((uint32_t)sigSize[0] << 8) | (uint32_t)sigSize[1];
    if (signatureLength < 1 || signatureLength > PKG_SIG_MAX)
        return 0;
    return IMAGE_OFFSET + IMAGE_LENGTH + PKG_SIG_SIZE_INFO_LEN + signatureLength == size;
}

// Non-zero when the installed revision (4 bytes) is one the package replaces.
static uint8_t IsReplacedRevision(const uint8_t *installed)
{
    for (unsigned i = 0; i < REPLACED_REVISION_COUNT; i++)
        if (memcmp(installed, ReplacedRevisions[i], 4) == 0)
            return 1;
    return 0;
}

// Reads the 28-character identity of the target drive into DriveInfoFromDrive and returns it.
static const char *ReadIdentity(void)
{
    GetDriveInfo(DriveInfoFromDrive);
    DriveInfoFromDrive[INQUIRY_TEXT_END] = 0;
    return (const char *)&DriveInfoFromDrive[INQUIRY_TEXT];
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
static uint8_t FollowSilently;    // /check: the write is followed without a line of output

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

// The installed revision from the identity block into DriveInfoFromDrive; zero when it cannot be read.
static uint8_t ReadIdentityBlock(void)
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

// How following the drive from the commit to its identity block ended.
enum FollowOutcome {
    FOLLOW_GAVE_UP,       // the bound ended, or the drive is gone
    FOLLOW_READ_REFUSED,  // the drive left its flash write and refused the read
    FOLLOW_BLOCK_READ,    // the identity block is in DriveInfoFromDrive
};

// Completion is what the drive says of itself after the commit: the monitor, then two completion
// polls (a long write reported on either is followed on), then the identity block, read as soon as
// the drive answers it. While the read is answered with a long write (whose progress is shown) or
// as DriveNotYetAnswering says, the drive is followed further. "FW Updating : 100 %" is printed
// once, when the drive has answered the read.
static enum FollowOutcome FollowFlashToReadBack(void)
{
    FollowStartMs = PlatTickCount();
    UnreachedPolls = 0;
    ProgressLineOpen = 0;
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

// The update has failed once the drive was followed: a run that gave up right after a progress
// line ends that line first, so the message is not printed over it.
static enum Outcome ReportUpdateFailed(enum FollowOutcome outcome)
{
    if (outcome == FOLLOW_GAVE_UP && ProgressLineOpen)
        PlatPrintA("\n");
    return OUTCOME_UPDATE_FAILED;
}

// The package's revision has been read back after a flash write: the identity the drive now
// reports follows the completion.
static enum Outcome ReportUpdated(void)
{
    snprintf(RunDetail, sizeof RunDetail, "After FW Updating : %.28s", ReadIdentity());
    return OUTCOME_UPDATED;
}

enum Outcome UpdateFirmware(void)
{
    PlatPrintA("Nuvarro FW Updater for KX28T (%.4s)\n\n", PackageRevision);

    const char *identity = ReadIdentity();
    RunLogEndLine();
    PlatPrintA("Target Drive : %s\n\n", identity);

    // A drive still writing its flash answers with a long write: a write begun before this run
    // (the run that committed it was killed, or the host lost power during it) goes on in the
    // drive. Nothing is sent to it meanwhile: it is followed to its end as after a commit, within
    // the same bounds, and the identity block read back then decides as it does before an update.
    uint8_t earlierWrite = 0;
    if (!ReadIdentityBlock()) {
        if (!LongWriteReported())
            return OUTCOME_IDENTITY_UNREADABLE;
        RunLogLine("the drive is writing its flash; followed to its end");
        PlatPrintA("%s\n\n", MsgWriteInProgress);
        const enum FollowOutcome outcome = FollowFlashToReadBack();
        if (outcome != FOLLOW_BLOCK_READ)
            return ReportUpdateFailed(outcome);
        earlierWrite = 1;
    }

    const uint8_t *installed = &DriveInfoFromDrive[IDENTITY_BLOCK_REVISION];
    RunLogLine(earlierWrite ? "installed revision after the write %.4s" : "installed revision %.4s",
                (const char *)installed);
    if (memcmp(installed, PackageRevision, 4) == 0) {
        // The write this run found was the update, and it has completed.
        if (earlierWrite)
            return ReportUpdated();
        return OUTCOME_ALREADY_LATEST;
    }
    if (!IsReplacedRevision(installed))
        return OUTCOME_NOT_REPLACED;

    // Only NOT READY / MEDIUM NOT PRESENT (tray closed or open) shows an empty drive.
    TestUnitReady();
    if (!(LastSense[SENSE_KEY] == 0x02 && LastSense[SENSE_ASC] == 0x3A))
        return OUTCOME_DISC_INSERTED;

    uint32_t size = 0;
    const uint8_t *package = (const uint8_t *)PlatFindEmbeddedData(PACKAGE_RESOURCE_ID, &size);
    if (package == NULL || size != PACKAGE_SIZE || !PackageFieldsAgree(package, size))
        return OUTCOME_PACKAGE_UNUSABLE;
    if (!VerifyFirmwarePackage(package, PACKAGE_SIZE))
        return OUTCOME_VERIFICATION_FAILED;
    RunLogLine("package verified; download begins");

    // From here an interruption leaves the drive with a download that is never committed.
    EnterRunPhase(RUN_PHASE_DOWNLOADING);
    if (!BeginDownload())
        return OUTCOME_UPDATE_FAILED;
    // The image alone goes to the drive: never the length field before it or the signature after it.
    for (uint32_t offset = 0; offset < IMAGE_LENGTH; offset += PIECE_SIZE) {
        memcpy(FWData, package + IMAGE_OFFSET + offset, PIECE_SIZE);
        if (!WriteBuffer(MODE_DOWNLOAD_WITH_OFFSETS, 0, offset, PIECE_SIZE, FWData))
            return OUTCOME_UPDATE_FAILED;
    }
    // From the commit on the drive writes its flash whatever the updater does: Ctrl+C no longer ends
    // the run, which follows the write to its result. An interruption that ends the run and was
    // taken before this step holds this thread here: the commit is never sent.
    EnterRunPhase(RUN_PHASE_FLASH_WRITE);
    if (!CommitDownload())
        return OUTCOME_UPDATE_FAILED;
    RunLogLine("image sent and committed; the drive writes its flash");

    // Only the package's revision read back from the drive's identity block is success.
    const enum FollowOutcome outcome = FollowFlashToReadBack();
    if (outcome != FOLLOW_BLOCK_READ)
        return ReportUpdateFailed(outcome);
    RunLogLine("installed revision after the write %.4s", (const char *)&DriveInfoFromDrive[IDENTITY_BLOCK_REVISION]);
    if (memcmp(&DriveInfoFromDrive[IDENTITY_BLOCK_REVISION], PackageRevision, 4) != 0)
        return ReportUpdateFailed(outcome);
    return ReportUpdated();
}

// Detection only (/check).

// Copies length bytes of drive text for printing: anything but printable ASCII becomes '?'.
static void PrintableText(char *out, const uint8_t *text, unsigned length)
{
    for (unsigned i = 0; i < length; i++)
        out[i] = text[i] >= 0x20 && text[i] < 0x7F ? (char)text[i] : '?';
    out[length] = '\0';
}

// Prints the verdict line of /check, on a line of its own: a device error text printed before it
// has no line end.
static void PrintCheckLine(const char *format, ...)
{
    RunLogEndLine();
    char line[IDENTITY_TEXT_LENGTH + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    PlatPrintA("%s%s\n", DeviceErrorPrinted ? "\n" : "", line);
}

enum Outcome CheckFirmware(void)
{
    if (!FindTargetDrive()) {
        // A drive that could not be asked may be the target: the answer is not "no target".
        if (UnaskedDriveIndex >= 0) {
            PrintCheckLine("%c: - ???? %s", (char)DriveLetterOf(UnaskedDriveIndex),
                           OutcomeRows[OUTCOME_CHECK_CANNOT_TELL].verdict);
            return OUTCOME_CHECK_CANNOT_TELL;
        }
        PrintCheckLine("-: - - %s", OutcomeRows[OUTCOME_CHECK_NO_TARGET].verdict);
        return OUTCOME_CHECK_NO_TARGET;
    }
    int8_t target = (int8_t)(TargetDriveIndex & 0xFF);
    wchar_t letter = DriveLetterOf(target);

    char identity[INQUIRY_TEXT_END - INQUIRY_TEXT + 1];
    memset(DriveInfoFromDrive, 0, INQUIRY_TEXT_END);
    uint8_t haveIdentity = GetDriveInfo(DriveInfoFromDrive);
    PrintableText(identity, &DriveInfoFromDrive[INQUIRY_TEXT], INQUIRY_TEXT_END - INQUIRY_TEXT);

    // A drive another updater holds may be in the middle of its download or flash write: it is not
    // asked anything more. A flash write under way without one (the run that committed it was
    // killed, or the host lost power during it) is waited for without output, as an update follows
    // it, and the drive is judged as it then is; a write that does not end is "cannot tell".
    uint8_t haveBlock = haveIdentity && ClaimDrive(target) == DRIVE_CLAIM_TAKEN && ReadIdentityBlock();
    uint8_t earlierWrite = 0;
    if (!haveBlock && haveIdentity && LongWriteReported()) {
        FollowSilently = 1;
        haveBlock = FollowFlashToReadBack() == FOLLOW_BLOCK_READ;
        FollowSilently = 0;
        earlierWrite = haveBlock;
    }
    if (!haveBlock) {
        PrintCheckLine("%c: %s ???? %s", (char)letter, identity, OutcomeRows[OUTCOME_CHECK_CANNOT_TELL].verdict);
        return OUTCOME_CHECK_CANNOT_TELL;
    }
    uint8_t installed[4];
    memcpy(installed, &DriveInfoFromDrive[IDENTITY_BLOCK_REVISION], 4);
    char revision[5];
    PrintableText(revision, installed, 4);
    // The identity the drive reports once its write has ended.
    if (earlierWrite) {
        memset(DriveInfoFromDrive, 0, INQUIRY_TEXT_END);
        GetDriveInfo(DriveInfoFromDrive);
        PrintableText(identity, &DriveInfoFromDrive[INQUIRY_TEXT], INQUIRY_TEXT_END - INQUIRY_TEXT);
    }
    enum Outcome outcome = OUTCOME_CHECK_NOT_REPLACED;
    if (memcmp(installed, PackageRevision, 4) == 0)
        outcome = OUTCOME_CHECK_UP_TO_DATE;
    else if (IsReplacedRevision(installed))
        outcome = OUTCOME_CHECK_UPDATE_APPLIES;
    PrintCheckLine("%c: %s %s %s", (char)letter, identity, revision, OutcomeRows[outcome].verdict);
    return outcome;
}
