// The record of a drive's media-change polling value, kept while the polling is stopped.
//
// Stopping the polling writes 0 to /sys/block/srN/events_poll_msecs; the value in force before it
// is kept in a file of its own, "srN" in a folder of root's (LinuxSys.pollRecordFolder,
// /run/kx28t-update: a reboot clears it, as it resets the polling), written before the 0 and
// removed once the value is back. The run that made the record holds an flock on it as long as it
// keeps the polling stopped, so a record whose file nobody holds was left by a run that no longer
// lives (killed, or its machine lost power on the way down), however its process id was reused.
//
// A record reads "IDENTITY VALUE\n": the identity of the drive's block device (the device and inode
// numbers of /sys/block/srN, which stay while the device lasts, through disc changes and the
// drive's own restart, and are not given to a device added later; "-" when unknown) and the polling
// value. A record whose IDENTITY is not the drive's now belongs to a drive that was removed since
// (its sr number may now be another drive's, whose polling it must not set) and is dropped.
#pragma once

#include <stddef.h>

#include "platform/linux/linux_sys.h"

// Longest polling value kept, with its terminating zero.
enum { POLL_VALUE_BYTES = 24 };

// A record taken by this run: the folder and the record file, both open; the file is locked.
typedef struct PollRecord {
    int folderFd;
    int fd;
    char name[16];  // "srN"
} PollRecord;

// The first stop of drive srNumber's polling through a handle: takes the drive's record (locked
// in record) and writes the value to restore to it, then 0 to events_poll_msecs; the value goes to
// saved (POLL_VALUE_BYTES). That value is the one a dead run recorded for the drive, when there is
// one (the sysfs file then holds that run's 0), else the one in force. 0 with errno on failure,
// with nothing taken: EBUSY while a live run holds the record, the system's error when the folder
// cannot be made (as for a run without root) and EPERM when it is not a private folder of this
// user's.
int PollStop(const LinuxSys *sys, int srNumber, PollRecord *record, char *saved);

// Removes the record (when remove is non-zero) and lets it go.
void PollRecordRelease(PollRecord *record, int remove);

// At the start of a run: when a dead run left a record of drive srNumber, writes its value back to
// the drive's events_poll_msecs and removes it; a record of another drive is removed; a live
// run's record and a record this run cannot trust are left alone. Nothing is reported.
void PollRecordRecover(const LinuxSys *sys, int srNumber);
