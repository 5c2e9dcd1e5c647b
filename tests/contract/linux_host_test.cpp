// What is particular to the Linux device host, over the scripted fake kernel: the letters of the
// sr devices, the open flags, the SG_IO header built from a request, the reading of host and
// driver status, and the save and restore of the event polling interval.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/linux/linux_sys.h"
#include "tests/contract/fake_sys.h"

namespace {

using kx28t::fake::FakeSys;
using kx28t::fake::SgAnswer;
using kx28t::fake::SgExchange;

// The prefix, the letter and the colon make six characters, so the path with its terminator takes
// seven of the eight. Open failures come back to the caller as null; a handle that is returned is
// the caller's to close.
PlatDevice *OpenLetter(wchar_t letter, int access)
{
    wchar_t path[8];
    swprintf(path, 8, L"\\\\.\\%lc:", letter);
    return PlatOpenDevice(path, access);
}

unsigned TypeOf(wchar_t letter)
{
    wchar_t root[4] = {letter, L':', L'\\', 0};
    return PlatGetDriveType(root);
}

struct LetterCase {
    const char *name;
    std::vector<std::string> blockDevices;
    // Compared as one string, so the spacing, the ascending letter order and the absence of
    // further letters all count. Empty means that no letter may be optical.
    std::string letters;   // "D=/dev/sr0 E=/dev/sr10": the optical letters and their nodes
};

class Letters : public ::testing::TestWithParam<LetterCase> {};

// A row shows as its name in test names and failures.
void PrintTo(const LetterCase &c, std::ostream *os) { *os << c.name; }

// The host calls take no fake as an argument, yet they see its block devices, so the FakeSys has
// to exist and be filled before the first call. The list of letters is built up from the answers
// and compared once at the end.
TEST_P(Letters, FollowTheKernelsOrderFromD)
{
    FakeSys sys;
    sys.blockDevices = GetParam().blockDevices;
    std::string got;
    // The walk starts at A rather than D, so a drive that wrongly landed on A, B or C would show
    // up in the collected string.
    for (wchar_t letter = L'A'; letter <= L'Z'; letter++) {
        char node[32];
        // A value no device has: if the lookup left the number unset, the comparison below would
        // be with /dev/sr-1 and fail.
        int number = -1;
        bool optical = TypeOf(letter) == PLAT_DRIVE_CDROM;
        // The drive type query and the node lookup must agree for each letter, in both directions:
        // a node for a letter that is not optical fails just as a missing one does.
        EXPECT_EQ(optical, LinuxOpticalNode(letter, node, &number) != 0) << (char)letter;
        if (optical) {
            got += std::string(got.empty() ? "" : " ") + (char)letter + "=" + node;
            EXPECT_EQ(std::string(node), "/dev/sr" + std::to_string(number));
        }
    }
    EXPECT_EQ(got, GetParam().letters);
}

// Names run from the highest number down, so ManySr(24) lists sr23 first and sr0 last. A host that
// kept the listing order, or stopped before the end of the list, would put the wrong drives on the
// letters.
std::vector<std::string> ManySr(int count)
{
    std::vector<std::string> names;
    for (int i = count - 1; i >= 0; i--) {
        names.push_back("sr" + std::to_string(i));
    }
    return names;
}

const LetterCase kLetterCases[] = {
    {"NoOpticalDrive", {"sda", "sdb", "loop0", "nvme0n1"}, ""},
    {"OneDrive", {"sda", "sr0"}, "D=/dev/sr0"},
    // Numeric, not alphabetic, order; gaps left by removed devices close up.
    {"NumericOrderWithGaps", {"sr10", "sda", "sr2", "sr1"}, "D=/dev/sr1 E=/dev/sr2 F=/dev/sr10"},
    // Names that only look like sr devices.
    {"LookAlikes", {"sr", "sra", "sr1p1", "xsr0", "sr3"}, "D=/dev/sr3"},
    // Twenty-three letters from D: to Z:; the twenty-fourth drive has none.
    {"MoreDrivesThanLetters", ManySr(24),
     "D=/dev/sr0 E=/dev/sr1 F=/dev/sr2 G=/dev/sr3 H=/dev/sr4 I=/dev/sr5 J=/dev/sr6 K=/dev/sr7 L=/dev/sr8 "
     "M=/dev/sr9 N=/dev/sr10 O=/dev/sr11 P=/dev/sr12 Q=/dev/sr13 R=/dev/sr14 S=/dev/sr15 T=/dev/sr16 "
     "U=/dev/sr17 V=/dev/sr18 W=/dev/sr19 X=/dev/sr20 Y=/dev/sr21 Z=/dev/sr22"},
    // Every entry of /sys/block is looked at, however many there are.
    {"DrivesListedAfter600OtherDevices",
     [] {
         std::vector<std::string> names;
         for (int i = 0; i < 600; i++) {
             names.push_back("loop" + std::to_string(i));
         }
         // The two drives come last and in reverse, as entries 601 and 602, so the row checks both
         // that the listing is read to its end and that the numbers are sorted afterwards.
         names.push_back("sr1");
         names.push_back("sr0");
         return names;
     }(),
     "D=/dev/sr0 E=/dev/sr1"},
    {"LowestNumbersOf530DrivesListedHighestFirst", ManySr(530),
     "D=/dev/sr0 E=/dev/sr1 F=/dev/sr2 G=/dev/sr3 H=/dev/sr4 I=/dev/sr5 J=/dev/sr6 K=/dev/sr7 L=/dev/sr8 "
     "M=/dev/sr9 N=/dev/sr10 O=/dev/sr11 P=/dev/sr12 Q=/dev/sr13 R=/dev/sr14 S=/dev/sr15 T=/dev/sr16 "
     "U=/dev/sr17 V=/dev/sr18 W=/dev/sr19 X=/dev/sr20 Y=/dev/sr21 Z=/dev/sr22"},
};

// googletest builds the test's full name from this string and accepts letters, digits and
// underscores there, each name once per suite. New rows therefore need a unique name without
// spaces.
INSTANTIATE_TEST_SUITE_P(Linux, Letters, ::testing::ValuesIn(kLetterCases),
                         [](const ::testing::TestParamInfo<LetterCase> &p) { return p.param.name; });

// Only well-formed paths name a drive: a drive's root, or its device path.
struct PathCase {
    const char *name;
    const wchar_t *path;
};

// A row shows as its name in test names and failures.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

// The three suites share one row type but not one table, because each expects a different result
// from its paths. All run with sr0 alone, which makes D: the one optical letter.
class LinuxRoot : public ::testing::TestWithParam<PathCase> {};
class LinuxNotRoot : public ::testing::TestWithParam<PathCase> {};
class LinuxBadDevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(LinuxRoot, NamesTheDrive)
{
    const wchar_t *root = GetParam().path;
    FakeSys sys;
    sys.blockDevices = {"sr0"};
    EXPECT_EQ(PlatGetDriveType(root), (unsigned)PLAT_DRIVE_CDROM) << (char)root[0];
    // The streamed text is evaluated when the check fails, which means opens has an entry by then;
    // with an empty list, opens[0] is not touched.
    EXPECT_TRUE(sys.opens.empty()) << "a drive type query reached open(): " << sys.opens[0].path;
}

// The check is for "not optical" and leaves open which other type comes back, since a malformed
// root has no single right answer here.
TEST_P(LinuxNotRoot, NamesNoOpticalDrive)
{
    FakeSys sys;
    sys.blockDevices = {"sr0"};
    EXPECT_NE(PlatGetDriveType(GetParam().path), (unsigned)PLAT_DRIVE_CDROM);
    EXPECT_TRUE(sys.opens.empty()) << "a malformed path reached open(): " << sys.opens[0].path;
}

// Malformed paths and a well-formed path to an absent drive share one result: null, ENOENT and no
// open. A caller cannot tell the two apart by the error.
TEST_P(LinuxBadDevicePath, OpensNothing)
{
    FakeSys sys;
    sys.blockDevices = {"sr0"};
    EXPECT_EQ(PlatOpenDevice(GetParam().path, PLAT_ACCESS_PASSTHROUGH), nullptr);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)ENOENT);
    EXPECT_TRUE(sys.opens.empty()) << "a malformed path reached open(): " << sys.opens[0].path;
}

