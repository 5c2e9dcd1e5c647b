// Drive access: the table of optical drives, the pass-through channel, the identity read, the
// command set with sense capture and the control of the system's media-change polling.
//
// Plain procedural code over a few module-level variables. Functions that can fail return a byte
// flag: non-zero for success, zero for failure. Drives are named by their index in
// OpticalDriveTable (a signed byte, 0 to 7).
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "platform/passthrough.h"

enum {
    OPTICAL_DRIVE_SLOTS = 8,   // slots of OpticalDriveTable; optical drives beyond the eighth are not listed
    IDENTITY_TEXT_LENGTH = 28, // INQUIRY vendor (8), product (16) and revision (4), run together
    LAST_SENSE_LENGTH = 24,    // fixed-format sense bytes kept from a failed command
};

// Download protocol values of the drive: the byte that opens a download (byte 9 of BeginDownload's
// command block) and the two bytes that commit the downloaded image to flash (bytes 10 and 11 of
// CommitDownload's command block). The drive refuses either command with any other value.
enum {
    DOWNLOAD_OPEN_KEY = 0xA5,
    DOWNLOAD_COMMIT_KEY_HI = 0x5A,
    DOWNLOAD_COMMIT_KEY_LO = 0xC3,
};

// Upper-case letters of the optical drives in ascending order from slot 0; free slots hold 0.
extern uint8_t OpticalDriveTable[OPTICAL_DRIVE_SLOTS];

// Index of the drive to update, -1 until the target search sets it; the builders address its low byte.
extern int32_t TargetDriveIndex;

// Sense data of the last IssueCommand that ended with a non-zero SCSI status; all zero after a
// command that succeeded or never reached the drive. A drive may answer a status without sense
// (BUSY, for one), so an all-zero LastSense does not tell that a command never reached the drive:
// LastStatus does.
extern uint8_t LastSense[LAST_SENSE_LENGTH];

// How the last IssueCommand ended: the SCSI status byte the drive answered with (0 = GOOD), or
// LAST_STATUS_NOT_CARRIED when the request never reached the drive.
enum { LAST_STATUS_NOT_CARRIED = 0x100 };
extern uint16_t LastStatus;

// The device host's error code of the last request the channel could not carry (set by
// ExecATAPICommand); IssueCommand sets it to 0 before each command.
extern uint32_t LastSystemError;

// Rewrites OpticalDriveTable with the optical drives among A: to Z: (the first 8 at most); returns their number.
int8_t EnumOpticalDrives(void);

// Letter of the drive of the given index; 0 for an index outside the table.
wchar_t DriveLetterOf(int8_t driveIndex);

// Runs request on the drive of the given index through the cached channel, opening the device on
// first use; non-zero when the system carried the request out, whatever SCSI status came back.
// Once the run is being interrupted (PlatRunInterrupted) no request is sent: 0, without a message.
uint8_t ExecATAPICommand(int8_t driveIndex, ScsiPassThroughRequest *request);

// Reads the drive's 28-character identity into identity (at least 29 bytes), zero-terminated;
// non-zero when the drive answered. Leaves an empty text and returns zero when the identity cannot
// be read: the device could not be opened, the request was not carried, or the drive answered
// with a status other than GOOD.
uint8_t GetDeviceName(uint8_t driveIndex, char *identity);

// Prints a device error "Error : TEXT", without a line end, and notes it in DeviceErrorPrinted.
void PrintDeviceError(const wchar_t *text);

// Non-zero once a device error text has been printed in this run. Such a text ends without a line
// end: whoever prints a line of its own after it ends that line first.
extern uint8_t DeviceErrorPrinted;

// Issues one 12-byte command block: direction 1 = data from the drive (buffer zero-filled first),
// anything else = to the drive. Non-zero only when the drive answered with SCSI status GOOD.
uint8_t IssueCommand(int8_t driveIndex, const uint8_t *cdb, void *buffer, uint32_t length,
                     uint8_t direction, uint8_t timeoutSeconds);

// INQUIRY of 255 bytes into buffer (at least 255 bytes) from the target drive.
uint8_t GetDriveInfo(uint8_t *buffer);

// TEST UNIT READY on the target drive; its sense data is in LastSense when it fails.
uint8_t TestUnitReady(void);

// READ BUFFER from the target drive: the low 24 bits of offset and length go into the command.
uint8_t ReadBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, uint8_t *buffer);

// WRITE BUFFER to the target drive: the low 24 bits of offset and length go into the command.
uint8_t WriteBuffer(uint8_t mode, uint8_t bufferId, uint32_t offset, uint32_t length, const uint8_t *buffer);

// Vendor WRITE BUFFER (mode 01h) that opens a firmware download on the target drive.
uint8_t BeginDownload(void);

// WRITE BUFFER mode 07h that makes the target drive write the downloaded image to flash.
uint8_t CommitDownload(void);

// Outcomes of ClaimDrive.
enum {
    DRIVE_CLAIM_FAILED = 0,  // the claim could not be made: its device error text is printed
    DRIVE_CLAIM_HELD = 1,    // another updater holds the drive
    DRIVE_CLAIM_TAKEN = 2,   // this run holds the drive
};

// Claims the drive of the given index for this run, so that a second updater on the same drive
// stops before it writes anything; a DRIVE_CLAIM_*. A claim that fails for another reason than
// another updater prints the device error text with the system's error code.
uint8_t ClaimDrive(int8_t driveIndex);

// Switches the system's media-change polling of the drive of the given index (stop 1 = off,
// 0 = on again) on a handle of its own, opened for attribute access; non-zero on success.
uint8_t ControlGesnPolling(int8_t driveIndex, uint8_t stop);
