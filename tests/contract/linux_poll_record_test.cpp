// The record of a drive's polling value on the Linux device host: written before the 0, removed
// after the resume, put back by the next run when a killed run left it, and never taken from a
// live run, another drive, or a file or folder that is not the host's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/device.h"
#include "tests/contract/fake_sys.h"

namespace {

using kx28t::fake::FakeSys;

constexpr const char *kPoll = "/sys/block/sr1/events_poll_msecs";
constexpr const char *kDiskSeq = "/sys/block/sr1/diskseq";
constexpr const char *kDrive = "/sys/block/sr1";

PlatDevice *OpenE()
{
    return PlatOpenDevice(L"\\\\.\\E:", PLAT_ACCESS_ATTRIBUTES);
}

// The contents of a file, or "(none)".
std::string Contents(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return "(none)";
    }
    std::string text;
    char buffer[128];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    fclose(file);
    return text;
}

void Put(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

class PollRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys_.blockDevices = {"sr0", "sr1"};
        sys_.files[kPoll] = "1500\n";
        sys_.files[kDiskSeq] = "7\n";
        sys_.identities[kDrive] = "0:7";
        record_ = sys_.RecordPath(1);
    }
    // The values written to the drive's events_poll_msecs, in order.
    std::vector<std::string> PollWrites() const
    {
        std::vector<std::string> values;
        for (const auto &write : sys_.writes) {
            if (write.first == kPoll) {
                values.push_back(write.second);
            }
        }
        return values;
    }
    // Starts a run in a child process that stops the polling of E: and then either is killed
    // (hold false) or holds the polling stopped until Release. The child's sysfs is its own copy of
    // the fake's: the parent sets what the run left there.
    void StartRun(bool hold)
    {
        int ready[2];
        int release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            PlatDevice *device = OpenE();
            if (device == nullptr || PlatMediaChangeControl(device, 1) == 0) {
                _exit(2);
            }
            if (!hold) {
                raise(SIGKILL);
            }
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        if (hold) {
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holding run did not stop the polling";
        } else {
            WaitForRun();
        }
        close(ready[0]);
        sys_.files[kPoll] = "0\n";
    }
    // Kills the run started last and waits for it.
    void EndRun()
    {
        kill(child_, SIGKILL);
        WaitForRun();
    }
    // Waits for the run started last, which must end killed.
    void WaitForRun()
    {
        int status = 0;
        ASSERT_EQ(waitpid(child_, &status, 0), child_);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended with status " << status;
        close(release_);
    }

    FakeSys sys_;
    std::string record_;
    pid_t child_ = -1;
    int release_ = -1;
};

TEST_F(PollRecord, IsWrittenBeforeTheZeroAndRemovedOnceTheValueIsBack)
{
    std::vector<std::string> recordAtWrite;
    sys_.beforeWrite = [&](const std::string &path) {
        if (path == kPoll) {
            recordAtWrite.push_back(Contents(record_));
        }
    };
    PlatDevice *device = OpenE();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(PlatMediaChangeControl(device, 1), 0);
    struct stat folder;
    struct stat record;
    ASSERT_EQ(stat(sys_.RecordFolder().c_str(), &folder), 0);
    ASSERT_EQ(stat(record_.c_str(), &record), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(record.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_uid, geteuid());
    EXPECT_EQ(record.st_uid, geteuid());
    EXPECT_NE(PlatMediaChangeControl(device, 0), 0);
    PlatCloseDevice(device);
    EXPECT_EQ(PollWrites(), (std::vector<std::string>{"0", "1500"}));
    EXPECT_EQ(recordAtWrite, (std::vector<std::string>{"0:7 1500\n", "0:7 1500\n"})) << "the record at each write";
    EXPECT_EQ(Contents(record_), "(none)");
    EXPECT_EQ(sys_.files[kPoll], "1500\n");
}

// A run killed while the polling was off; the next run puts the value back when it opens the
// drive, or, when that write fails, keeps the recorded value (not the 0 it finds) for its resume.
TEST_F(PollRecord, AKilledRunsValueIsPutBackByTheNextRun)
{
    for (bool restoreFails : {false, true}) {
        SCOPED_TRACE(restoreFails ? "the write at the start fails" : "the value goes back at the start");
        sys_.files[kPoll] = "1500\n";
        StartRun(false);
        ASSERT_EQ(Contents(record_), "0:7 1500\n") << "what the killed run left";
        // The drive's restart after its flash is a media change: the kernel's diskseq moves on, the
        // device stays the same.
        sys_.files[kDiskSeq] = std::to_string(8 + restoreFails) + "\n";
        if (restoreFails) {
            sys_.writeErrors[kPoll] = EIO;
        }
        PlatDevice *device = OpenE();
        ASSERT_NE(device, nullptr);
        sys_.writeErrors.clear();
        EXPECT_EQ(sys_.files[kPoll], restoreFails ? "0\n" : "1500\n");
        ASSERT_NE(PlatMediaChangeControl(device, 1), 0);
        EXPECT_EQ(Contents(record_), "0:7 1500\n");
        ASSERT_NE(PlatMediaChangeControl(device, 0), 0);
        PlatCloseDevice(device);
        EXPECT_EQ(sys_.files[kPoll], "1500\n");
        EXPECT_EQ(Contents(record_), "(none)");
    }
}

TEST_F(PollRecord, ALiveRunsRecordIsLeftAlone)
{
    StartRun(true);
    PlatDevice *device = OpenE();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(PlatMediaChangeControl(device, 1), 0);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EBUSY);
    PlatCloseDevice(device);
    EXPECT_TRUE(PollWrites().empty());
    EXPECT_EQ(Contents(record_), "0:7 1500\n");
    EXPECT_EQ(sys_.files[kPoll], "0\n");

    EndRun();
    device = OpenE();
    ASSERT_NE(device, nullptr);
    PlatCloseDevice(device);
    EXPECT_EQ(sys_.files[kPoll], "1500\n") << "once the run is gone, its value goes back";
    EXPECT_EQ(Contents(record_), "(none)");
}