// With sr0 as the single drive, D: is optical, so a row that failed here would be rejected for its
// spelling and not for lack of a drive.
const PathCase kRootCases[] = {
    {"UpperCaseWithBackslash", L"D:\\"},
    {"LowerCaseWithBackslash", L"d:\\"},
    {"WithoutBackslash", L"D:"},
};

const PathCase kNotRootCases[] = {
    {"Empty", L""},
    {"LetterWithoutColon", L"D"},
    {"PathBelowTheRoot", L"D:\\x"},
    {"TwoLetters", L"DD:\\"},
    {"DevicePath", L"\\\\.\\D:"},
};

// The last row is well formed; it fails because E: has no drive when sr0 is the sole device. The
// other rows name D:, which does exist, so their form alone must make them fail.
const PathCase kBadDeviceCases[] = {
    {"Root", L"D:\\"},
    {"WithoutColon", L"\\\\.\\D"},
    {"TrailingBackslash", L"\\\\.\\D:\\"},
    {"QuestionMarkPrefix", L"\\\\?\\D:"},
    {"LetterWithoutDrive", L"\\\\.\\E:"},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxRoot, ::testing::ValuesIn(kRootCases),
                         [](const ::testing::TestParamInfo<PathCase> &p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Linux, LinuxNotRoot, ::testing::ValuesIn(kNotRootCases),
                         [](const ::testing::TestParamInfo<PathCase> &p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Linux, LinuxBadDevicePath, ::testing::ValuesIn(kBadDeviceCases),
                         [](const ::testing::TestParamInfo<PathCase> &p) { return p.param.name; });

TEST(LinuxOpen, PassThroughOpensTheNodeReadWriteNonBlocking)
{
    FakeSys sys;
    // Listed out of order on purpose: sr1 takes D: and sr4 takes E:, so opening E: must reach
    // /dev/sr4.
    sys.blockDevices = {"sr4", "sr1"};
    PlatDevice *device = OpenLetter(L'E', PLAT_ACCESS_PASSTHROUGH);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(sys.opens.size(), 1u);
    EXPECT_EQ(sys.opens[0].path, "/dev/sr4");
    // The access mode is a field of several bits, with O_RDONLY being zero, so it has to be masked
    // out and compared whole; a plain bit test would not do.
    EXPECT_EQ(sys.opens[0].flags & O_ACCMODE, O_RDWR);
    // Opening an optical drive without O_NONBLOCK fails on Linux when no disc is in it, and
    // commands have to reach an empty drive too.
    EXPECT_NE(sys.opens[0].flags & O_NONBLOCK, 0);
    EXPECT_NE(sys.opens[0].flags & O_CLOEXEC, 0) << "the verifier child would inherit the drive";
    PlatCloseDevice(device);
    // The first open on a fresh fake yields descriptor 3, so this shows that the opened descriptor
    // was closed, exactly once.
    EXPECT_EQ(sys.closes, std::vector<int>{3});
}

TEST(LinuxOpen, AttributeAccessOpensNothingAndNeedsNoRights)
{
    FakeSys sys;
    sys.blockDevices = {"sr0"};
    // Any open of the node would now fail, so getting a handle below proves that attribute access
    // does without one.
    sys.openErrors["/dev/sr0"] = EACCES;
    PlatDevice *device = OpenLetter(L'D', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(sys.opens.empty());
    // The zeroed request also has no CDB, which on a pass-through handle gives EINVAL. EBADF here
    // shows that the handle is judged before the request.
    ScsiPassThroughRequest request{};
    EXPECT_EQ(PlatPassThrough(device, &request), 0) << "an attribute handle carries no commands";
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EBADF);
    PlatCloseDevice(device);
    EXPECT_TRUE(sys.closes.empty());
}

struct OpenErrorCase {
    const char *name;
    int error;  // errno of open()
};

// A row shows as its name in test names and failures.
void PrintTo(const OpenErrorCase &c, std::ostream *os) { *os << c.name; }

class LinuxOpenError : public ::testing::TestWithParam<OpenErrorCase> {};

// The errno given to the fake's open must arrive unchanged as the last error, so that callers can
// tell a missing right from a missing disc or device.
TEST_P(LinuxOpenError, ComesBackAsErrno)
{
    const int error = GetParam().error;
    FakeSys sys;
    sys.blockDevices = {"sr0"};
    sys.openErrors["/dev/sr0"] = error;
    EXPECT_EQ(OpenLetter(L'D', PLAT_ACCESS_PASSTHROUGH), nullptr);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)error);
}

