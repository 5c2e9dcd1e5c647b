// Device services: the drives of the machine and the one pass-through path to them.
//
// Each device host (the platform's real one, or the simulated machine) implements every function
// below; the build links exactly one. A failing call leaves the system's error code for
// PlatGetLastError, which the product prints in its device error texts: a Windows error code on
// Windows and on the simulated machine, an errno value on Linux.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "passthrough.h"

// Drive kinds, with the values GetDriveTypeW answers.
enum {
    PLAT_DRIVE_UNKNOWN = 0,
    PLAT_DRIVE_NO_ROOT_DIR = 1,
    PLAT_DRIVE_REMOVABLE = 2,
    PLAT_DRIVE_FIXED = 3,
    PLAT_DRIVE_REMOTE = 4,
    PLAT_DRIVE_CDROM = 5,
    PLAT_DRIVE_RAMDISK = 6,
};

// How a device is opened.
enum {
    PLAT_ACCESS_PASSTHROUGH = 1,  // read-write, shared read/write: carries pass-through requests
    PLAT_ACCESS_ATTRIBUTES = 2,   // attribute access only, shared read/write: media-change control
};

typedef struct PlatDevice PlatDevice;

// Kind of the drive whose root path ("E:\") is given; PLAT_DRIVE_CDROM marks an optical drive.
unsigned PlatGetDriveType(const wchar_t *rootPath);

// Opens the raw device named by devicePath ("\\.\E:") with the given PLAT_ACCESS_*; NULL on failure.
PlatDevice *PlatOpenDevice(const wchar_t *devicePath, int access);

// Carries one request synchronously; non-zero when carried out, whatever SCSI status came back.
int PlatPassThrough(PlatDevice *device, ScsiPassThroughRequest *request);

// Switches the system's media-change polling of the device: prevent 1 stops it, 0 resumes it; non-zero on success.
int PlatMediaChangeControl(PlatDevice *device, uint8_t prevent);

// Outcomes of PlatClaimDrive.
enum {
    PLAT_CLAIM_FAILED = -1,  // the claim could not be made (no such device, access denied, ...)
    PLAT_CLAIM_HELD = 0,     // another process holds the drive
    PLAT_CLAIM_TAKEN = 1,    // this process holds the drive until it ends
};

// Claims the drive of devicePath ("\\.\E:") for this process's update until the process ends
// (Windows: a mutex in a private namespace bounded by the Administrators group; Linux: an exclusive
// lock on the device node, retried for a moment while another program holds one); a PLAT_CLAIM_*,
// with the error code for PlatGetLastError unless PLAT_CLAIM_TAKEN.
int PlatClaimDrive(const wchar_t *devicePath);

// Closes a device opened by PlatOpenDevice.
void PlatCloseDevice(PlatDevice *device);

// System error code of the last failed device service call on this thread.
uint32_t PlatGetLastError(void);
