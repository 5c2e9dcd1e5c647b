// Device services of a Linux machine: the sr block devices as optical drive letters, SG_IO
// pass-through on /dev/srN and the kernel's media event polling as media-change control.
//
// Letters: the sr devices, in the kernel's order (sr0, sr1, ...), take the letters D:, E:, ...;
// every other letter is no optical drive. Error codes are errno values.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/linux/linux_sys.h"
#include "platform/linux/poll_record.h"

// Host and driver status values of the SCSI mid-layer (sg_io_hdr_t host_status, driver_status).
enum {
    HOST_DID_OK = 0x00,
    HOST_DID_TIME_OUT = 0x03,
    DRIVER_CODE_MASK = 0x0F,     // the low nibble; the high one carries "suggestions"
    DRIVER_CODE_OK = 0x00,
    DRIVER_CODE_TIMEOUT = 0x06,
    DRIVER_CODE_SENSE = 0x08,    // sense data came back: the command reached the drive
};

enum { MAX_OPTICAL_LETTERS = 'Z' - LINUX_FIRST_OPTICAL_LETTER + 1 };

struct PlatDevice {
    int fd;                 // the open /dev/srN, or -1 for an attribute handle
    int srNumber;
    bool pollingSaved;      // polling stopped through this handle: savedPoll holds the value to restore
    char savedPoll[POLL_VALUE_BYTES];
    PollRecord record;      // the record of savedPoll, locked while pollingSaved
};

namespace {

thread_local uint32_t g_lastError;
const LinuxSys *g_sys;

int SysOpen(const char *path, int flags)
{
    return open(path, flags);
}

int SysClose(int fd)
{
    return close(fd);
}

int SysSgIo(int fd, sg_io_hdr_t *hdr)
{
    return ioctl(fd, SG_IO, hdr);
}

int SysListBlockDevices(void (*visit)(const char *name, void *context), void *context)
{
    DIR *dir = opendir("/sys/block");
    if (dir == NULL) {
        return -1;
    }
    for (struct dirent *entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            visit(entry->d_name, context);
        }
    }
    closedir(dir);
    return 0;
}

int SysLockExclusive(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB);
}

ssize_t SysReadText(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t length = read(fd, text, size - 1);
    int error = errno;
    close(fd);
    if (length < 0) {
        errno = error;
        return -1;
    }
    text[length] = '\0';
    return length;
}

int SysWriteText(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t length = strlen(text);
    ssize_t written = write(fd, text, length);
    int error = errno;
    close(fd);
    if (written < 0 || (size_t)written != length) {
        errno = written < 0 ? error : EIO;
        return -1;
    }
    return 0;
}

ssize_t SysIdentity(const char *path, char *text, size_t size)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        return -1;
    }
    int length = snprintf(text, size, "%llu:%llu", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    if (length < 0 || (size_t)length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return length;
}

void SysPause(unsigned ms)
{
    struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

const LinuxSys kSystem = {SysOpen,     SysClose,     SysSgIo,  SysListBlockDevices, SysLockExclusive,
                          SysReadText, SysWriteText, SysPause, SysIdentity, "/run/kx28t-update"};

const LinuxSys *Sys()
{
    return g_sys != NULL ? g_sys : &kSystem;
}

void Fail(int error)
{
    g_lastError = (uint32_t)error;
}

// The sr number of "srN" (digits only after "sr"), or -1.
int SrNumber(const char *name)
{
    if (strncmp(name, "sr", 2) != 0 || name[2] == '\0') {
        return -1;
    }
    long number = 0;
    for (const char *p = name + 2; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || number > 100000) {
            return -1;
        }
        number = number * 10 + (*p - '0');
    }
    return (int)number;
}

// The lowest sr numbers met so far, in ascending order: the drives that get letters.
struct LowestNumbers {
    int numbers[MAX_OPTICAL_LETTERS];
    int count;
};

// Keeps the number of an sr entry among the lowest; every other entry is passed over. However many
// block devices the machine has, each is looked at once.
void KeepLowestSrNumber(const char *name, void *context)
{
    LowestNumbers *lowest = (LowestNumbers *)context;
    int number = SrNumber(name);
    if (number < 0) {
        return;
    }
    int at = lowest->count;
    while (at > 0 && lowest->numbers[at - 1] > number) {
        at--;
    }
    if (at == MAX_OPTICAL_LETTERS) {
        return;
    }
    int last = lowest->count < MAX_OPTICAL_LETTERS ? lowest->count : MAX_OPTICAL_LETTERS - 1;
    memmove(&lowest->numbers[at + 1], &lowest->numbers[at], (size_t)(last - at) * sizeof(lowest->numbers[0]));
    lowest->numbers[at] = number;
    if (lowest->count < MAX_OPTICAL_LETTERS) {
        lowest->count++;
    }
}

// The sr numbers of the machine in the kernel's order into numbers (letters run out at Z:, so the
// sr devices beyond the twenty-third have none); their count, or -1 (errno).
int OpticalNumbers(int *numbers)
{
    LowestNumbers lowest;
    lowest.count = 0;
    if (Sys()->listBlockDevices(KeepLowestSrNumber, &lowest) != 0) {
        return -1;
    }
    memcpy(numbers, lowest.numbers, (size_t)lowest.count * sizeof(lowest.numbers[0]));
    return lowest.count;
}

wchar_t Upper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c;
}