const OpenErrorCase kOpenErrorCases[] = {
    {"EACCES", EACCES},
    {"EROFS", EROFS},
    {"ENOMEDIUM", ENOMEDIUM},
    {"ENXIO", ENXIO},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxOpenError, ::testing::ValuesIn(kOpenErrorCases),
                         [](const ::testing::TestParamInfo<OpenErrorCase> &p) { return p.param.name; });

TEST(LinuxOpen, AnUnreadableBlockListLeavesNoOpticalDrive)
{
    FakeSys sys;
    // The listing itself fails with EACCES, but the caller sees ENOENT: the listing's error is not
    // passed on, and the letter counts as one without a drive.
    sys.listError = EACCES;
    EXPECT_EQ(OpenLetter(L'D', PLAT_ACCESS_PASSTHROUGH), nullptr);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)ENOENT) << "an unreadable /sys/block leaves no optical drive";
}

// The SG_IO header the host builds from one request, and the request it hands back.
class LinuxPassThrough : public ::testing::Test {
protected:
    // The block devices must be set before the open, since D: is looked up in them. The sense area
    // set here is 24 bytes at its regular offset; Command leaves these fields alone, so tests can
    // rely on them or change them.
    void SetUp() override
    {
        sys_.blockDevices = {"sr0"};
        device_ = OpenLetter(L'D', PLAT_ACCESS_PASSTHROUGH);
        ASSERT_NE(device_, nullptr);
        memset(&request_, 0, sizeof(request_));
        request_.spt.Length = sizeof(request_.spt);
        request_.spt.SenseInfoLength = 24;
        request_.spt.SenseInfoOffset = SPT_SENSE_OFFSET;
    }
    void TearDown() override { PlatCloseDevice(device_); }

