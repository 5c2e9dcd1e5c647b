// Optical drive table, pass-through channel and identity read.

#include <string.h>
#include <wchar.h>

#include "drive/drive.h"
#include "drive/drive_test_support.h"
#include "platform/device.h"
#include "platform/process.h"

uint8_t OpticalDriveTable[OPTICAL_DRIVE_SLOTS];
int32_t TargetDriveIndex = -1;
uint8_t DeviceErrorPrinted;

void PrintDeviceError(const wchar_t *text)
{
    PlatPrintW(L"Error : %ls", text);
    DeviceErrorPrinted = 1;
}

// The one device handle every drive command travels through, and the table index it belongs to
// (-1 when no drive is bound). Opened on first use, closed only when another drive is addressed.
static PlatDevice *ChannelHandle;
static int8_t ChannelDriveIndex = -1;

enum {
    PATH_CHARS = 10,      // "E:\" and "\\.\E:" with room to spare
    ERROR_TEXT_CHARS = 100,
    INQUIRY_BUFFER = 200, // identity read: 192 bytes asked for, in a 200-byte buffer
};

wchar_t DriveLetterOf(int8_t driveIndex)
{
    // Callers pass indices below the count found; anything else names no drive instead of
    // reading past the table.
    uint8_t slot = (uint8_t)driveIndex;
    return slot < OPTICAL_DRIVE_SLOTS ? (wchar_t)OpticalDriveTable[slot] : L'\0';
}

int8_t EnumOpticalDrives(void)
{
    wchar_t driveRootDir[PATH_CHARS];
    int8_t count = 0;

    memset(OpticalDriveTable, 0, sizeof(OpticalDriveTable));
    for (wchar_t letter = L'A'; letter <= L'Z'; letter++) {
        swprintf(driveRootDir, PATH_CHARS, L"%lc:\\", letter);
        if (PlatGetDriveType(driveRootDir) != PLAT_DRIVE_CDROM)
            continue;
        // The table has 8 slots: optical drives beyond the eighth are left out, never written past it.
        if (count == OPTICAL_DRIVE_SLOTS)
            break;
        OpticalDriveTable[count++] = (uint8_t)letter;
    }
    return count;
}

uint8_t ExecATAPICommand(int8_t driveIndex, ScsiPassThroughRequest *request)
{
    wchar_t driveString[PATH_CHARS];

    // An interrupted run sends nothing more to any drive; the caller's failure path is held by the
    // process services before it prints.
    if (PlatRunInterrupted()) {
        LastSystemError = 0;
        return 0;
    }

    if (ChannelHandle == NULL || ChannelDriveIndex != driveIndex) {
        if (ChannelHandle != NULL) {
            PlatCloseDevice(ChannelHandle);
            ChannelHandle = NULL;
        }

        wchar_t letter = DriveLetterOf(driveIndex);
        swprintf(driveString, PATH_CHARS, L"%lc:\\", letter);
        if (letter == 0 || PlatGetDriveType(driveString) != PLAT_DRIVE_CDROM) {
            PlatDebugOutput(L"\n ExecATAPICommand: This Drive is not Optical Device Drive\n");
            ChannelDriveIndex = -1;
            return 0;
        }

        swprintf(driveString, PATH_CHARS, L"\\\\.\\%lc:", letter);
        ChannelHandle = PlatOpenDevice(driveString, PLAT_ACCESS_PASSTHROUGH);
        if (ChannelHandle == NULL) {
            LastSystemError = PlatGetLastError();
            wchar_t szTemp[ERROR_TEXT_CHARS];
            swprintf(szTemp, ERROR_TEXT_CHARS,
                     L"Error occur during getting the handle of Device\nError Code %d",
                     (int)LastSystemError);
            PrintDeviceError(szTemp);
            ChannelDriveIndex = -1;
            return 0;
        }
    }

    ChannelDriveIndex = driveIndex;
    if (PlatPassThrough(ChannelHandle, request))
        return 1;

    // The handle stays open and bound: the caller decides what a failed request means. The error
    // code is taken before printing, which may change the system's own.
    LastSystemError = PlatGetLastError();
    wchar_t szTemp[ERROR_TEXT_CHARS];
    swprintf(szTemp, ERROR_TEXT_CHARS,
             L"DeviceIoControl Error: Error Code %d\nI can't issue Command through SPTI",
             (int)LastSystemError);
    PrintDeviceError(szTemp);
    return 0;
}

uint8_t GetDeviceName(uint8_t driveIndex, char *identity)
{
    // The adapter may transfer straight into this buffer: keep it aligned for direct pass-through.
    alignas(16) uint8_t buffer[INQUIRY_BUFFER];
    ScsiPassThroughRequest sptwb;

    memset(buffer, 0, sizeof(buffer));
    memset(identity, 0, 4);

    memset(&sptwb, 0, sizeof(sptwb));
    sptwb.spt.Length = SPT_HEADER_SIZE;
    sptwb.spt.CdbLength = 6;
    sptwb.spt.SenseInfoLength = LAST_SENSE_LENGTH;
    sptwb.spt.DataIn = SCSI_DIR_IN;
    sptwb.spt.DataTransferLength = 192;
    sptwb.spt.TimeOutValue = 2;
    sptwb.spt.DataBuffer = buffer;
    sptwb.spt.SenseInfoOffset = SPT_SENSE_OFFSET;
    sptwb.spt.Cdb[0] = 0x12; // INQUIRY
    sptwb.spt.Cdb[4] = 0xC0; // allocation length 192

    if (!ExecATAPICommand((int8_t)driveIndex, &sptwb))
        return 0;
    if (sptwb.spt.ScsiStatus != SCSI_STATUS_GOOD) {
        PlatDebugOutput(L"\n GetDeviceName: Command complete with error\n");
        return 0;
    }
    // Vendor, product and revision: bytes 8 to 35 of the standard INQUIRY data.
    memcpy(identity, buffer + 8, IDENTITY_TEXT_LENGTH);
    identity[IDENTITY_TEXT_LENGTH] = 0;
    return 1;
}

void DriveResetChannelForTest(void)
{
    ChannelHandle = NULL;
    ChannelDriveIndex = -1;
    DeviceErrorPrinted = 0;
    memset(OpticalDriveTable, 0, sizeof(OpticalDriveTable));
    TargetDriveIndex = -1;
}
