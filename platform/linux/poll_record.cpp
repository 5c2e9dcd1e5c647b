// The record of a drive's media-change polling value (poll_record.h): a file per drive in a
// private folder of root's, locked by the run that keeps the drive's polling stopped.
#include "platform/linux/poll_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record file is at most this long; anything longer is not one of ours.
enum { RECORD_BYTES = 64, TAKE_ATTEMPTS = 4 };

// The identity of drive srNumber's block device as a word ("-" when it has none to give).
void DriveIdentity(const LinuxSys *sys, int srNumber, char *word, size_t size)
{
    char path[64];
    char text[48];
    snprintf(path, sizeof(path), "/sys/block/sr%d", srNumber);
    ssize_t length = sys->identity(path, text, sizeof(text));
    bool usable = length > 0 && strcspn(text, " \n") == strlen(text);
    snprintf(word, size, "%s", usable ? text : "-");
}

// A polling value as events_poll_msecs takes it: -1, or a decimal number of milliseconds.
bool IsPollingValue(const char *text)
{
    if (strcmp(text, "-1") == 0) {
        return true;
    }
    size_t length = strlen(text);
    return length > 0 && length < 11 && strspn(text, "0123456789") == length;
}

// Opens the folder of the records, creating it when create is set; -1 (errno) unless it is a
// folder of the effective user's that nobody else can enter.
int OpenFolder(const char *folder, bool create)
{
    if (create && mkdir(folder, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Opens and locks the record name in folderFd (creating it when create is set). A file that is
// not a record of ours (another owner, another mode, another kind of file, more than one name) is
// removed, never opened or read. -1 with errno: EBUSY while another run holds it.
int LockRecord(int folderFd, const char *name, bool create)
{
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; attempt++) {
        struct stat named;
        if (fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!S_ISREG(named.st_mode) || named.st_uid != geteuid() || (named.st_mode & 07777) != 0600 ||
             named.st_nlink != 1)) {
            if (unlinkat(folderFd, name, 0) != 0) {
                return -1;
            }
            continue;
        }
        int fd = openat(folderFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd < 0) {
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            errno = error == EWOULDBLOCK ? EBUSY : error;
            return -1;
        }
        // The lock counts only on the file that still has the name: a run that finished removed
        // the name before it let the lock go.
        struct stat locked;
        if (fstat(fd, &locked) == 0 && fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            if (S_ISREG(locked.st_mode) && locked.st_uid == geteuid() && (locked.st_mode & 07777) == 0600) {
                return fd;
            }
            unlinkat(folderFd, name, 0);
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// The polling value of a locked record, when it is whole and of the drive whose identity is given.
bool ReadRecord(int fd, const char *identity, char *value, size_t size)
{
    char text[RECORD_BYTES + 1];
    ssize_t length = pread(fd, text, RECORD_BYTES + 1, 0);
    if (length <= 0 || length > RECORD_BYTES || text[length - 1] != '\n') {
        return false;
    }
    text[length - 1] = '\0';
    char *space = strchr(text, ' ');
    if (space == NULL) {
        return false;
    }
    *space = '\0';
    const char *recorded = space + 1;
    if (strcmp(text, identity) != 0 || !IsPollingValue(recorded) || strlen(recorded) >= size) {
        return false;
    }
    snprintf(value, size, "%s", recorded);
    return true;
}

void RecordName(int srNumber, char *name, size_t size)
{
    snprintf(name, size, "sr%d", srNumber);
}

}  // namespace

namespace {

// Creates the record of drive srNumber and locks it; a dead run's value for the drive goes to
// inherited (*haveInherited 1). 0 with errno on failure.
int TakeRecord(const LinuxSys *sys, int srNumber, PollRecord *record, char *inherited, int *haveInherited)
{
    *haveInherited = 0;
    record->fd = -1;
    record->folderFd = OpenFolder(sys->pollRecordFolder, true);
    if (record->folderFd < 0) {
        return 0;
    }
    RecordName(srNumber, record->name, sizeof(record->name));
    record->fd = LockRecord(record->folderFd, record->name, true);
    if (record->fd < 0) {
        int error = errno;
        close(record->folderFd);
        record->folderFd = -1;
        errno = error;
        return 0;
    }
    char identity[48];
    DriveIdentity(sys, srNumber, identity, sizeof(identity));
    *haveInherited = ReadRecord(record->fd, identity, inherited, POLL_VALUE_BYTES) ? 1 : 0;
    return 1;
}

// Writes value as the record's content; 0 with errno on failure.
int WriteRecord(const LinuxSys *sys, int srNumber, PollRecord *record, const char *value)
{
    char identity[48];
    char text[RECORD_BYTES + 1];
    DriveIdentity(sys, srNumber, identity, sizeof(identity));
    int length = snprintf(text, sizeof(text), "%s %s\n", identity, value);
    if (!IsPollingValue(value) || length <= 0 || length > RECORD_BYTES) {
        errno = EINVAL;
        return 0;
    }
    if (ftruncate(record->fd, 0) != 0 || pwrite(record->fd, text, (size_t)length, 0) != (ssize_t)length) {
        return 0;
    }
    return 1;
}

// The polling value in force now (POLL_VALUE_BYTES); 0 with errno on failure.
int ReadPolling(const LinuxSys *sys, int srNumber, char *value)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/block/sr%d/events_poll_msecs", srNumber);
    if (sys->readText(path, value, POLL_VALUE_BYTES) < 0) {
        return 0;
    }
    value[strcspn(value, "\n")] = '\0';
    if (value[0] == '\0') {
        errno = EIO;
        return 0;
    }
    return 1;
}

}  // namespace

int PollStop(const LinuxSys *sys, int srNumber, PollRecord *record, char *saved)
{
    char value[POLL_VALUE_BYTES];
    char path[64];
    int inherited = 0;
    if (!TakeRecord(sys, srNumber, record, value, &inherited)) {
        return 0;
    }
    snprintf(path, sizeof(path), "/sys/block/sr%d/events_poll_msecs", srNumber);
    if ((!inherited && !ReadPolling(sys, srNumber, value)) || !WriteRecord(sys, srNumber, record, value) ||
        sys->writeText(path, "0") != 0) {
        int error = errno;
        // A dead run's record stays for the next run: the polling may still be off.
        PollRecordRelease(record, !inherited);
        errno = error;
        return 0;
    }
    memcpy(saved, value, sizeof(value));
    return 1;
}

void PollRecordRelease(PollRecord *record, int remove)
{
    if (record->fd >= 0) {
        // The name goes first: a run that waits for the lock finds the file it opened nameless.
        if (remove) {
            unlinkat(record->folderFd, record->name, 0);
        }
        close(record->fd);
    }
    if (record->folderFd >= 0) {
        close(record->folderFd);
    }
    record->fd = -1;
    record->folderFd = -1;
}

void PollRecordRecover(const LinuxSys *sys, int srNumber)
{
    PollRecord record;
    record.folderFd = OpenFolder(sys->pollRecordFolder, false);
    if (record.folderFd < 0) {
        return;
    }
    RecordName(srNumber, record.name, sizeof(record.name));
    record.fd = LockRecord(record.folderFd, record.name, false);
    if (record.fd < 0) {
        close(record.folderFd);
        return;
    }
    char identity[48];
    char value[POLL_VALUE_BYTES];
    char path[64];
    DriveIdentity(sys, srNumber, identity, sizeof(identity));
    snprintf(path, sizeof(path), "/sys/block/sr%d/events_poll_msecs", srNumber);
    // A record of another drive, or one that is not whole, has nothing to give back: it goes. The
    // record of this drive goes once its value is back, and stays for the next run if it is not.
    bool remove = !ReadRecord(record.fd, identity, value, sizeof(value)) || sys->writeText(path, value) == 0;
    PollRecordRelease(&record, remove ? 1 : 0);
}