    // Fills in the parts of the request that differ between commands. The CDB must fit the
    // request's Cdb array and the length must not exceed the 512 bytes of data_. A length of zero
    // goes with a null buffer, so a command without data carries no stray pointer.
    void Command(std::vector<uint8_t> cdb, uint8_t direction, uint32_t length, uint32_t timeout)
    {
        request_.spt.CdbLength = (uint8_t)cdb.size();
        memcpy(request_.spt.Cdb, cdb.data(), cdb.size());
        request_.spt.DataIn = direction;
        request_.spt.DataTransferLength = length;
        request_.spt.DataBuffer = length != 0 ? data_ : nullptr;
        request_.spt.TimeOutValue = timeout;
    }

    FakeSys sys_;
    PlatDevice *device_ = nullptr;
    ScsiPassThroughRequest request_;
    // Twice the 256 bytes the status tests transfer, which leaves room behind the transfer to
    // detect a write past its end.
    uint8_t data_[512];
};

struct TimeOutCase {
    const char *name;
    uint32_t seconds;  // the request's time-out
};

// A row shows as its name in test names and failures.
void PrintTo(const TimeOutCase &c, std::ostream *os) { *os << c.name << " (" << c.seconds << " s)"; }

class LinuxTimeOut : public LinuxPassThrough, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(LinuxTimeOut, GoesOverInMilliseconds)
{
    const uint32_t s = GetParam().seconds;
    SgExchange e;
    e.cdb = std::vector<uint8_t>(12, 0);
    // The milliseconds go over in 32 bits. 4294967 s gives 4294967000, which still fits; 4294968 s
    // would give 4294968000 and wrap to 704 ms, so longer time-outs are held at 4294967000.
    e.timeoutMs = s >= 4294967 ? 4294967000u : s * 1000;
    // The expected time-out travels in this queued exchange; the test body itself looks at nothing
    // but the result of the call.
    sys_.Expect(e);
    Command(e.cdb, SCSI_DIR_IN, 0, s);
    EXPECT_NE(PlatPassThrough(device_, &request_), 0) << s << " s";
}

const TimeOutCase kTimeOutCases[] = {
    {"OneSecond", 1},
    {"TwoSeconds", 2},
    {"FiveSeconds", 5},
    {"OneMinute", 60},
    {"LargestThatFitsInMilliseconds", 4294967},
    {"OneMoreThanFitsInMilliseconds", 4294968},
    {"Largest", 0xFFFFFFFF},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxTimeOut, ::testing::ValuesIn(kTimeOutCases),
                         [](const ::testing::TestParamInfo<TimeOutCase> &p) { return p.param.name; });

TEST_F(LinuxPassThrough, HandsTheCdbDirectionLengthAndBufferOver)
{
    SgExchange e;
    e.cdb = {0x3B, 0x06, 0, 0x01, 0x00, 0, 0, 0x02, 0, 0, 0, 0};
    e.direction = SG_DXFER_TO_DEV;
    e.length = 512;
    e.timeoutMs = 60000;
    sys_.Expect(e);
    Command(e.cdb, SCSI_DIR_OUT, 512, 60);
    ASSERT_NE(PlatPassThrough(device_, &request_), 0);
    EXPECT_EQ(sys_.lastHeader.dxferp, (void *)data_) << "the caller's buffer goes to the kernel itself";
    EXPECT_EQ(sys_.lastFd, 3);
    // The sense length asked of the kernel is the request's 24 from SetUp.
    EXPECT_EQ(sys_.lastHeader.mx_sb_len, 24);
    EXPECT_EQ(sys_.lastHeader.iovec_count, 0);
    EXPECT_EQ(request_.spt.ScsiStatus, SCSI_STATUS_GOOD);

    // A data-in command without data is a command without transfer.
    SgExchange none;
    // Direction and length keep their defaults in this exchange although the request says data-in:
    // with a length of zero, the direction of the request must not turn into a transfer.
    none.cdb = {0x12, 0, 0, 0, 0, 0};
    sys_.Expect(none);
    Command(none.cdb, SCSI_DIR_IN, 0, 0);
    ASSERT_NE(PlatPassThrough(device_, &request_), 0);
    EXPECT_EQ(sys_.lastHeader.dxferp, nullptr);
}

struct MalformedCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table may not capture; all they can change
    // is the request they are given.
    void (*spoil)(ScsiPassThroughRequest &);
};

// A row shows as its name in test names and failures.
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class LinuxMalformed : public LinuxPassThrough, public ::testing::WithParamInterface<MalformedCase> {};

// Each row starts from the same well-formed command and spoils one field, so EINVAL can be put
// down to that field. No exchange is queued for the fake, since the request has to be turned away
// before the ioctl.
TEST_P(LinuxMalformed, NeverReachesTheKernel)
{
    const MalformedCase &b = GetParam();
    Command({0x3C, 0x06, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0}, SCSI_DIR_IN, 512, 60);
    b.spoil(request_);
    EXPECT_EQ(PlatPassThrough(device_, &request_), 0) << b.name;
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EINVAL) << b.name;
    EXPECT_EQ(sys_.Pending(), 0u);
}

