// Device services of a Windows machine: drive kinds, raw drive devices, SCSI pass-through and the
// system's media-change polling. Each function makes exactly one system call: GetDriveTypeW;
// CreateFileW with read and write access for pass-through or attribute access for the media-change
// control, shared for reading and writing, on an existing device; DeviceIoControl with
// IOCTL_SCSI_PASS_THROUGH_DIRECT on the request record as it is, or with IOCTL_STORAGE_MCN_CONTROL
// and a one-byte PREVENT_MEDIA_REMOVAL; CloseHandle; GetLastError. A device handle is handed out as
// the PlatDevice pointer itself. The drive claim is a mutex in a private namespace
// (CreateBoundaryDescriptorW, AddSIDToBoundaryDescriptor, CreatePrivateNamespaceW or
// OpenPrivateNamespaceW, CreateMutexW).
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#include "platform/device.h"

// The request goes to IOCTL_SCSI_PASS_THROUGH_DIRECT unchanged, so our record must be the SDK's
// record field for field on every build, and the pinned sizes of the shipped 32-bit product.
#define KX28T_SAME_OFFSET(field)                                                              \
    static_assert(offsetof(ScsiPassThroughDirect, field) == offsetof(SCSI_PASS_THROUGH_DIRECT, field), \
                  "pass-through field " #field " differs from SCSI_PASS_THROUGH_DIRECT")
KX28T_SAME_OFFSET(Length);
KX28T_SAME_OFFSET(ScsiStatus);
KX28T_SAME_OFFSET(PathId);
KX28T_SAME_OFFSET(TargetId);
KX28T_SAME_OFFSET(Lun);
KX28T_SAME_OFFSET(CdbLength);
KX28T_SAME_OFFSET(SenseInfoLength);
KX28T_SAME_OFFSET(DataIn);
KX28T_SAME_OFFSET(DataTransferLength);
KX28T_SAME_OFFSET(TimeOutValue);
KX28T_SAME_OFFSET(DataBuffer);
KX28T_SAME_OFFSET(SenseInfoOffset);
KX28T_SAME_OFFSET(Cdb);
#undef KX28T_SAME_OFFSET
static_assert(sizeof(ScsiPassThroughDirect) == sizeof(SCSI_PASS_THROUGH_DIRECT), "header size differs from the SDK");
static_assert(sizeof(((ScsiPassThroughDirect *)0)->Cdb) == sizeof(((SCSI_PASS_THROUGH_DIRECT *)0)->Cdb), "CDB size");
static_assert(offsetof(ScsiPassThroughRequest, spt) == 0, "the SDK header starts the request");
static_assert(sizeof(void *) != 4 || sizeof(SCSI_PASS_THROUGH_DIRECT) == 44, "32-bit SDK header is 44 bytes");
static_assert(sizeof(void *) != 4 || sizeof(ScsiPassThroughRequest) == 80, "32-bit request is 80 bytes");
static_assert(sizeof(void *) != 4 || offsetof(ScsiPassThroughRequest, SenseBuf) == 48, "32-bit sense area at 48");

static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014, "pass-through control code");
static_assert(IOCTL_STORAGE_MCN_CONTROL == 0x2D0944, "media-change control code");
static_assert(sizeof(PREVENT_MEDIA_REMOVAL) == 1, "media-change control input is one byte");
static_assert(SCSI_IOCTL_DATA_IN == SCSI_DIR_IN && SCSI_IOCTL_DATA_OUT == SCSI_DIR_OUT, "transfer directions");
static_assert(DRIVE_CDROM == PLAT_DRIVE_CDROM && DRIVE_FIXED == PLAT_DRIVE_FIXED &&
                  DRIVE_NO_ROOT_DIR == PLAT_DRIVE_NO_ROOT_DIR && DRIVE_RAMDISK == PLAT_DRIVE_RAMDISK,
              "drive kinds are GetDriveTypeW's values");

static HANDLE HandleOf(PlatDevice *device)
{
    return (HANDLE)device;
}

unsigned PlatGetDriveType(const wchar_t *rootPath)
{
    return GetDriveTypeW(rootPath);
}