// The letter of a root path "E:\" (or "E:"), or 0.
wchar_t LetterOfRootPath(const wchar_t *path)
{
    if (path == NULL || path[0] == 0 || path[1] != L':' ||
        !(path[2] == 0 || (path[2] == L'\\' && path[3] == 0))) {
        return 0;
    }
    return Upper(path[0]);
}

// The letter of a device path "\\.\E:", or 0.
wchar_t LetterOfDevicePath(const wchar_t *path)
{
    if (path == NULL || wcsncmp(path, L"\\\\.\\", 4) != 0 || path[4] == 0 || path[5] != L':' || path[6] != 0) {
        return 0;
    }
    return Upper(path[4]);
}

void ZeroDataIn(const ScsiPassThroughRequest *request, uint32_t from)
{
    const ScsiPassThroughDirect &spt = request->spt;
    if (spt.DataIn == SCSI_DIR_IN && spt.DataBuffer != NULL && from < spt.DataTransferLength) {
        memset((uint8_t *)spt.DataBuffer + from, 0, spt.DataTransferLength - from);
    }
}

int WritePolling(const PlatDevice *device, const char *value)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/block/sr%d/events_poll_msecs", device->srNumber);
    return Sys()->writeText(path, value);
}

}  // namespace

void LinuxSetSys(const LinuxSys *sys)
{
    g_sys = sys;
}

const LinuxSys *LinuxDefaultSys(void)
{
    return &kSystem;
}

int LinuxOpticalNode(wchar_t letter, char *node, int *srNumber)
{
    int numbers[MAX_OPTICAL_LETTERS];
    letter = Upper(letter);
    if (letter < LINUX_FIRST_OPTICAL_LETTER || letter > L'Z') {
        return 0;
    }
    int count = OpticalNumbers(numbers);
    int index = (int)(letter - LINUX_FIRST_OPTICAL_LETTER);
    if (count < 0 || index >= count) {
        return 0;
    }
    snprintf(node, 32, "/dev/sr%d", numbers[index]);
    *srNumber = numbers[index];
    return 1;
}

unsigned PlatGetDriveType(const wchar_t *rootPath)
{
    char node[32];
    int srNumber = 0;
    wchar_t letter = LetterOfRootPath(rootPath);
    if (letter != 0 && LinuxOpticalNode(letter, node, &srNumber)) {
        return PLAT_DRIVE_CDROM;
    }
    return PLAT_DRIVE_NO_ROOT_DIR;
}

PlatDevice *PlatOpenDevice(const wchar_t *devicePath, int access)
{
    char node[32];
    int srNumber = 0;
    wchar_t letter = LetterOfDevicePath(devicePath);

    if (access != PLAT_ACCESS_PASSTHROUGH && access != PLAT_ACCESS_ATTRIBUTES) {
        Fail(EINVAL);
        return NULL;
    }
    if (letter == 0 || !LinuxOpticalNode(letter, node, &srNumber)) {
        Fail(ENOENT);
        return NULL;
    }
    int fd = -1;
    if (access == PLAT_ACCESS_PASSTHROUGH) {
        // O_NONBLOCK: without it an empty drive refuses the open (ENOMEDIUM) and a drive with a
        // disc refuses read-write (EROFS). The handle is not inherited by child processes.
        fd = Sys()->open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Fail(errno);
            return NULL;
        }
    }
    // Attribute access touches only sysfs: nothing to open on the device itself.
    PlatDevice *device = (PlatDevice *)calloc(1, sizeof(PlatDevice));
    if (device == NULL) {
        if (fd >= 0) {
            Sys()->close(fd);
        }
        Fail(ENOMEM);
        return NULL;
    }
    device->fd = fd;
    device->srNumber = srNumber;
    device->record.fd = -1;
    device->record.folderFd = -1;
    // The polling value a killed run kept goes back before anything else is done to the drive.
    PollRecordRecover(Sys(), srNumber);
    return device;
}