// The rows sit next to the limits where there is one: 17 is one more than the longest CDB, an
// offset of sizeof(r) starts right behind the request, and an offset of 8 puts the sense area
// inside the header fields.
const MalformedCase kMalformedCases[] = {
    {"NoCdb", [](ScsiPassThroughRequest &r) { r.spt.CdbLength = 0; }},
    {"CdbLongerThan16", [](ScsiPassThroughRequest &r) { r.spt.CdbLength = 17; }},
    {"SenseAreaOutsideTheRequest", [](ScsiPassThroughRequest &r) { r.spt.SenseInfoOffset = sizeof(r); }},
    // One byte past the end of the request, trailing padding included.
    {"SenseAreaRunsPastTheRequest",
     [](ScsiPassThroughRequest &r) { r.spt.SenseInfoLength = (uint8_t)(sizeof(r) - r.spt.SenseInfoOffset + 1); }},
    {"SenseAreaOverTheHeader", [](ScsiPassThroughRequest &r) { r.spt.SenseInfoOffset = 8; }},
    {"DataWithoutBuffer", [](ScsiPassThroughRequest &r) { r.spt.DataBuffer = nullptr; }},
    {"UnknownDirection", [](ScsiPassThroughRequest &r) { r.spt.DataIn = 2; }},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxMalformed, ::testing::ValuesIn(kMalformedCases),
                         [](const ::testing::TestParamInfo<MalformedCase> &p) { return p.param.name; });

struct StatusCase {
    const char *name;
    SgAnswer answer;
    // Says whether the drive answered, not whether it was content: a check condition or a busy
    // status counts as 1, a host or driver failure as 0.
    int carried;          // PlatPassThrough's result
    uint32_t error;       // PlatGetLastError after a failure
    uint8_t status;       // ScsiStatus when carried out
    // The transfer length minus the kernel's resid for a good status, and 0 when the drive reports
    // any other status, even if bytes reached the buffer.
    uint32_t dataLength;  // bytes the request says arrived
    uint32_t kept;        // leading data bytes that survive
};

class LinuxStatus : public LinuxPassThrough, public ::testing::WithParamInterface<StatusCase> {};

// A row shows as its name in test names and failures.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

// One 256-byte read is sent for each row, with the row's answer queued beforehand. The result is
// checked first, then either the status and length or the error, and last the buffer, whose
// contents matter in both outcomes.
TEST_P(LinuxStatus, TransportFailuresAreNotCarriedOut)
{
    const StatusCase &c = GetParam();
    SgExchange e;
    e.cdb = {0x3C, 0x06, 0, 0x1E, 0xC0, 0, 0, 0x01, 0, 0, 0, 0};
    e.direction = SG_DXFER_FROM_DEV;
    e.length = 256;
    e.timeoutMs = 60000;
    e.answer = c.answer;
    sys_.Expect(e);
    Command(e.cdb, SCSI_DIR_IN, 256, 60);
    // The fake's data is all 0x5A, so in a zeroed buffer each byte shows whether it came from the
    // answer and was kept.
    memset(data_, 0, sizeof(data_));
    ASSERT_EQ(PlatPassThrough(device_, &request_), c.carried);
    if (c.carried) {
        EXPECT_EQ(request_.spt.ScsiStatus, c.status);
        EXPECT_EQ(request_.spt.DataTransferLength, c.dataLength);
    } else {
        EXPECT_EQ(PlatGetLastError(), c.error);
    }
    // The bytes from kept onward must be zero, also after a failure: data that landed before an
    // error was reported may not be mistaken for a result.
    for (uint32_t i = 0; i < 256; i++) {
        ASSERT_EQ(data_[i], i < c.kept ? 0x5A : 0) << "byte " << i;
    }
    EXPECT_EQ(data_[256], 0) << "written past the transfer length";
}

// Fills the buffer with dataBytes of 0x5A. The default resid of -1 leaves it unstated, as in the
// short transfer row, where 100 bytes of 256 still have to be reported as 100.
SgAnswer Answer(int error, uint16_t host, uint16_t driver, uint8_t status, size_t dataBytes, int resid = -1)
{
    SgAnswer a;
    a.error = error;
    a.hostStatus = host;
    a.driverStatus = driver;
    a.status = status;
    a.data.assign(dataBytes, 0x5A);
    a.resid = resid;
    // Status 0x02 is CHECK CONDITION, the status that comes with sense data. The 18 bytes are
    // fewer than the 24 the request has room for.
    if (status == 0x02) {
        a.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0};
    }
    return a;
}

