// The firmware update sequence: checks, verification, download, commit and progress display.

#include <string.h>

#include "drive/drive.h"
#include "platform/process.h"
#include "updater/messages.h"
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

static const char PackageRevision[4] = {'Q', 'M', '0', '4'};
static const char ReplacedRevisions[3][4] = {{'Q', 'M', '0', '1'}, {'Q', 'M', '0', '2'}, {'Q', 'M', '0', '3'}};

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

// Prints the 28-character identity of the target drive with the given format.
static void PrintIdentity(const char *format)
{
    GetDriveInfo(DriveInfoFromDrive);
    DriveInfoFromDrive[INQUIRY_TEXT_END] = 0;
    PlatPrintA(format, (const char *)&DriveInfoFromDrive[INQUIRY_TEXT]);
}

// Follows the drive's flash write until it reports ready or a reset; non-zero when it did.
// Gives up once MONITOR_LIMIT_MS have passed on the system's clock since startMs (the time the
// drive takes to answer counts as well as the pauses), or after MONITOR_MAX_UNREACHED_POLLS polls
// in a row that never reached the drive. A poll the drive answered with any status, with or without
// sense, reached it.
// When it gives up right after a progress line, whose carriage return leaves the cursor at the start
// of that line, it ends the line, so that what follows is not printed over it.
static uint8_t MonitorProgress(uint32_t startMs)
{
    uint32_t unreachedPolls = 0;
    uint8_t progressLineLast = 0;  // the last output was a progress line

    for (;;) {
        if (TestUnitReady())
            return 1;

        uint32_t pauseMs = MONITOR_OTHER_PAUSE_MS;
        if (LastStatus == LAST_STATUS_NOT_CARRIED) {
            // The poll never reached the drive (the channel has printed why).
            progressLineLast = 0;
            if (++unreachedPolls >= MONITOR_MAX_UNREACHED_POLLS)
                return 0;
        } else if (LongWriteReported()) {
            // NOT READY, LONG WRITE IN PROGRESS: the INFORMATION field counts the bytes written,
            // against the size of the whole package.
            uint32_t count = Be32(&LastSense[SENSE_INFORMATION]);
            uint8_t percent = (uint8_t)(uint32_t)(count / (double)PACKAGE_SIZE * 100.0);
            PlatPrintA("FW Updating : %d %%\r", (int)percent);
            progressLineLast = 1;
            pauseMs = MONITOR_LONG_WRITE_PAUSE_MS;
            unreachedPolls = 0;
        } else if (SenseIs(0x06, 0x29, 0x00)) {
            // UNIT ATTENTION, POWER ON OR RESET OCCURRED: the drive has restarted; whether on its
            // new firmware is read from the drive afterwards.
            return 1;
        } else {
            unreachedPolls = 0;
        }

        // Unsigned subtraction: right across the wrap of the tick count.
        if ((uint32_t)(PlatTickCount() - startMs) >= MONITOR_LIMIT_MS) {
            if (progressLineLast)
                PlatPrintA("\n");
            return 0;
        }
        PlatSleep(pauseMs);
    }
}

// The installed revision from the identity block into DriveInfoFromDrive; zero when it cannot be read.
static uint8_t ReadIdentityBlock(void)
{
    return ReadBuffer(MODE_DOWNLOAD_WITH_OFFSETS, 0, IDENTITY_BLOCK_ADDRESS, IDENTITY_BLOCK_LENGTH,
                      DriveInfoFromDrive);
}

