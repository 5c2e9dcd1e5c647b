// Reading the drive's identity block, and following its flash write from the commit (or from a
// write found under way) to that block read back. Used by the update and by the detection.
#pragma once

#include <stdint.h>

// Sense bytes the updater reads.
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
};

// INQUIRY data and the identity block. Direct pass-through hands the buffer to the adapter as it
// is, and adapters may require aligned data buffers.
extern uint8_t DriveInfoFromDrive[256];

// The last answer was NOT READY, LONG WRITE IN PROGRESS (02/04/08).
uint8_t LongWriteReported(void);

// A big-endian 32-bit field.
uint32_t Be32(const uint8_t *field);

// The identity block into DriveInfoFromDrive; zero when it cannot be read.
uint8_t ReadIdentityBlock(void);

// How following the drive to its identity block ended.
enum FollowOutcome {
    FOLLOW_GAVE_UP,       // the bound ended, or the drive is gone
    FOLLOW_READ_REFUSED,  // the drive left its flash write and refused the read
    FOLLOW_BLOCK_READ,    // the identity block is in DriveInfoFromDrive
};

// Follows the drive's flash write until its identity block is read back, within the monitor's
// bounds (MONITOR_*), from now. Without silent the progress the drive reports is shown, and
// "FW Updating : 100 %" once the drive has answered the read.
enum FollowOutcome FollowFlashToReadBack(uint8_t silent);

// Ends a progress line the last follow left open (it ends in a carriage return), so that the next
// message is not printed over it.
void EndOpenProgressLine(void);
