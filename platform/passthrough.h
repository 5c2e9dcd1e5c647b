// The pass-through request: one SCSI command with its data buffer, status and sense area.
//
// The record is laid out exactly like the Windows SCSI_PASS_THROUGH_DIRECT structure followed by a
// 32-bit filler and a 32-byte sense area, so the Windows device host can hand it to
// IOCTL_SCSI_PASS_THROUGH_DIRECT unchanged. Every size and offset the product needs comes from
// sizeof/offsetof of these types, never from a literal, so the record is correct on 32-bit and
// 64-bit builds alike; the 32-bit layout is pinned below.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    SCSI_DIR_OUT = 0,  // data flows to the drive (SCSI_IOCTL_DATA_OUT)
    SCSI_DIR_IN = 1,   // data flows from the drive (SCSI_IOCTL_DATA_IN)
};

enum { SCSI_STATUS_GOOD = 0x00, SCSI_STATUS_CHECK_CONDITION = 0x02 };

typedef struct ScsiPassThroughDirect {
    uint16_t Length;            // sizeof(ScsiPassThroughDirect)
    uint8_t ScsiStatus;         // out: SCSI status byte returned by the drive
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint8_t CdbLength;          // 6 or 12
    uint8_t SenseInfoLength;    // sense bytes requested
    uint8_t DataIn;             // SCSI_DIR_IN or SCSI_DIR_OUT
    uint32_t DataTransferLength;
    uint32_t TimeOutValue;      // seconds
    void *DataBuffer;           // caller's buffer, or NULL when the transfer length is 0
    uint32_t SenseInfoOffset;   // offset of the sense area from the start of the request
    uint8_t Cdb[16];
} ScsiPassThroughDirect;

typedef struct ScsiPassThroughRequest {
    ScsiPassThroughDirect spt;
    uint32_t Filler;            // places the sense area on a 32-bit boundary
    uint8_t SenseBuf[32];       // out: sense data
} ScsiPassThroughRequest;

enum {
    SPT_HEADER_SIZE = sizeof(ScsiPassThroughDirect),
    SPT_REQUEST_SIZE = sizeof(ScsiPassThroughRequest),
    SPT_SENSE_OFFSET = offsetof(ScsiPassThroughRequest, SenseBuf),
};

// A 32-bit build is the shipped product: its record must be the one the drive stack expects.
static_assert(sizeof(void *) != 4 || SPT_HEADER_SIZE == 44, "32-bit pass-through header is 44 bytes");
static_assert(sizeof(void *) != 4 || SPT_REQUEST_SIZE == 80, "32-bit pass-through request is 80 bytes");
static_assert(sizeof(void *) != 4 || SPT_SENSE_OFFSET == 48, "32-bit sense area sits at offset 48");
static_assert(sizeof(void *) != 4 || offsetof(ScsiPassThroughDirect, Cdb) + 16 == SPT_HEADER_SIZE,
              "the CDB ends the 32-bit header");
