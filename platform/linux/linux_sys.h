// The system calls under the Linux device host, as a table of function pointers.
//
// The host reaches the kernel only through this table: device nodes (open, close, the SG_IO
// ioctl), the list of block devices and small sysfs attribute files, and it names the folder of
// its polling records. The default table calls the
// system; a test installs a table of its own to script the kernel's answers. Every entry reports
// failure like the system call it stands for: -1 with errno set.
#pragma once

#include <scsi/sg.h>
#include <stddef.h>
#include <sys/types.h>
#include <wchar.h>

typedef struct LinuxSys {
    // open(2) of a device node.
    int (*open)(const char *path, int flags);
    // close(2).
    int (*close)(int fd);
    // ioctl(fd, SG_IO, hdr): one SCSI command, synchronously.
    int (*sgIo)(int fd, sg_io_hdr_t *hdr);
    // Calls visit with the name of every entry of /sys/block ("sda", "sr0", ...), in any order,
    // and context; 0 once all were visited.
    int (*listBlockDevices)(void (*visit)(const char *name, void *context), void *context);
    // flock(fd, LOCK_EX | LOCK_NB): an exclusive lock that other processes see; 0 when taken.
    int (*lockExclusive)(int fd);
    // Reads a small text file whole (at most size - 1 bytes) and zero-terminates it; the length.
    ssize_t (*readText)(const char *path, char *text, size_t size);
    // Replaces the contents of a sysfs attribute file with text; 0 on success.
    int (*writeText)(const char *path, const char *text);
    // Sleeps for ms milliseconds.
    void (*pause)(unsigned ms);
    // The identity of a sysfs entry as text ("DEV:INODE" of the directory the entry names); its
    // length. A block device's directory keeps its inode while the device lasts (a disc change or
    // a drive's restart keep it) and a device added later gets another.
    ssize_t (*identity)(const char *path, char *text, size_t size);
    // The folder of root's that keeps a drive's polling value while the polling is stopped
    // (poll_record.h): /run/kx28t-update; a test gives a folder of its own.
    const char *pollRecordFolder;
} LinuxSys;

// Routes the host's system calls through sys (kept by pointer); NULL restores the system's.
void LinuxSetSys(const LinuxSys *sys);

// The table that calls the system.
const LinuxSys *LinuxDefaultSys(void);

// The device node of the optical drive with the given letter ("/dev/sr1" for the second sr
// device when the letter is E), or 0 when the letter names no optical drive; the name goes to
// node (at least 32 bytes), the sr number to *srNumber.
int LinuxOpticalNode(wchar_t letter, char *node, int *srNumber);

// First drive letter given to optical drives: sr devices take D:, E:, ... in the kernel's order.
enum { LINUX_FIRST_OPTICAL_LETTER = L'D' };

// The drive claim finds the node's lock taken also while another program holds it for a moment
// (udev takes a shared lock while it probes a medium): it tries this many times in all, pausing
// between tries, before it reports the drive held, so it gives up within a second.
enum { LINUX_CLAIM_ATTEMPTS = 20, LINUX_CLAIM_PAUSE_MS = 50 };