// Entries in the record's place that are not a record of this drive: none gives a value, none is
// followed, and the run records the value in force as usual.
TEST_F(PollRecord, AnEntryThatIsNotThisDrivesRecordIsIgnored)
{
    struct Case {
        const char *name;
        const char *text;
        mode_t mode;
        uid_t owner;     // 0: the effective user
        bool link;       // the entry is a symbolic link to a file with the text
    };
    const Case cases[] = {
        {"another drive", "0:5 900\n", 0600, 0, false},
        {"not a record", "garbage\n", 0600, 0, false},
        {"not a polling value", "0:7 9x0\n", 0600, 0, false},
        {"no line end", "0:7 900", 0600, 0, false},
        {"readable by others", "0:7 900\n", 0644, 0, false},
        {"owned by another user", "0:7 900\n", 0600, 65534, false},
        {"symbolic link", "0:7 900\n", 0600, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) {
            ADD_FAILURE() << "needs root to give the record another owner";
            continue;
        }
        sys_.files[kPoll] = "2500\n";
        sys_.writes.clear();
        mkdir(sys_.RecordFolder().c_str(), 0700);
        std::string target = sys_.RecordFolder() + "/elsewhere";
        Put(c.link ? target : record_, c.text, c.mode);
        if (c.link) {
            ASSERT_EQ(symlink(target.c_str(), record_.c_str()), 0);
        }
        if (c.owner != 0) {
            ASSERT_EQ(chown(record_.c_str(), c.owner, c.owner), 0);
        }
        PlatDevice *device = OpenE();
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(PollWrites().empty()) << "a value was written at the start";
        ASSERT_NE(PlatMediaChangeControl(device, 1), 0);
        EXPECT_EQ(Contents(record_), "0:7 2500\n");
        ASSERT_NE(PlatMediaChangeControl(device, 0), 0);
        PlatCloseDevice(device);
        EXPECT_EQ(PollWrites(), (std::vector<std::string>{"0", "2500"}));
        if (c.link) {
            EXPECT_EQ(Contents(target), c.text) << "the link's target was touched";
            unlink(target.c_str());
        }
    }
}

// A folder of the records that is not private to the host's user: the polling is not stopped
// (the update then goes on with the polling left on) and nothing is written to it.
TEST_F(PollRecord, AFolderThatIsNotPrivateStopsNothing)
{
    struct Case {
        const char *name;
        void (*make)(const std::string &folder);
        int error;
    };
    const Case cases[] = {
        {"another user's", [](const std::string &f) { mkdir(f.c_str(), 0700), (void)!chown(f.c_str(), 65534, 65534); },
         EPERM},
        {"open to others", [](const std::string &f) { mkdir(f.c_str(), 0700), chmod(f.c_str(), 0755); }, EPERM},
        {"a file", [](const std::string &f) { Put(f, "", 0600); }, ENOTDIR},
        {"a symbolic link", [](const std::string &f) { (void)!symlink("/tmp", f.c_str()); }, ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &folder = sys_.RecordFolder();
        c.make(folder);
        PlatDevice *device = OpenE();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(PlatMediaChangeControl(device, 1), 0);
        EXPECT_EQ(PlatGetLastError(), (uint32_t)c.error);
        PlatCloseDevice(device);
        EXPECT_TRUE(PollWrites().empty());
        EXPECT_EQ(sys_.files[kPoll], "1500\n");
        if (unlink(folder.c_str()) != 0) {
            rmdir(folder.c_str());
        }
    }
}

// A run without root cannot make the folder under /run (nor write sysfs): it does not stop the
// polling, and says why.
TEST_F(PollRecord, ARunWithoutRootStopsNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        PlatDevice *device = OpenE();
        int stopped = device != nullptr ? PlatMediaChangeControl(device, 1) : -1;
        _exit(stopped == 0 && PlatGetLastError() == EACCES && sys_.writes.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a stop without root: status " << status << " (1: it stopped, wrote, or failed with another error)";
    EXPECT_EQ(Contents(record_), "(none)");
}

}  // namespace
