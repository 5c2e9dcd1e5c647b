/*
 * Stands between the Linux device host and the kernel: the constructor hands LinuxSetSys a table
 * of free functions, and each of them forwards to the FakeSys in g_current. Open gives out
 * descriptors that Close, SgIo and Lock check against openFds_, so calls on a closed one fail.
 * SgIo takes the script in order through next_, while Open, Lock, Read, Write and Identity look in
 * maps a test fills. The destructor reports the script's remainder, takes the table out and then
 * removes the folders.
 */
#include "tests/contract/fake_sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kx28t::fake {
namespace {

// The table's functions get no argument that names the fake, so they find it here. One pointer
// means the lifetimes of two fakes must not overlap.
FakeSys *g_current;

int TOpen(const char *path, int flags) { return FakeSys::Current().Open(path, flags); }
int TClose(int fd) { return FakeSys::Current().Close(fd); }
int TSgIo(int fd, sg_io_hdr_t *hdr) { return FakeSys::Current().SgIo(fd, hdr); }
int TLock(int fd) { return FakeSys::Current().Lock(fd); }
int TList(void (*visit)(const char *, void *), void *context) { return FakeSys::Current().List(visit, context); }
ssize_t TRead(const char *path, char *text, size_t size) { return FakeSys::Current().Read(path, text, size); }
int TWrite(const char *path, const char *text) { return FakeSys::Current().Write(path, text); }
void TPause(unsigned ms) { FakeSys::Current().Pause(ms); }
ssize_t TIdentity(const char *path, char *text, size_t size) { return FakeSys::Current().Identity(path, text, size); }

// SgIo compares the text made here for the command received and the one expected, so a property
// left out of it would go unchecked.
std::string Describe(const std::vector<uint8_t> &cdb, int direction, uint32_t length, uint32_t timeoutMs)
{
    std::ostringstream out;
    out << "SG_IO cdb [" << Hex(cdb.data(), cdb.size()) << "] " << DirectionName(direction) << " length " << length
        << " timeout " << timeoutMs << " ms";
    return out.str();
}

}  // namespace

std::string Hex(const uint8_t *bytes, size_t count)
{
    std::string text;
    char piece[4];
    for (size_t i = 0; i < count; i++) {
        snprintf(piece, sizeof(piece), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += piece;
    }
    return text;
}

std::string DirectionName(int direction)
{
    switch (direction) {
    case SG_DXFER_NONE: return "none";
    case SG_DXFER_TO_DEV: return "to-device";
    case SG_DXFER_FROM_DEV: return "from-device";
    default: return "direction " + std::to_string(direction);
    }
}

FakeSys::FakeSys()
{
    char base[] = "/tmp/kx28t-fake-sys-XXXXXX";
    if (mkdtemp(base) == nullptr) {
        ADD_FAILURE() << "no folder for the polling records: " << strerror(errno);
    }
    recordBase_ = base;
    recordFolder_ = recordBase_ + "/records";
    // The table holds the raw characters of recordFolder_, so that string must stay unchanged
    // while the table is installed.
    table_ = LinuxSys{TOpen, TClose, TSgIo, TList, TLock, TRead, TWrite, TPause, TIdentity, recordFolder_.c_str()};
    g_current = this;
    LinuxSetSys(&table_);
}

FakeSys::~FakeSys()
{
    for (size_t i = next_; i < script_.size(); i++) {
        const SgExchange &e = script_[i];
        ADD_FAILURE() << "got nothing\nexpected " << Describe(e.cdb, e.direction, e.length, e.timeoutMs);
    }
    LinuxSetSys(NULL);
    g_current = nullptr;
    // The records a test left, then the folders (a test may have given them another owner or mode).
    if (DIR *dir = opendir(recordFolder_.c_str())) {
        for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                std::string path = recordFolder_ + "/" + entry->d_name;
                if (unlink(path.c_str()) != 0) {
                    rmdir(path.c_str());
                }
            }
        }
        closedir(dir);
    }
    // Inner folder first, since rmdir takes only empty ones. It fails without effect if the host
    // made no record folder.
    rmdir(recordFolder_.c_str());
    rmdir(recordBase_.c_str());
}

FakeSys &FakeSys::Current()
{
    if (g_current == nullptr) {
        ADD_FAILURE() << "the Linux device host called the system with no fake installed";
        // A recorded failure does not stop the program, and the return below would dereference
        // null.
        abort();
    }
    return *g_current;
}

int FakeSys::Open(const char *path, int flags)
{
    opens.push_back(OpenCall{path, flags});
    auto failure = openErrors.find(path);
    // An entry of 0 lets the open go on, unlike in readErrors, writeErrors and lockErrors, where
    // the entry alone makes the call fail.
    if (failure != openErrors.end() && failure->second != 0) {
        errno = failure->second;
        return -1;
    }
    std::string name = path;
    // For "/dev/sr0" the prefix matches at position 0 and substr(5) leaves "sr0", which must be
    // among blockDevices.
    if (name.rfind("/dev/", 0) != 0 ||
        std::find(blockDevices.begin(), blockDevices.end(), name.substr(5)) == blockDevices.end()) {
        errno = ENOENT;
        return -1;
    }
    // Numbers rise from 3 and are not reused, so use of a closed descriptor cannot hit a later
    // open.
    openFds_.push_back(nextFd_);
    fdNodes_[nextFd_] = name;
    return nextFd_++;
}

int FakeSys::Close(int fd)
{
    closes.push_back(fd);
    auto it = std::find(openFds_.begin(), openFds_.end(), fd);
    if (it == openFds_.end()) {
        ADD_FAILURE() << "close of descriptor " << fd << " that is not open";
        errno = EBADF;
        return -1;
    }
    // The node name stays in fdNodes_, which is why Lock looks in openFds_ as well.
    openFds_.erase(it);
    return 0;
}

