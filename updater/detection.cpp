// The detection step: the target drive, its installed revision and the verdict on it; and /check,
// which prints that verdict.

#include "updater/detection.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/firmware_revision.h"
#include "updater/flash_follow.h"
#include "updater/messages.h"
#include "updater/run_log.h"
#include "updater/updater.h"

// Vendor identification followed directly by the beginning of the product identification.
static const char TargetIdentity[] = "VORTELIXBD-RE KX28T";

enum { IDENTITY_BUFFER = 128 };

int8_t UnaskedDriveIndex = -1;

uint8_t FindTargetDrive(void)
{
    char szTemp[IDENTITY_BUFFER];

    TargetDriveIndex = -1;
    UnaskedDriveIndex = -1;
    int8_t count = EnumOpticalDrives();
    for (int8_t index = 0; index < count; index++) {
        // /drive: only the drive at that letter can be the target.
        if (Switches.drive != 0 && DriveLetterOf(index) != Switches.drive)
            continue;
        memset(szTemp, 0, sizeof(szTemp));
        if (!GetDeviceName((uint8_t)index, szTemp)) {
            if (UnaskedDriveIndex < 0)
                UnaskedDriveIndex = index;
            continue;
        }
        if (strstr(szTemp, TargetIdentity) != NULL) {
            TargetDriveIndex = index;
            break;
        }
    }

    return TargetDriveIndex != -1;
}

enum InstalledRead ReadInstalledRevision(uint8_t announce)
{
    if (ReadIdentityBlock())
        return INSTALLED_READ;
    if (!LongWriteReported())
        return INSTALLED_UNREADABLE;
    if (announce) {
        RunLogLine("the drive is writing its flash; followed to its end");
        PlatPrintA("%s\n\n", MsgWriteInProgress);
    }
    switch (FollowFlashToReadBack(!announce)) {
    case FOLLOW_BLOCK_READ:
        return INSTALLED_READ_AFTER_WRITE;
    case FOLLOW_READ_REFUSED:
        return INSTALLED_WRITE_READ_REFUSED;
    default:
        return INSTALLED_WRITE_GAVE_UP;
    }
}

enum RevisionVerdict JudgeRevision(const uint8_t *installed)
{
    if (memcmp(installed, PackageRevision, 4) == 0)
        return REVISION_UP_TO_DATE;
    for (unsigned i = 0; i < REPLACED_REVISION_COUNT; i++)
        if (memcmp(installed, ReplacedRevisions[i], 4) == 0)
            return REVISION_REPLACED;
    return REVISION_NOT_REPLACED;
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
    char line[IDENTITY_TEXT_LENGTH + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    RunLogEndLine();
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
    // asked anything more. A write under way without one is waited for without output, and the
    // drive is judged as it then is; a write that does not end is "cannot tell".
    enum InstalledRead read = INSTALLED_UNREADABLE;
    if (haveIdentity && ClaimDrive(target) == DRIVE_CLAIM_TAKEN)
        read = ReadInstalledRevision(0);
    if (read != INSTALLED_READ && read != INSTALLED_READ_AFTER_WRITE) {
        PrintCheckLine("%c: %s ???? %s", (char)letter, identity, OutcomeRows[OUTCOME_CHECK_CANNOT_TELL].verdict);
        return OUTCOME_CHECK_CANNOT_TELL;
    }
    uint8_t installed[4];
    memcpy(installed, &DriveInfoFromDrive[IDENTITY_BLOCK_REVISION], 4);
    char revision[5];
    PrintableText(revision, installed, 4);
    // The identity the drive reports once its write has ended.
    if (read == INSTALLED_READ_AFTER_WRITE) {
        memset(DriveInfoFromDrive, 0, INQUIRY_TEXT_END);
        GetDriveInfo(DriveInfoFromDrive);
        PrintableText(identity, &DriveInfoFromDrive[INQUIRY_TEXT], INQUIRY_TEXT_END - INQUIRY_TEXT);
    }
    static const enum Outcome outcomes[] = {OUTCOME_CHECK_UP_TO_DATE, OUTCOME_CHECK_UPDATE_APPLIES,
                                            OUTCOME_CHECK_NOT_REPLACED};
    enum Outcome outcome = outcomes[JudgeRevision(installed)];
    PrintCheckLine("%c: %s %s %s", (char)letter, identity, revision, OutcomeRows[outcome].verdict);
    return outcome;
}
