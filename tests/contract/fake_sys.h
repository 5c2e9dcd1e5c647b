// A scripted fake of the kernel under the Linux device host.
//
// SG_IO is a script: each expected command (CDB, direction, length, time-out) comes with the
// answer the kernel gives (ioctl error, host/driver status, SCSI status, sense, data-in bytes). A
// command that differs from the next expected one fails the test with "got / expected". Device
// nodes, the list of block devices and sysfs attribute files are a small model instead: their
// contents are set by the test and every open, close and write is logged. The polling records are
// real files, in a folder of the fake's own that is removed with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_sys.h"

namespace kx28t::fake {

struct SgAnswer {
    int error = 0;                  // non-zero: the ioctl fails with this errno
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    uint8_t status = 0;             // SCSI status
    std::vector<uint8_t> sense;     // what the kernel writes to sbp (cut to mx_sb_len)
    std::vector<uint8_t> data;      // data-in bytes written to dxferp (cut to dxfer_len)
    int resid = -1;                 // -1: dxfer_len less the data written
};

struct SgExchange {
    std::vector<uint8_t> cdb;       // expected command bytes (cmd_len is their number)
    int direction = SG_DXFER_NONE;  // expected SG_DXFER_*
    uint32_t length = 0;            // expected dxfer_len
    uint32_t timeoutMs = 0;         // expected time-out
    SgAnswer answer;
};

struct OpenCall {
    std::string path;
    int flags;
};

class FakeSys {
public:
    // Installs the fake under the host; the destructor restores the system and fails the test if
    // scripted commands were never sent.
    FakeSys();
    ~FakeSys();
    FakeSys(const FakeSys &) = delete;
    FakeSys &operator=(const FakeSys &) = delete;

    static FakeSys &Current();

    // Model of the machine.
    std::vector<std::string> blockDevices;            // entries of /sys/block
    std::map<std::string, int> openErrors;            // device node -> errno of its open
    std::map<std::string, std::string> files;         // sysfs attribute -> contents
    std::map<std::string, int> readErrors, writeErrors;
    std::map<std::string, std::string> identities;    // sysfs entry -> its identity ("DEV:INODE")
    int listError = 0;
    std::function<void(const std::string &path)> beforeWrite;  // called before each sysfs write
    std::set<std::string> lockedElsewhere;            // device nodes another process has locked
    std::map<std::string, int> lockedForTries;        // device node -> lock tries that find it taken, then free
    std::map<std::string, int> lockErrors;            // device node -> errno of every lock try

    // The folder of the polling records (not made until the host makes it) and the path of the
    // record of drive srN in it.
    const std::string &RecordFolder() const { return recordFolder_; }
    std::string RecordPath(int srNumber) const { return recordFolder_ + "/sr" + std::to_string(srNumber); }

    // Script.
    void Expect(const SgExchange &exchange) { script_.push_back(exchange); }
    size_t Pending() const { return script_.size() - next_; }

    // Logs.
    std::vector<OpenCall> opens;
    std::vector<int> closes;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> locks;                   // device nodes locked, in order
    int lockTries = 0;                                // every lock try, taken or not
    std::vector<unsigned> pauses;                     // milliseconds of each pause
    sg_io_hdr_t lastHeader{};                          // the last SG_IO header received
    int lastFd = -1;

    // Entry points of the LinuxSys table.
    int Open(const char *path, int flags);
    int Close(int fd);
    int SgIo(int fd, sg_io_hdr_t *hdr);
    int Lock(int fd);
    int List(void (*visit)(const char *name, void *context), void *context);
    ssize_t Read(const char *path, char *text, size_t size);
    int Write(const char *path, const char *text);
    void Pause(unsigned ms) { pauses.push_back(ms); }
    ssize_t Identity(const char *path, char *text, size_t size);

private:
    std::vector<SgExchange> script_;
    size_t next_ = 0;
    int nextFd_ = 3;
    std::vector<int> openFds_;
    std::map<int, std::string> fdNodes_;
    LinuxSys table_{};
    std::string recordBase_;     // a fresh folder under /tmp that holds the record folder
    std::string recordFolder_;
};

// "12 00 00 00 c0 00" for bytes.
std::string Hex(const uint8_t *bytes, size_t count);
std::string DirectionName(int direction);

}  // namespace kx28t::fake
