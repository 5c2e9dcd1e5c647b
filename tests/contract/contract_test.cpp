// The device host contract: status and sense delivery, a failure below the drive versus CHECK
// CONDITION, no stale data after a failed data-in command, time-out units, open failures and
// media-change control. The same cases run against every device host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/device.h"
#include "tests/contract/contract_host.h"

namespace kx28t::contract {
namespace {

// Fixture for all cases. Tests open devices through Open, which records each handle, so a test
// that ends early through ASSERT or GTEST_SKIP still has its handles closed in TearDown.
class Contract : public ::testing::Test {
protected:
    void SetUp() override { Host().SetUp(); }
    void TearDown() override
    {
        // Handles go first, then denied rights come back, and the host's own TearDown runs last,
        // so its check for left-overs sees neither open test handles nor withdrawn rights.
        for (PlatDevice *device : open_) {
            PlatCloseDevice(device);
        }
        Host().AllowAccess();
        Host().TearDown();
    }

    PlatDevice *Open(wchar_t letter, int access)
    {
        wchar_t path[8];
        // Letter E gives \\.\E: which is six characters and a terminator, within the eight
        // available.
        swprintf(path, 8, L"\\\\.\\%lc:", letter);
        PlatDevice *device = PlatOpenDevice(path, access);
        if (device != NULL) {
            open_.push_back(device);
        }
        return device;
    }

