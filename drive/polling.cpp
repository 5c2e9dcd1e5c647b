// Media-change polling control: switches the system's media-change notification (and with it its
// GET EVENT STATUS NOTIFICATION polling) of one drive off and on, on a handle of its own opened for
// attribute access only, never the pass-through channel's.

#include <wchar.h>

#include "drive/drive.h"
#include "drive/drive_test_support.h"
#include "platform/device.h"
#include "platform/process.h"

// Kept open for the resume that follows the stop on the same drive; -1 when no drive is bound.
static PlatDevice *NotificationHandle;
static int8_t NotificationDriveIndex = -1;

enum { PATH_CHARS = 10, ERROR_TEXT_CHARS = 100 };

uint8_t ControlGesnPolling(int8_t driveIndex, uint8_t stop)
{
    wchar_t szTemp[ERROR_TEXT_CHARS];

    if (NotificationHandle == NULL || NotificationDriveIndex != driveIndex) {
        if (NotificationHandle != NULL) {
            PlatCloseDevice(NotificationHandle);
            NotificationHandle = NULL;
        }
        wchar_t driveString[PATH_CHARS];
        wchar_t letter = DriveLetterOf(driveIndex);
        swprintf(driveString, PATH_CHARS, L"\\\\.\\%lc:", letter);
        NotificationHandle = letter != 0 ? PlatOpenDevice(driveString, PLAT_ACCESS_ATTRIBUTES) : NULL;
        if (NotificationHandle == NULL) {
            // Not shown to the user: the update goes on without the control.
            swprintf(szTemp, ERROR_TEXT_CHARS,
                     L"Error occur during getting the handle of Device\nError Code %d",
                     (int)PlatGetLastError());
            PlatDebugOutput(szTemp);
            NotificationDriveIndex = -1;
            return 0;
        }
    }

    NotificationDriveIndex = driveIndex;
    if (PlatMediaChangeControl(NotificationHandle, stop))
        return 1;

    swprintf(szTemp, ERROR_TEXT_CHARS,
             L"DeviceIoControl Error: Error Code %d\n I can't stop(or do) issuing GESN from Window",
             (int)PlatGetLastError());
    PlatDebugOutput(szTemp);
    return 0;
}

uint8_t ClaimDrive(int8_t driveIndex)
{
    wchar_t driveString[PATH_CHARS];
    wchar_t letter = DriveLetterOf(driveIndex);
    int claim = PLAT_CLAIM_FAILED;
    uint32_t error = 0;
    if (letter != 0) {
        swprintf(driveString, PATH_CHARS, L"\\\\.\\%lc:", letter);
        claim = PlatClaimDrive(driveString);
        error = PlatGetLastError();
    }
    if (claim == PLAT_CLAIM_TAKEN)
        return DRIVE_CLAIM_TAKEN;
    if (claim == PLAT_CLAIM_HELD)
        return DRIVE_CLAIM_HELD;

    wchar_t szTemp[ERROR_TEXT_CHARS];
    swprintf(szTemp, ERROR_TEXT_CHARS, L"Error occur during claiming the Device\nError Code %d", (int)error);
    PrintDeviceError(szTemp);
    return DRIVE_CLAIM_FAILED;
}

void DriveResetPollingForTest(void)
{
    NotificationHandle = NULL;
    NotificationDriveIndex = -1;
}

void DriveResetForTest(void)
{
    DriveResetChannelForTest();
    DriveResetPollingForTest();
    DriveResetSenseForTest();
}