int UpdateFirmware(void)
{
    PlatPrintA("Nuvarro FW Updater for KX28T (QM04)\n\n");

    PrintIdentity("Target Drive : %s\n\n");

    if (!ReadIdentityBlock())
        return EXIT_REFUSED;

    const uint8_t *installed = &DriveInfoFromDrive[IDENTITY_BLOCK_REVISION];
    if (memcmp(installed, PackageRevision, 4) == 0) {
        StopWithMessage(MsgAlreadyLatest);
        return EXIT_UPDATED_OR_NOTHING_TO_DO;
    }
    uint8_t replaceable = 0;
    for (unsigned i = 0; i < 3; i++)
        if (memcmp(installed, ReplacedRevisions[i], 4) == 0)
            replaceable = 1;
    if (!replaceable) {
        StopWithMessage(MsgNoUpdateNeeded);
        return EXIT_UPDATED_OR_NOTHING_TO_DO;
    }

    // Only NOT READY / MEDIUM NOT PRESENT (tray closed or open) shows an empty drive.
    TestUnitReady();
    if (!(LastSense[SENSE_KEY] == 0x02 && LastSense[SENSE_ASC] == 0x3A)) {
        StopWithMessage(MsgDiscInserted);
        return EXIT_REFUSED;
    }

    uint32_t size = 0;
    const uint8_t *package = (const uint8_t *)PlatFindEmbeddedData(PACKAGE_RESOURCE_ID, &size);
    if (package == NULL || size != PACKAGE_SIZE || !PackageFieldsAgree(package, size)) {
        StopWithMessage(MsgLoadFailed);
        return EXIT_REFUSED;
    }
    if (!VerifyFirmwarePackage(package, PACKAGE_SIZE)) {
        StopWithMessage(MsgLoadFailed);
        return EXIT_REFUSED;
    }

    if (!BeginDownload()) {
        StopWithMessage(MsgUpdateFailed);
        return EXIT_UPDATE_FAILED;
    }
    // The image alone goes to the drive: never the length field before it or the signature after it.
    for (uint32_t offset = 0; offset < IMAGE_LENGTH; offset += PIECE_SIZE) {
        memcpy(FWData, package + IMAGE_OFFSET + offset, PIECE_SIZE);
        if (!WriteBuffer(MODE_DOWNLOAD_WITH_OFFSETS, 0, offset, PIECE_SIZE, FWData)) {
            StopWithMessage(MsgUpdateFailed);
            return EXIT_UPDATE_FAILED;
        }
    }
    if (!CommitDownload()) {
        StopWithMessage(MsgUpdateFailed);
        return EXIT_UPDATE_FAILED;
    }

    // Completion is what the drive says of itself afterwards: a drive that reports a long write
    // again on the completion polls is followed further within the same bounds, and only the
    // package's revision in its identity block is success.
    const uint32_t monitorStartMs = PlatTickCount();
    for (;;) {
        if (!MonitorProgress(monitorStartMs)) {
            StopWithMessage(MsgUpdateFailed);
            return EXIT_UPDATE_FAILED;
        }
        PlatPrintA("FW Updating : 100 %%\n\n");
        PlatSleep(COMPLETION_PAUSE_MS);
        TestUnitReady();
        if (LongWriteReported())
            continue;
        PlatSleep(COMPLETION_PAUSE_MS);
        TestUnitReady();
        if (LongWriteReported())
            continue;
        break;
    }
    // A drive reset in the meantime reports it on the first command after the write has ended:
    // that read is made once more.
    uint8_t haveBlock = ReadIdentityBlock();
    if (!haveBlock && LastStatus == SCSI_STATUS_CHECK_CONDITION && LastSense[SENSE_KEY] == 0x06)
        haveBlock = ReadIdentityBlock();
    if (!haveBlock || memcmp(&DriveInfoFromDrive[IDENTITY_BLOCK_REVISION], PackageRevision, 4) != 0) {
        StopWithMessage(MsgUpdateFailed);
        return EXIT_UPDATE_FAILED;
    }

    PlatPrintA("%s\n\n", MsgUpdateComplete);
    PrintIdentity("After FW Updating : %s\n\n");
    PlatPrintA("%s\n", MsgPressAnyKey);
    PlatGetKey();
    return EXIT_UPDATED_OR_NOTHING_TO_DO;
}