// For the resid row, 256 - 156 = 100, so bytes 100 to 199 are wiped although 200 were copied; a
// resid of 999 exceeds the transfer and is disregarded. In the HostError row the host status
// outweighs the SCSI status 0x02 beside it. In the last row, 0x18 masked with 0x0F is 0x08, the
// driver status of an ordinary check condition.
const StatusCase kStatusCases[] = {
    {"Good", Answer(0, 0, 0, 0x00, 256), 1, 0, 0x00, 256, 256},
    {"ShortTransferZeroesTheRest", Answer(0, 0, 0, 0x00, 100), 1, 0, 0x00, 100, 100},
    // The kernel's resid is what counts, not what happened to land in the buffer.
    {"ResidBeyondTheDataCopied", Answer(0, 0, 0, 0x00, 200, 156), 1, 0, 0x00, 100, 100},
    {"ResidOutOfRangeIsIgnored", Answer(0, 0, 0, 0x00, 256, 999), 1, 0, 0x00, 256, 256},
    {"CheckConditionWithSense", Answer(0, 0, 0x08, 0x02, 64), 1, 0, 0x02, 0, 0},
    {"BusyStatus", Answer(0, 0, 0, 0x08, 64), 1, 0, 0x08, 0, 0},
    {"IoctlFails", Answer(EIO, 0, 0, 0, 64), 0, EIO, 0, 0, 0},
    {"IoctlNotPermitted", Answer(EPERM, 0, 0, 0, 0), 0, EPERM, 0, 0, 0},
    {"HostNoConnect", Answer(0, 0x01, 0, 0, 64), 0, EIO, 0, 0, 0},
    {"HostTimeOut", Answer(0, 0x03, 0, 0, 64), 0, ETIMEDOUT, 0, 0, 0},
    {"HostError", Answer(0, 0x07, 0, 0x02, 64), 0, EIO, 0, 0, 0},
    {"DriverTimeOut", Answer(0, 0, 0x06, 0, 64), 0, ETIMEDOUT, 0, 0, 0},
    {"DriverError", Answer(0, 0, 0x04, 0, 64), 0, EIO, 0, 0, 0},
    // A suggestion in the high nibble beside DRIVER_SENSE is still a command the drive answered.
    {"DriverSenseWithSuggestion", Answer(0, 0, 0x18, 0x02, 0), 1, 0, 0x02, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Linux, LinuxStatus, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &p) { return p.param.name; });

TEST_F(LinuxPassThrough, SenseComesFromTheKernelsBufferCutToTheRequestedLength)
{
    SgExchange e;
    e.cdb = std::vector<uint8_t>(12, 0);
    e.timeoutMs = 5000;
    // Thirty-two rising values, 0x70 to 0x8F, eight more than were requested. Since each differs,
    // a shifted or repeated copy shows at once; the last one kept is 0x87.
    for (int i = 0; i < 32; i++) {
        e.answer.sense.push_back((uint8_t)(0x70 + i));
    }
    e.answer.status = 0x02;
    e.answer.driverStatus = 0x08;
    sys_.Expect(e);
    Command(e.cdb, SCSI_DIR_IN, 0, 5);
    // The marker stands in for whatever was in the request before: byte 24, the first behind the
    // requested area, must still hold it afterwards.
    memset(request_.SenseBuf, 0xCC, sizeof(request_.SenseBuf));
    ASSERT_NE(PlatPassThrough(device_, &request_), 0);
    EXPECT_EQ(request_.spt.SenseInfoLength, 24);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(request_.SenseBuf[i], 0x70 + i) << i;
    }
    EXPECT_EQ(request_.SenseBuf[24], 0xCC) << "sense written past the requested length";

    // Less sense than requested: the rest of the requested area is zero, not left over.
    SgExchange shorter = e;
    // The first call left 0x78 to 0x87 in bytes 8 to 23, so the zeros expected there below can
    // come from nothing but this second call.
    shorter.answer.sense.resize(8);
    sys_.Expect(shorter);
    Command(e.cdb, SCSI_DIR_IN, 0, 5);
    // The field goes both ways: the host reads the room from it and writes back how much sense
    // arrived, 8 in this case. It therefore has to be set again before a request is reused.
    request_.spt.SenseInfoLength = 24;
    ASSERT_NE(PlatPassThrough(device_, &request_), 0);
    EXPECT_EQ(request_.spt.SenseInfoLength, 8);
    for (int i = 8; i < 24; i++) {
        EXPECT_EQ(request_.SenseBuf[i], 0) << i;
    }
}

class LinuxPolling : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two drives, so that E: is sr1 and a value written to the wrong drive's file would be
        // noticed.
        sys_.blockDevices = {"sr0", "sr1"};
        sys_.files[kPath] = "2000\n";
    }
    static constexpr const char *kPath = "/sys/block/sr1/events_poll_msecs";
    FakeSys sys_;
};