int FakeSys::SgIo(int fd, sg_io_hdr_t *hdr)
{
    // Copied before the answer is filled in: it shows what the host asked, such as the time-out.
    lastHeader = *hdr;
    lastFd = fd;
    if (std::find(openFds_.begin(), openFds_.end(), fd) == openFds_.end()) {
        ADD_FAILURE() << "SG_IO on descriptor " << fd << " that is not open";
        errno = EBADF;
        return -1;
    }
    EXPECT_EQ(hdr->interface_id, 'S');
    std::vector<uint8_t> cdb(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
    std::string got = Describe(cdb, hdr->dxfer_direction, hdr->dxfer_len, hdr->timeout);
    if (next_ >= script_.size()) {
        ADD_FAILURE() << "got " << got << "\nexpected nothing";
        errno = EIO;
        return -1;
    }
    // Used up even when it does not match, so the next command is held against the entry after it.
    const SgExchange &e = script_[next_++];
    std::string expected = Describe(e.cdb, e.direction, e.length, e.timeoutMs);
    if (got != expected) {
        ADD_FAILURE() << "got " << got << "\nexpected " << expected;
        errno = EIO;
        return -1;
    }
    if (hdr->dxfer_len != 0 && hdr->dxferp == nullptr) {
        ADD_FAILURE() << "SG_IO with " << hdr->dxfer_len << " bytes to transfer and no buffer";
    }
    const SgAnswer &a = e.answer;
    // Whatever the kernel copies to user space happens before the outcome is known.
    size_t copied = 0;
    if (hdr->dxfer_direction == SG_DXFER_FROM_DEV && hdr->dxferp != nullptr) {
        copied = std::min<size_t>(a.data.size(), hdr->dxfer_len);
        if (copied != 0) {
            memcpy(hdr->dxferp, a.data.data(), copied);
        }
    }
    // The status fields stay as the caller left them when the ioctl itself fails.
    if (a.error != 0) {
        errno = a.error;
        return -1;
    }
    size_t senseCopied = std::min<size_t>(a.sense.size(), hdr->mx_sb_len);
    if (senseCopied != 0) {
        memcpy(hdr->sbp, a.sense.data(), senseCopied);
    }
    hdr->sb_len_wr = (unsigned char)senseCopied;
    hdr->status = a.status;
    hdr->masked_status = (unsigned char)((a.status >> 1) & 0x7F);
    hdr->host_status = a.hostStatus;
    hdr->driver_status = a.driverStatus;
    // With 96 bytes asked for and 32 supplied, resid -1 in the script gives 64 here.
    hdr->resid = a.resid >= 0 ? a.resid : (int)(hdr->dxfer_len - copied);
    hdr->info = (a.status != 0 || a.hostStatus != 0 || a.driverStatus != 0) ? SG_INFO_CHECK : SG_INFO_OK;
    return 0;
}

int FakeSys::List(void (*visit)(const char *name, void *context), void *context)
{
    if (listError != 0) {
        errno = listError;
        return -1;
    }
    for (const std::string &name : blockDevices) {
        visit(name.c_str(), context);
    }
    return 0;
}

int FakeSys::Lock(int fd)
{
    auto open = fdNodes_.find(fd);
    std::string node = open != fdNodes_.end() ? open->second : std::string();
    if (node.empty() || std::find(openFds_.begin(), openFds_.end(), fd) == openFds_.end()) {
        errno = EBADF;
        return -1;
    }
    lockTries++;
    auto error = lockErrors.find(node);
    if (error != lockErrors.end()) {
        errno = error->second;
        return -1;
    }
    auto busy = lockedForTries.find(node);
    // An entry of 2 refuses two tries and lets the third through. A node in lockedElsewhere is
    // refused without using up its count.
    if (lockedElsewhere.count(node) != 0 || (busy != lockedForTries.end() && busy->second-- > 0)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    locks.push_back(node);
    return 0;
}

ssize_t FakeSys::Read(const char *path, char *text, size_t size)
{
    auto failure = readErrors.find(path);
    if (failure != readErrors.end()) {
        errno = failure->second;
        return -1;
    }
    auto file = files.find(path);
    if (file == files.end()) {
        errno = ENOENT;
        return -1;
    }
    // One byte is kept for the null, so size must be at least 1. "2000\n" read with size 4 gives
    // "200" and returns 3.
    size_t length = std::min(file->second.size(), size - 1);
    memcpy(text, file->second.data(), length);
    text[length] = '\0';
    return (ssize_t)length;
}

ssize_t FakeSys::Identity(const char *path, char *text, size_t size)
{
    auto identity = identities.find(path);
    if (identity == identities.end()) {
        errno = ENOENT;
        return -1;
    }
    // Returns the full length even when the text was cut, so a result of size or more tells the
    // caller it did not fit.
    return snprintf(text, size, "%s", identity->second.c_str());
}

int FakeSys::Write(const char *path, const char *text)
{
    // Runs before the look-ups, so the hook can still change files or writeErrors for this very
    // write.
    if (beforeWrite) {
        beforeWrite(path);
    }
    writes.emplace_back(path, text);
    auto failure = writeErrors.find(path);
    if (failure != writeErrors.end()) {
        errno = failure->second;
        return -1;
    }
    auto file = files.find(path);
    if (file == files.end()) {
        errno = ENOENT;
        return -1;
    }
    // sysfs shows the stored value with a line feed, whatever was written.
    file->second = std::string(text) + "\n";
    return 0;
}

}  // namespace kx28t::fake
