// The firmware update sequence: checks, verification, download, commit and the result.

#include <stdio.h>
#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/detection.h"
#include "updater/firmware_revision.h"
#include "updater/flash_follow.h"
#include "updater/messages.h"
#include "updater/run_end.h"
#include "updater/run_log.h"
#include "updater/updater.h"

// One piece of the image on its way to the drive. Direct pass-through hands this buffer to the
// adapter as it is, and adapters may require aligned data buffers: keep it page-aligned.
alignas(4096) static uint8_t FWData[PIECE_SIZE];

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

// Reads the 28-character identity of the target drive into DriveInfoFromDrive and returns it.
static const char *ReadIdentity(void)
{
    GetDriveInfo(DriveInfoFromDrive);
    DriveInfoFromDrive[INQUIRY_TEXT_END] = 0;
    return (const char *)&DriveInfoFromDrive[INQUIRY_TEXT];
}

// The update has failed once the drive was followed: a run that gave up right after a progress
// line ends that line first, so the message is not printed over it.
static enum Outcome ReportUpdateFailed(void)
{
    EndOpenProgressLine();
    return OUTCOME_UPDATE_FAILED;
}

// The package's revision has been read back after a flash write: the identity the drive now
// reports follows the completion.
static enum Outcome ReportUpdated(void)
{
    TakeRunEnd();
    snprintf(RunDetail, sizeof RunDetail, "After FW Updating : %.28s", ReadIdentity());
    return OUTCOME_UPDATED;
}

enum Outcome UpdateFirmware(void)
{
    PlatPrintA("Nuvarro FW Updater for KX28T (%.4s)\n\n", PackageRevision);

    const char *identity = ReadIdentity();
    RunLogEndLine();
    PlatPrintA("Target Drive : %s\n\n", identity);

    enum InstalledRead read = ReadInstalledRevision(1);
    if (read == INSTALLED_UNREADABLE)
        return OUTCOME_IDENTITY_UNREADABLE;
    if (read != INSTALLED_READ && read != INSTALLED_READ_AFTER_WRITE)
        return ReportUpdateFailed();
    const uint8_t earlierWrite = read == INSTALLED_READ_AFTER_WRITE;

    const uint8_t *installed = &DriveInfoFromDrive[IDENTITY_BLOCK_REVISION];
    RunLogLine(earlierWrite ? "installed revision after the write %.4s" : "installed revision %.4s",
                (const char *)installed);
    enum RevisionVerdict verdict = JudgeRevision(installed);
    if (verdict == REVISION_UP_TO_DATE) {
        // The write this run found was the update, and it has completed.
        if (earlierWrite)
            return ReportUpdated();
        return OUTCOME_ALREADY_LATEST;
    }
    if (verdict == REVISION_NOT_REPLACED)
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
    if (FollowFlashToReadBack(0) != FOLLOW_BLOCK_READ)
        return ReportUpdateFailed();
    RunLogLine("installed revision after the write %.4s", (const char *)&DriveInfoFromDrive[IDENTITY_BLOCK_REVISION]);
    if (memcmp(&DriveInfoFromDrive[IDENTITY_BLOCK_REVISION], PackageRevision, 4) != 0)
        return ReportUpdateFailed();
    return ReportUpdated();
}