TEST_F(LinuxPolling, StopWritesZeroAndResumePutsThePreviousValueBack)
{
    PlatDevice *device = OpenLetter(L'E', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(PlatMediaChangeControl(device, 1), 0);
    // The fake keeps a written value with a line end, as sysfs would read it back, while its list
    // of writes holds the bare text. That is why "0\n" is expected here and "0" further down.
    EXPECT_EQ(sys_.files[kPath], "0\n");
    // A second stop must not save the zero it wrote itself.
    EXPECT_NE(PlatMediaChangeControl(device, 1), 0);
    EXPECT_NE(PlatMediaChangeControl(device, 0), 0);
    EXPECT_EQ(sys_.files[kPath], "2000\n");
    PlatCloseDevice(device);
    using W = std::vector<std::pair<std::string, std::string>>;
    // Three writes and no fourth: the second stop writes its zero again, and closing after a
    // resume has nothing left to put back.
    EXPECT_EQ(sys_.writes, (W{{kPath, "0"}, {kPath, "0"}, {kPath, "2000"}}));
}

TEST_F(LinuxPolling, ResumeWithoutStopRestoresTheSystemDefault)
{
    PlatDevice *device = OpenLetter(L'E', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(PlatMediaChangeControl(device, 0), 0);
    // A handle that stopped nothing has no saved value, so the resume writes -1, with which the
    // kernel applies its system-wide polling interval to the device.
    EXPECT_EQ(sys_.files[kPath], "-1\n");
    PlatCloseDevice(device);
}

// A caller that leaves early without resuming must not leave the drive unpolled, so the close does
// the resume with the saved value.
TEST_F(LinuxPolling, ClosingAStoppedHandleResumes)
{
    PlatDevice *device = OpenLetter(L'E', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(PlatMediaChangeControl(device, 1), 0);
    PlatCloseDevice(device);
    EXPECT_EQ(sys_.files[kPath], "2000\n");
}

TEST_F(LinuxPolling, FailuresReportErrnoAndChangeNothing)
{
    PlatDevice *device = OpenLetter(L'E', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    // The old value can still be read but the zero cannot be written. The stop must then not count
    // as done, or the close would later "restore" something that was not changed.
    sys_.writeErrors[kPath] = EACCES;
    EXPECT_EQ(PlatMediaChangeControl(device, 1), 0);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EACCES);
    EXPECT_EQ(PlatMediaChangeControl(device, 0), 0);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EACCES);
    // Writes would succeed again from here, so a stray one made by the close could not hide behind
    // the error.
    sys_.writeErrors.clear();
    // Nothing was stopped, so closing writes nothing.
    size_t writes = sys_.writes.size();
    PlatCloseDevice(device);
    EXPECT_EQ(sys_.writes.size(), writes);
    EXPECT_EQ(sys_.files[kPath], "2000\n");

    // Now the reading fails while writes work. The stop has to give up before its zero goes out,
    // because the value to put back would be lost.
    sys_.readErrors[kPath] = ENOENT;
    device = OpenLetter(L'E', PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(PlatMediaChangeControl(device, 1), 0) << "stopping without knowing what to restore";
    EXPECT_EQ(PlatGetLastError(), (uint32_t)ENOENT);
    EXPECT_EQ(sys_.files[kPath], "2000\n");
    PlatCloseDevice(device);
}

// The claim of a drive is an exclusive lock on its device node, held open: a second updater
// finds it taken on every try and gives up within a second; a lock another program holds for a
// moment is waited for; any other failure is reported with its own error.
TEST(LinuxClaim, TheDriveIsClaimedByALockOnItsNode)
{
    struct Case {
        const char *name;
        const wchar_t *path;
        std::set<std::string> lockedElsewhere;
        // lockedForTries gives the number of tries that find the node locked: 3 means that the
        // fourth try succeeds. The two error maps apply to the open and to the lock itself.
        std::map<std::string, int> lockedForTries, openErrors, lockErrors;
        int claim;
        uint32_t error;
        int tries;  // lock tries; -1: every one the claim makes
    } cases[] = {
        {"free", L"\\\\.\\E:", {}, {}, {}, {}, PLAT_CLAIM_TAKEN, 0, 1},
        {"another drive locked", L"\\\\.\\E:", {"/dev/sr0"}, {}, {}, {}, PLAT_CLAIM_TAKEN, 0, 1},
        {"locked by another updater", L"\\\\.\\E:", {"/dev/sr1"}, {}, {}, {}, PLAT_CLAIM_HELD, EWOULDBLOCK, -1},
        {"locked for a moment (udev)", L"\\\\.\\E:", {}, {{"/dev/sr1", 3}}, {}, {}, PLAT_CLAIM_TAKEN, 0, 4},
        {"node missing", L"\\\\.\\E:", {}, {}, {{"/dev/sr1", ENOENT}}, {}, PLAT_CLAIM_FAILED, ENOENT, 0},
        {"node access denied", L"\\\\.\\E:", {}, {}, {{"/dev/sr1", EACCES}}, {}, PLAT_CLAIM_FAILED, EACCES, 0},
        {"no drive at the letter", L"\\\\.\\F:", {}, {}, {}, {}, PLAT_CLAIM_FAILED, ENOENT, 0},
        {"no locks on the node", L"\\\\.\\E:", {}, {}, {}, {{"/dev/sr1", ENOLCK}}, PLAT_CLAIM_FAILED, ENOLCK, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so its counts of tries, pauses, opens and closes start from
        // nothing and a lock taken in one case does not reach the next.
        FakeSys sys;
        sys.blockDevices = {"sr0", "sr1"};
        sys.lockedElsewhere = c.lockedElsewhere;
        sys.lockedForTries = c.lockedForTries;
        sys.openErrors = c.openErrors;
        sys.lockErrors = c.lockErrors;
        EXPECT_EQ(PlatClaimDrive(c.path), c.claim);
        if (c.claim == PLAT_CLAIM_TAKEN) {
            EXPECT_EQ(sys.locks, std::vector<std::string>{"/dev/sr1"});
            EXPECT_TRUE(sys.closes.empty()) << "the lock's descriptor stays open";
        } else {
            EXPECT_EQ(PlatGetLastError(), c.error);
            EXPECT_TRUE(sys.locks.empty());
            // A lock try implies that the node was opened, so one close is due. Without a try,
            // either the open failed or there was no drive, and there is no descriptor to close.
            EXPECT_EQ(sys.closes.size(), sys.lockTries > 0 ? 1u : 0u) << "the node opened for the lock is closed";
        }
        if (c.tries >= 0) {
            EXPECT_EQ(sys.lockTries, c.tries);
        } else {
            // The exact number of tries is left open for a lock that stays held; more than one is
            // required, and the sum of the pauses below sets the upper bound.
            EXPECT_GT(sys.lockTries, 1) << "a lock held elsewhere is tried again before it counts as another updater's";
        }
        // A pause between two tries, none after the last; together at most a second.
        EXPECT_EQ(sys.pauses.size(), (size_t)(sys.lockTries > 0 ? sys.lockTries - 1 : 0));
        unsigned waited = 0;
        for (unsigned ms : sys.pauses) {
            EXPECT_GT(ms, 0u);
            waited += ms;
        }
        EXPECT_LE(waited, 1000u);
        // Index 4 is the drive letter, behind the four characters of the device prefix. F: has no
        // drive with two devices listed, so that case must end without an open.
        if (c.path[4] == L'E') {
            ASSERT_FALSE(sys.opens.empty());
            EXPECT_EQ(sys.opens.back().path, "/dev/sr1");
        } else {
            EXPECT_TRUE(sys.opens.empty());
        }
    }
}

}  // namespace

namespace {

// The kernel's own flock under the host, with /dev/srN stood for by a file of the test: the lock
// another updater would find is the real one.
class RealLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X's. The descriptor is closed straight away: each claim opens the file for itself.
        char path[] = "/tmp/kx28t-claim-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        node_ = path;
        // The table holds plain function pointers, so its lambdas cannot capture the fixture and
        // find the file's name through this static. It has to be set before the table is
        // installed.
        current_ = this;
        // Starting from the host's real table keeps each entry that is not replaced below, the
        // locking among them.
        table_ = *LinuxDefaultSys();
        table_.open = [](const char *node, int flags) {
            return open(strcmp(node, "/dev/sr1") == 0 ? current_->node_.c_str() : node, flags);
        };
        // Reports the same two devices on any machine, which makes E: /dev/sr1 even where there is
        // no optical drive at all.
        table_.listBlockDevices = [](void (*visit)(const char *, void *), void *context) {
            visit("sr0", context);
            visit("sr1", context);
            return 0;
        };
        // The second claim retries a lock that will not be released; without real pauses it
        // reaches its answer at once.
        table_.pause = [](unsigned) {};
        LinuxSetSys(&table_);
    }
    void TearDown() override
    {
        // The host has been given the address of table_, a member of this fixture, so it must be
        // taken back before the fixture is destroyed.
        LinuxSetSys(NULL);
        unlink(node_.c_str());
        current_ = nullptr;
    }

    static RealLock *current_;
    std::string node_;
    LinuxSys table_{};
};

RealLock *RealLock::current_;

// Two claims of one drive, each on a descriptor of its own as two updaters would hold them: the
// first is taken, the second finds the drive held. A lock any holder could share would let both run.
TEST_F(RealLock, ASecondClaimOfTheSameNodeIsRefused)
{
    EXPECT_EQ(PlatClaimDrive(L"\\\\.\\E:"), PLAT_CLAIM_TAKEN);
    // flock locks belong to the open file description, so two opens of one file conflict even
    // within a single process. The first claim keeps its descriptor open, and this one has to run
    // out of tries.
    EXPECT_EQ(PlatClaimDrive(L"\\\\.\\E:"), PLAT_CLAIM_HELD);
    EXPECT_EQ(PlatGetLastError(), (uint32_t)EWOULDBLOCK);
}

}  // namespace
