// Drive command set: the generic 12-byte command issuer with sense capture, and one builder per
// command of the update. Every builder addresses the drive named by the low byte of TargetDriveIndex.

#include <string.h>

#include "drive/drive.h"
#include "drive/drive_test_support.h"

uint8_t LastSense[LAST_SENSE_LENGTH];
uint16_t LastStatus;
uint32_t LastSystemError;

enum {
    CDB_LENGTH = 12,
    OP_INQUIRY = 0x12,
    OP_TEST_UNIT_READY = 0x00,
    OP_WRITE_BUFFER = 0x3B,
    OP_READ_BUFFER = 0x3C,
    WRITE_BUFFER_MODE_VENDOR = 0x01,          // opens a download when byte 9 holds DOWNLOAD_OPEN_KEY
    WRITE_BUFFER_MODE_DOWNLOAD_SAVE = 0x07,   // download microcode with offsets and save
    DIRECTION_IN = 1,
    DIRECTION_OUT = 0,
    TIMEOUT_SHORT = 5,                        // INQUIRY, TEST UNIT READY (seconds)
    TIMEOUT_LONG = 60,                        // READ/WRITE BUFFER and the download commands (seconds)
    INQUIRY_LENGTH = 255,
};

// Writes the low 24 bits of value big-endian, most significant byte first.
static void PutBe24(uint8_t *field, uint32_t value)
{
    field[0] = (uint8_t)(value >> 16);
    field[1] = (uint8_t)(value >> 8);
    field[2] = (uint8_t)value;
}

// The drive every builder addresses.
static int8_t TargetIndexByte(void)
{
    return (int8_t)(TargetDriveIndex & 0xFF);
}

uint8_t IssueCommand(int8_t driveIndex, const uint8_t *cdb, void *buffer, uint32_t length,
                     uint8_t direction, uint8_t timeoutSeconds)
{
    ScsiPassThroughRequest sptwb;

    memset(LastSense, 0, sizeof(LastSense));
    LastStatus = LAST_STATUS_NOT_CARRIED;
    LastSystemError = 0;

    memset(&sptwb, 0, sizeof(sptwb));
    sptwb.spt.Length = SPT_HEADER_SIZE;
    sptwb.spt.CdbLength = CDB_LENGTH;
    sptwb.spt.SenseInfoLength = LAST_SENSE_LENGTH;
    sptwb.spt.SenseInfoOffset = SPT_SENSE_OFFSET;
    sptwb.spt.DataTransferLength = length;
    sptwb.spt.DataBuffer = length != 0 ? buffer : NULL;
    sptwb.spt.TimeOutValue = timeoutSeconds;
    if (direction == DIRECTION_IN) {
        sptwb.spt.DataIn = SCSI_DIR_IN;
        if (length != 0)
            memset(buffer, 0, length);
    } else {
        sptwb.spt.DataIn = SCSI_DIR_OUT;
    }
    memcpy(sptwb.spt.Cdb, cdb, CDB_LENGTH);

    if (!ExecATAPICommand(driveIndex, &sptwb))
        return 0;
    LastStatus = sptwb.spt.ScsiStatus;
    if (sptwb.spt.ScsiStatus != SCSI_STATUS_GOOD) {
        memcpy(LastSense, sptwb.SenseBuf, LAST_SENSE_LENGTH);
        return 0;
    }
    return 1;
}

uint8_t GetDriveInfo(uint8_t *buffer)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_INQUIRY, 0, 0, 0, INQUIRY_LENGTH};
    return IssueCommand(TargetIndexByte(), byCDB, buffer, INQUIRY_LENGTH, DIRECTION_IN, TIMEOUT_SHORT);
}

uint8_t TestUnitReady(void)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_TEST_UNIT_READY};
    return IssueCommand(TargetIndexByte(), byCDB, NULL, 0, DIRECTION_IN, TIMEOUT_SHORT);
}

uint8_t ReadBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, uint8_t *buffer)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_READ_BUFFER, mode, bufferId};
    PutBe24(&byCDB[3], offset);
    PutBe24(&byCDB[6], length);
    return IssueCommand(TargetIndexByte(), byCDB, buffer, length, DIRECTION_IN, TIMEOUT_LONG);
}

uint8_t WriteBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, const uint8_t *buffer)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_WRITE_BUFFER, mode, bufferId};
    PutBe24(&byCDB[3], offset);
    PutBe24(&byCDB[6], length);
    // Data flows to the drive: the issuer never writes into an outgoing buffer.
    return IssueCommand(TargetIndexByte(), byCDB, (void *)buffer, length, DIRECTION_OUT, TIMEOUT_LONG);
}

uint8_t BeginDownload(void)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_WRITE_BUFFER, WRITE_BUFFER_MODE_VENDOR};
    byCDB[9] = DOWNLOAD_OPEN_KEY;
    return IssueCommand(TargetIndexByte(), byCDB, NULL, 0, DIRECTION_OUT, TIMEOUT_LONG);
}

uint8_t CommitDownload(void)
{
    uint8_t byCDB[CDB_LENGTH] = {OP_WRITE_BUFFER, WRITE_BUFFER_MODE_DOWNLOAD_SAVE};
    byCDB[10] = DOWNLOAD_COMMIT_KEY_HI;
    byCDB[11] = DOWNLOAD_COMMIT_KEY_LO;
    return IssueCommand(TargetIndexByte(), byCDB, NULL, 0, DIRECTION_OUT, TIMEOUT_LONG);
}

void DriveResetSenseForTest(void)
{
    memset(LastSense, 0, sizeof(LastSense));
    LastStatus = 0;
    LastSystemError = 0;
}