int PlatPassThrough(PlatDevice *device, ScsiPassThroughRequest *request)
{
    if (device == NULL || device->fd < 0) {
        Fail(EBADF);
        return 0;
    }
    ScsiPassThroughDirect &spt = request->spt;
    // The sense area lies inside the request, where SenseInfoOffset says.
    if (spt.CdbLength == 0 || spt.CdbLength > sizeof(spt.Cdb) || spt.SenseInfoOffset < sizeof(spt) ||
        spt.SenseInfoOffset > sizeof(*request) || spt.SenseInfoLength > sizeof(*request) - spt.SenseInfoOffset ||
        (spt.DataTransferLength != 0 && spt.DataBuffer == NULL) ||
        (spt.DataTransferLength != 0 && spt.DataIn != SCSI_DIR_IN && spt.DataIn != SCSI_DIR_OUT)) {
        Fail(EINVAL);
        return 0;
    }
    const uint32_t length = spt.DataTransferLength;
    uint8_t sense[sizeof(*request)];
    memset(sense, 0, sizeof(sense));

    sg_io_hdr_t hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = 'S';
    hdr.dxfer_direction = length == 0 ? SG_DXFER_NONE : spt.DataIn == SCSI_DIR_IN ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    hdr.cmd_len = spt.CdbLength;
    hdr.mx_sb_len = spt.SenseInfoLength;
    hdr.dxfer_len = length;
    hdr.dxferp = length == 0 ? NULL : spt.DataBuffer;
    hdr.cmdp = spt.Cdb;
    hdr.sbp = sense;
    // Seconds to milliseconds; UINT_MAX would mean "no time-out" to the kernel, so stay below it.
    hdr.timeout = spt.TimeOutValue >= UINT_MAX / 1000 ? (UINT_MAX / 1000) * 1000 : spt.TimeOutValue * 1000;

    if (Sys()->sgIo(device->fd, &hdr) != 0) {
        int error = errno;
        ZeroDataIn(request, 0);
        Fail(error);
        return 0;
    }
    const unsigned driverCode = hdr.driver_status & DRIVER_CODE_MASK;
    if (hdr.host_status != HOST_DID_OK || (driverCode != DRIVER_CODE_OK && driverCode != DRIVER_CODE_SENSE)) {
        // The command did not complete at the drive: nothing it sent back can be trusted.
        ZeroDataIn(request, 0);
        Fail(hdr.host_status == HOST_DID_TIME_OUT || driverCode == DRIVER_CODE_TIMEOUT ? ETIMEDOUT : EIO);
        return 0;
    }

    spt.ScsiStatus = hdr.status;
    const uint8_t senseWritten = hdr.sb_len_wr < spt.SenseInfoLength ? hdr.sb_len_wr : spt.SenseInfoLength;
    memcpy((uint8_t *)request + spt.SenseInfoOffset, sense, spt.SenseInfoLength);
    spt.SenseInfoLength = senseWritten;

    uint32_t transferred = length;
    if (hdr.resid > 0 && (uint32_t)hdr.resid <= length) {
        transferred = length - (uint32_t)hdr.resid;
    }
    if (spt.ScsiStatus != SCSI_STATUS_GOOD) {
        // After a failed command the data buffer holds nothing the drive vouches for.
        transferred = 0;
    }
    ZeroDataIn(request, transferred);
    spt.DataTransferLength = transferred;
    return 1;
}

int PlatMediaChangeControl(PlatDevice *device, uint8_t prevent)
{
    if (device == NULL) {
        Fail(EBADF);
        return 0;
    }
    if (prevent != 0) {
        // Keep the value in force before the first stop, to put it back on resume.
        if (!device->pollingSaved) {
            if (!PollStop(Sys(), device->srNumber, &device->record, device->savedPoll)) {
                Fail(errno);
                return 0;
            }
            device->pollingSaved = true;
            return 1;
        }
        if (WritePolling(device, "0") != 0) {
            Fail(errno);
            return 0;
        }
        return 1;
    }
    // Resume: the saved value, or the system's default (-1) when this handle never stopped it.
    if (WritePolling(device, device->pollingSaved ? device->savedPoll : "-1") != 0) {
        Fail(errno);
        return 0;
    }
    if (device->pollingSaved) {
        PollRecordRelease(&device->record, 1);
    }
    device->pollingSaved = false;
    return 1;
}

int PlatClaimDrive(const wchar_t *devicePath)
{
    char node[32];
    int srNumber = 0;
    wchar_t letter = LetterOfDevicePath(devicePath);
    if (letter == 0 || !LinuxOpticalNode(letter, node, &srNumber)) {
        Fail(ENOENT);
        return PLAT_CLAIM_FAILED;
    }
    // An exclusive lock on the device node, held by a descriptor that stays open until the process
    // ends; another updater of the same drive finds it taken (EWOULDBLOCK) on every try.
    int fd = Sys()->open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return PLAT_CLAIM_FAILED;
    }
    for (int attempt = 1;; attempt++) {
        if (Sys()->lockExclusive(fd) == 0) {
            return PLAT_CLAIM_TAKEN;
        }
        int error = errno;
        bool busy = error == EWOULDBLOCK || error == EINTR;
        if (!busy || attempt == LINUX_CLAIM_ATTEMPTS) {
            Sys()->close(fd);
            Fail(error);
            return error == EWOULDBLOCK ? PLAT_CLAIM_HELD : PLAT_CLAIM_FAILED;
        }
        Sys()->pause(LINUX_CLAIM_PAUSE_MS);
    }
}

void PlatCloseDevice(PlatDevice *device)
{
    if (device == NULL) {
        return;
    }
    // Closing the handle ends its stop of the polling, as on a system that counts stops per handle.
    // The record goes once its value is back; if the write fails it stays for the next run.
    if (device->pollingSaved) {
        PollRecordRelease(&device->record, WritePolling(device, device->savedPoll) == 0);
    }
    if (device->fd >= 0) {
        Sys()->close(device->fd);
    }
    free(device);
}

uint32_t PlatGetLastError(void)
{
    return g_lastError;
}