PlatDevice *PlatOpenDevice(const wchar_t *devicePath, int access)
{
    HANDLE handle = INVALID_HANDLE_VALUE;

    if (access == PLAT_ACCESS_PASSTHROUGH) {
        handle = CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    } else if (access == PLAT_ACCESS_ATTRIBUTES) {
        handle = CreateFileW(devicePath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             NULL, OPEN_EXISTING, 0, NULL);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    // CreateFileW never answers NULL for an open device, so NULL is free to mean "no device".
    if (handle == INVALID_HANDLE_VALUE || handle == NULL) {
        return NULL;
    }
    return (PlatDevice *)handle;
}

int PlatPassThrough(PlatDevice *device, ScsiPassThroughRequest *request)
{
    DWORD returned = 0;

    return DeviceIoControl(HandleOf(device), IOCTL_SCSI_PASS_THROUGH_DIRECT, request, sizeof(*request),
                           request, sizeof(*request), &returned, NULL) != 0;
}

int PlatMediaChangeControl(PlatDevice *device, uint8_t prevent)
{
    PREVENT_MEDIA_REMOVAL control;
    DWORD returned = 0;

    control.PreventMediaRemoval = prevent;
    return DeviceIoControl(HandleOf(device), IOCTL_STORAGE_MCN_CONTROL, &control, sizeof(control), NULL, 0,
                           &returned, NULL) != 0;
}

// The private namespace of the drive claims, as the updater's processes open it: its boundary holds
// the Administrators group, so only an elevated administrator can create it, and no other user can
// take a claim's name before the updater does. NULL with the error code set when it cannot be had,
// and *unavailable set when the system has no private namespaces at all.
static HANDLE OpenClaimNamespace(int *unavailable)
{
    *unavailable = 0;
    SetLastError(ERROR_SUCCESS);
    HANDLE boundary = CreateBoundaryDescriptorW(L"kx28t-update", 0);
    if (boundary == NULL) {
        // Windows fails it only for want of memory, with that error; a system that lacks it gives
        // no error or ERROR_CALL_NOT_IMPLEMENTED.
        DWORD error = GetLastError();
        *unavailable = error == ERROR_SUCCESS || error == ERROR_CALL_NOT_IMPLEMENTED;
        return NULL;
    }
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(administrators);
    HANDLE space = NULL;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &sidSize) &&
        AddSIDToBoundaryDescriptor(&boundary, administrators)) {
        // Another updater may have made it, and may close it in between: then it is made again.
        for (int attempt = 0; attempt < 2 && space == NULL; attempt++) {
            space = CreatePrivateNamespaceW(NULL, boundary, L"kx28t");
            if (space == NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
                space = OpenPrivateNamespaceW(boundary, L"kx28t");
            }
        }
    }
    DWORD error = GetLastError();
    DeleteBoundaryDescriptor(boundary);
    SetLastError(error);
    return space;
}

int PlatClaimDrive(const wchar_t *devicePath)
{
    // "\\.\E:" names the mutex "kx28t\update-E" in the claims' private namespace: one per drive, seen
    // by every user logged on. The handles stay open until the process ends, and with them the claim.
    // A system without private namespaces gets the mutex "Global\kx28t-update-E".
    wchar_t name[40];
    if (devicePath == NULL || wcslen(devicePath) != 6 || wcsncmp(devicePath, L"\\\\.\\", 4) != 0 ||
        devicePath[5] != L':') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_CLAIM_FAILED;
    }
    // Names of objects are case-sensitive and device paths are not: "\\.\e:" is the drive of "\\.\E:".
    wchar_t letter = devicePath[4];
    if (letter >= L'a' && letter <= L'z') {
        letter = (wchar_t)(letter - L'a' + L'A');
    }
    int unavailable = 0;
    HANDLE space = OpenClaimNamespace(&unavailable);
    if (space != NULL) {
        swprintf(name, 40, L"kx28t\\update-%lc", letter);
    } else if (unavailable) {
        OutputDebugStringW(
            L"PlatClaimDrive: no private namespaces on this system: the claim is a global mutex\n");
        swprintf(name, 40, L"Global\\kx28t-update-%lc", letter);
    } else {
        return PLAT_CLAIM_FAILED;
    }
    HANDLE mutex = CreateMutexW(NULL, TRUE, name);
    if (mutex == NULL) {
        return PLAT_CLAIM_FAILED;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        SetLastError(ERROR_ALREADY_EXISTS);
        return PLAT_CLAIM_HELD;
    }
    return PLAT_CLAIM_TAKEN;
}

void PlatCloseDevice(PlatDevice *device)
{
    CloseHandle(HandleOf(device));
}

uint32_t PlatGetLastError(void)
{
    return GetLastError();
}