    std::vector<PlatDevice *> open_;
};

class PassThrough : public Contract, public ::testing::WithParamInterface<PassCase> {};

// Each byte becomes two digits and a space, so piece needs four characters with the terminator.
// The trailing space stays in the result, which does not matter where two results are compared.
std::string HexOf(const uint8_t *bytes, size_t count)
{
    std::string text;
    char piece[4];
    for (size_t i = 0; i < count; i++) {
        snprintf(piece, sizeof(piece), "%02x ", bytes[i]);
        text += piece;
    }
    return text;
}

TEST_P(PassThrough, EndsAsTheDriveAnswered)
{
    const PassCase &c = GetParam();
    // Staging comes before the open because it also decides which drive letter the request goes
    // to.
    Staged staged = Host().Arrange(c);
    if (!staged.skip.empty()) {
        GTEST_SKIP() << staged.skip;
    }
    PlatDevice *device = Open(staged.letter, PLAT_ACCESS_PASSTHROUGH);
    ASSERT_NE(device, nullptr) << "open failed with error " << PlatGetLastError();

    // The request as the product builds it: zeroed, and the data buffer zero-filled before a
    // data-in command.
    static uint8_t data[0x4000];
    // The largest cases, 0x4000 bytes, fill the buffer exactly; a longer case needs a larger
    // buffer.
    ASSERT_LE(c.length, sizeof(data));
    for (size_t i = 0; i < sizeof(data); i++) {
        // The values run from 0x40 to 0x5E and repeat every 31 bytes. None is zero, and as 31
        // divides no power of two, data shifted by a block of such a size does not match.
        data[i] = (uint8_t)(0x40 + i % 31);
    }
    if (c.direction == SCSI_DIR_IN) {
        memset(data, 0, c.length);
    }
    ScsiPassThroughRequest request;
    memset(&request, 0, sizeof(request));
    request.spt.Length = sizeof(request.spt);
    request.spt.CdbLength = (uint8_t)c.cdb.size();
    // The same 24 bytes are what the checks below print and compare; change them together.
    request.spt.SenseInfoLength = 24;
    request.spt.DataIn = c.direction;
    request.spt.DataTransferLength = c.length;
    request.spt.TimeOutValue = c.timeoutSeconds;
    request.spt.DataBuffer = c.length != 0 ? data : nullptr;
    request.spt.SenseInfoOffset = SPT_SENSE_OFFSET;
    memcpy(request.spt.Cdb, c.cdb.data(), c.cdb.size());

    int carried = PlatPassThrough(device, &request);
    // Fetched straight after the request, before another platform call can come between.
    uint32_t error = PlatGetLastError();

    // Status and sense are not looked at here, since no answer came from the drive. The check for
    // stale data further down still applies.
    if (c.outcome == Outcome::DeviceFailure) {
        EXPECT_EQ(carried, 0) << "a request that failed below the drive counts as carried out";
        EXPECT_NE(error, 0u) << "a failed request leaves no error code";
    } else {
        // Stops the test here, because status and sense mean nothing for a request that was not
        // carried out.
        ASSERT_NE(carried, 0) << "request not carried out, error " << error;
        const uint8_t *sense = request.SenseBuf;
        if (c.outcome == Outcome::Good) {
            EXPECT_EQ(request.spt.ScsiStatus, SCSI_STATUS_GOOD) << "sense " << HexOf(sense, 24);
        } else if (c.outcome == Outcome::OtherStatus) {
            // Carried out: the status byte is the drive's, and no sense is made up for it.
            EXPECT_EQ(request.spt.ScsiStatus, c.status);
            // The request was zeroed before the call, so any non-zero byte was put there by the
            // host. Comparing as text makes a failure show both sides in full.
            EXPECT_EQ(HexOf(sense, 24), HexOf(std::vector<uint8_t>(24, 0).data(), 24));
        } else {
            EXPECT_EQ(request.spt.ScsiStatus, SCSI_STATUS_CHECK_CONDITION);
            // The mask drops the VALID bit, so 0x70 and 0xF0 both pass, while 0x71, a deferred
            // error, fails.
            EXPECT_EQ(sense[0] & 0x7F, 0x70) << "fixed-format sense expected: " << HexOf(sense, 24);
            // The sense key is the low half of this byte; the upper bits are flags that may be set
            // independently.
            EXPECT_EQ(sense[2] & 0x0F, c.senseKey) << HexOf(sense, 24);
            EXPECT_EQ(sense[12], c.asc) << HexOf(sense, 24);
            // Without a disc, a drive may use different qualifiers, for instance for an open or a
            // closed tray, so such a case can leave the qualifier open.
            if (c.ascq != kAnyQualifier) {
                EXPECT_EQ(sense[13], c.ascq) << HexOf(sense, 24);
            }
        }
    }

    if (c.direction == SCSI_DIR_IN && c.length != 0) {
        if (c.outcome == Outcome::Good) {
            std::string identity = Host().Identity();
            // Only INQUIRY data carries the identity at byte 8. An empty identity from the host
            // drops the comparison, and the length compared is that of the host's string.
            if (c.cdb[0] == 0x12 && !identity.empty()) {
                EXPECT_EQ(std::string((const char *)data + 8, identity.size()), identity);
            }
        } else {
            // Counts the leading zero bytes. The buffer was cleared before the request, so the
            // count reaches c.length only if nothing was delivered; a first foreign byte at offset
            // 36 stops it at 36, and the message shows up to 16 bytes from there.
            size_t stale = 0;
            while (stale < c.length && data[stale] == 0) {
                stale++;
            }
            EXPECT_EQ(stale, c.length) << "a failed data-in command passed on bytes from offset " << stale << ": "
                                       << HexOf(data + stale, std::min<size_t>(16, c.length - stale));
        }
    } else if (c.length != 0) {
        for (size_t i = 0; i < c.length; i++) {
            // ASSERT ends the test at the first difference instead of reporting up to 16384 of
            // them.
            ASSERT_EQ(data[i], (uint8_t)(0x40 + i % 31)) << "data-out buffer changed at " << i;
        }
    }

    // The case counts in seconds and the host in milliseconds: 60 must show as 60000. Hosts that
    // cannot show the time-out return nothing and skip this check.
    if (std::optional<uint32_t> timeout = Host().LastTimeoutMs()) {
        EXPECT_EQ(*timeout, c.timeoutSeconds * 1000u) << "time-out of " << c.timeoutSeconds << " s";
    }
}

// Commands of the update, each with an outcome a drive or the bus produces.
const PassCase kCases[] = {
    {"ReadyCheckWithoutDisc", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_DIR_IN, 0, 5,
     Outcome::CheckCondition, 0x02, 0x3A, kAnyQualifier},
    {"IdentityRead", {0x12, 0, 0, 0, 0xC0, 0}, SCSI_DIR_IN, 192, 2, Outcome::Good, 0, 0, 0},
    {"IdentityBlockRefused", {0x3C, 0x06, 0, 0x1E, 0xC0, 0, 0, 0x01, 0, 0, 0, 0}, SCSI_DIR_IN, 256, 60,
     Outcome::CheckCondition, 0x02, 0x3A, 0x00},
    {"ReadyCheckFailsBelowTheDrive", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_DIR_IN, 0, 5,
     Outcome::DeviceFailure, 0, 0, 0},
    {"InquiryFailsBelowTheDrive", {0x12, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}, SCSI_DIR_IN, 255, 5,
     Outcome::DeviceFailure, 0, 0, 0},
    {"DownloadPieceAccepted", {0x3B, 0x06, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}, SCSI_DIR_OUT, 0x4000, 60,
     Outcome::Good, 0, 0, 0},
    {"DownloadPieceNotSupported", {0x3B, 0x06, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}, SCSI_DIR_OUT, 0x4000, 60,
     Outcome::CheckCondition, 0x05, 0x20, 0x00},
    // A drive that answers with a status and no sense has still been reached.
    {"ReadyCheckBusy", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_DIR_IN, 0, 5, Outcome::OtherStatus, 0, 0, 0, 0x08},
    {"IdentityBlockTaskSetFull", {0x3C, 0x06, 0, 0x1E, 0xC0, 0, 0, 0x01, 0, 0, 0, 0}, SCSI_DIR_IN, 256, 60,
     Outcome::OtherStatus, 0, 0, 0, 0x28},
    {"DownloadPieceReservationConflict", {0x3B, 0x06, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}, SCSI_DIR_OUT, 0x4000, 60,
     Outcome::OtherStatus, 0, 0, 0, 0x18},
};

// The case name becomes part of the test name, so names in kCases must be unique and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Commands, PassThrough, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PassCase> &p) { return p.param.name; });

TEST_F(Contract, OpticalLettersOpenAndOthersDoNot)
{
    wchar_t optical = Host().OpticalLetter();
    wchar_t other = Host().NonOpticalLetter();
    wchar_t root[4] = {optical, L':', L'\\', 0};
    EXPECT_EQ(PlatGetDriveType(root), (unsigned)PLAT_DRIVE_CDROM) << "letter " << (char)optical;
    root[0] = other;
    EXPECT_NE(PlatGetDriveType(root), (unsigned)PLAT_DRIVE_CDROM) << "letter " << (char)other;

    EXPECT_NE(Open(optical, PLAT_ACCESS_PASSTHROUGH), nullptr) << "error " << PlatGetLastError();
    // The pass-through handle from the line above is still open, as handles close only in
    // TearDown, so the host must allow both kinds of access at the same time.
    EXPECT_NE(Open(optical, PLAT_ACCESS_ATTRIBUTES), nullptr) << "error " << PlatGetLastError();
    EXPECT_EQ(Open(other, PLAT_ACCESS_PASSTHROUGH), nullptr);
    EXPECT_NE(PlatGetLastError(), 0u) << "a refused open leaves no error code";
}

TEST_F(Contract, OpenWithoutRightsReportsAccessDenied)
{
    // The rights come back through AllowAccess in TearDown, whether the test passes, fails or is
    // skipped.
    std::string why = Host().DenyOpen();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(Open(Host().OpticalLetter(), PLAT_ACCESS_PASSTHROUGH), nullptr);
    EXPECT_EQ(PlatGetLastError(), Host().AccessDeniedCode());
}

TEST_F(Contract, PollingStopsAndResumesOnOneHandle)
{
    std::string missing = Host().PollingControlMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    PlatDevice *device = Open(Host().OpticalLetter(), PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr) << "error " << PlatGetLastError();
    // Read after the open and expected to be false below, so merely opening the device must not
    // stop the polling.
    std::optional<bool> before = Host().PollingStopped();

    // EXPECT rather than ASSERT lets the resume call below run even when the stop is reported as
    // failed, so polling is not left stopped.
    EXPECT_NE(PlatMediaChangeControl(device, 1), 0) << "stop, error " << PlatGetLastError();
    std::optional<bool> during = Host().PollingStopped();
    EXPECT_NE(PlatMediaChangeControl(device, 0), 0) << "resume, error " << PlatGetLastError();
    std::optional<bool> after = Host().PollingStopped();

    // Placed after both calls, so a host that hides the state still has their results checked; a
    // failure recorded above still fails the test despite the skip.
    if (!before || !during || !after) {
        GTEST_SKIP() << "this host does not show the polling state; only the results were checked";
    }
    EXPECT_FALSE(*before);
    EXPECT_TRUE(*during);
    EXPECT_FALSE(*after);
}

TEST_F(Contract, PollingControlWithoutRightsFails)
{
    std::string missing = Host().PollingControlMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    PlatDevice *device = Open(Host().OpticalLetter(), PLAT_ACCESS_ATTRIBUTES);
    ASSERT_NE(device, nullptr) << "error " << PlatGetLastError();
    // The rights are withdrawn only after the open has succeeded, so it is the control call on an
    // existing handle that must be refused.
    std::string why = Host().DenyPollingControl();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(PlatMediaChangeControl(device, 1), 0);
    EXPECT_NE(PlatGetLastError(), 0u);
    // A refused stop must also have no effect: polling has to be running still.
    if (std::optional<bool> stopped = Host().PollingStopped()) {
        EXPECT_FALSE(*stopped);
    }
}

}  // namespace
}  // namespace kx28t::contract
