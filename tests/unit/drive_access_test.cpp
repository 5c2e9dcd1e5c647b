// Drive access against the scripted device host: drive table, channel, identity read, command
// builders with sense capture, media-change control.

#include <algorithm>
#include <cstring>
#include <functional>

#include "test_support.h"
#include "drive/drive.h"
#include "drive/drive_test_support.h"
#include "unit_fixture.h"

using fake::Answer;
using fake::Event;
using testing_support::CaptureStdout;

namespace {

// Fixture for the tests below: a host with two optical drives, a filled drive table and a
// responder that answers GOOD until a test replaces it. Requests go to the drive that
// TargetDriveIndex selects, so a test that wants another drive changes the index, not the letter.
class DriveAccess : public UnitFixture {
protected:
    // C: fixed disk, D: an optical drive of another make, E: an optical drive (the addressed one).
    void SetUp() override
    {
        UnitFixture::SetUp();
        host().setDrive('C', PLAT_DRIVE_FIXED);
        host().setDrive('D', PLAT_DRIVE_CDROM);
        host().setDrive('E', PLAT_DRIVE_CDROM);
        // Has to follow the setDrive calls, since it builds the table from them: D lands in slot 0
        // and E in slot 1, while the fixed disk C gets no slot. It also asks the host for E's type
        // once, which the query counts further down include.
        ASSERT_EQ(EnumOpticalDrives(), 2);
        TargetDriveIndex = 1;
        host().responder = [](const fake::Request &) { return Answer::good(); };
    }

    static bool AllZero(const uint8_t *p, size_t n)
    {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    }
};

// Every header field of a request built for a 12-byte command block.
void ExpectCommandHeader(const fake::Request &r)
{
    const ScsiPassThroughDirect &spt = r.received.spt;
    EXPECT_EQ(spt.Length, SPT_HEADER_SIZE);
    // The header's size and the sense offset depend on the pointer width. The literal numbers hold
    // for a 32-bit build; other builds are checked against the two constants alone.
    if (sizeof(void *) == 4) {
        EXPECT_EQ(spt.Length, 44);
        EXPECT_EQ(spt.SenseInfoOffset, 48u);
    }
    EXPECT_EQ(spt.ScsiStatus, 0);
    EXPECT_EQ(spt.PathId, 0);
    EXPECT_EQ(spt.TargetId, 0);
    EXPECT_EQ(spt.Lun, 0);
    EXPECT_EQ(spt.CdbLength, 12);
    EXPECT_EQ(spt.SenseInfoLength, 24);
    EXPECT_EQ(spt.SenseInfoOffset, (uint32_t)SPT_SENSE_OFFSET);
    // The command field has room for 16 bytes and these commands use 12, so bytes 12 to 15 must be
    // zero and not leftovers.
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(spt.Cdb[i], 0) << "unused command byte " << i;
    EXPECT_EQ(r.received.Filler, 0u);
    for (uint8_t b : r.received.SenseBuf)
        EXPECT_EQ(b, 0);
}

// A row's name in test names and failures.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row> &row)
{
    // The name becomes the last part of the test's name, as in
    // EveryBuilder/Builder.SendsItsExactCommand/TestUnitReady. GoogleTest therefore needs it to be
    // unique within its table and made of letters, digits and underscores.
    return row.param.name;
}

// ---- command builders ---------------------------------------------------------------------------

struct BuilderCase {
    const char *name;
    // Takes a buffer even for commands that carry no data, so that one test body can run all rows;
    // those rows ignore the argument.
    std::function<uint8_t(uint8_t *buffer)> call;
    const char *cdb;          // the command table's bytes
    // 1 for data from the drive, 0 for data to it. TestUnitReady moves no data and still expects
    // 1.
    uint8_t dataIn;
    // The length given to the system in full, which can differ from the 24-bit length inside the
    // command bytes.
    uint32_t transfer;
    // In seconds: the buffer commands get 60, the two short queries 5.
    uint32_t timeout;
    bool usesBuffer;          // the request carries the caller's buffer
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of a dump of the struct's bytes. The other case types have one for the same reason.
void PrintTo(const BuilderCase &c, std::ostream *os) { *os << c.name; }

class Builder : public DriveAccess, public testing::WithParamInterface<BuilderCase> {};

TEST_P(Builder, SendsItsExactCommand)
{
    const BuilderCase &c = GetParam();
    host().requests.clear();
    // Large enough for the transfer length beyond the 24-bit field.
    std::vector<uint8_t> buffer(0x01000010 + 16);
    EXPECT_EQ(c.call(buffer.data()), 1);
    ASSERT_EQ(host().requests.size(), 1u);
    const fake::Request &r = host().requests[0];
    EXPECT_EQ(r.letter, 'E');
    EXPECT_EQ(r.cdb(), Bytes(c.cdb));
    EXPECT_EQ(r.received.spt.DataIn, c.dataIn);
    EXPECT_EQ(r.received.spt.DataTransferLength, c.transfer);
    EXPECT_EQ(r.received.spt.TimeOutValue, c.timeout);
    // Compares addresses, not contents: the request must point at the caller's own memory, and at
    // nothing when the command has no data.
    EXPECT_EQ(r.received.spt.DataBuffer, c.usesBuffer ? (void *)buffer.data() : nullptr);
    ExpectCommandHeader(r);
}

// In the READ and WRITE BUFFER rows bytes 3 to 5 hold the offset and bytes 6 to 8 the length, high
// byte first: offset 0x1EC000 gives 1E C0 00 and length 256 gives 00 01 00. The rows above 24 bits
// expect the top byte to be dropped from the command, so offset 0x01ABCDEF becomes AB CD EF.
// Length 0x01000010 becomes 00 00 10 there, while the transfer length keeps its full value.
const BuilderCase kBuilderRows[] = {
    {"GetDriveInfo", [](uint8_t *b) { return GetDriveInfo(b); },
     "12 00 00 00 FF 00 00 00 00 00 00 00", 1, 255, 5, true},
    {"TestUnitReady", [](uint8_t *) { return TestUnitReady(); },
     "00 00 00 00 00 00 00 00 00 00 00 00", 1, 0, 5, false},
    {"ReadBufferIdentityBlock", [](uint8_t *b) { return ReadBuffer(0x06, 0, 0x1EC000, 256, b); },
     "3C 06 00 1E C0 00 00 01 00 00 00 00", 1, 256, 60, true},
    {"ReadBufferFieldOrder", [](uint8_t *b) { return ReadBuffer(0x02, 0x7F, 0x123456, 0x0009AB, b); },
     "3C 02 7F 12 34 56 00 09 AB 00 00 00", 1, 0x9AB, 60, true},
    {"ReadBufferOffsetAbove24Bits", [](uint8_t *b) { return ReadBuffer(0x06, 0, 0x01ABCDEF, 16, b); },
     "3C 06 00 AB CD EF 00 00 10 00 00 00", 1, 16, 60, true},
    {"WriteBufferFirstPiece", [](uint8_t *b) { return WriteBuffer(0x06, 0, 0, 0x4000, b); },
     "3B 06 00 00 00 00 00 40 00 00 00 00", 0, 0x4000, 60, true},
    {"WriteBufferLastPiece", [](uint8_t *b) { return WriteBuffer(0x06, 0, 0x1FC000, 0x4000, b); },
     "3B 06 00 1F C0 00 00 40 00 00 00 00", 0, 0x4000, 60, true},
    {"WriteBufferLengthAbove24Bits", [](uint8_t *b) { return WriteBuffer(0x05, 0x11, 0x010203, 0x01000010, b); },
     "3B 05 11 01 02 03 00 00 10 00 00 00", 0, 0x01000010, 60, true},
    {"BeginDownload", [](uint8_t *) { return BeginDownload(); },
     "3B 01 00 00 00 00 00 00 00 A5 00 00", 0, 0, 60, false},
    {"CommitDownload", [](uint8_t *) { return CommitDownload(); },
     "3B 07 00 00 00 00 00 00 00 00 5A C3", 0, 0, 60, false},
};

INSTANTIATE_TEST_SUITE_P(EveryBuilder, Builder, testing::ValuesIn(kBuilderRows), RowName<BuilderCase>);

// Both values lie outside the eight slots when taken whole, so a builder that used the full index
// would reach no drive. Cut to one byte, 0x100 gives slot 0 and 0x7F01 gives slot 1.
TEST_F(DriveAccess, BuildersAddressTheLowByteOfTheTargetIndex)
{
    TargetDriveIndex = 0x100;  // low byte 0: drive D
    EXPECT_EQ(TestUnitReady(), 1);
    TargetDriveIndex = 0x7F01; // low byte 1: drive E
    EXPECT_EQ(TestUnitReady(), 1);
    ASSERT_EQ(host().requests.size(), 2u);
    EXPECT_EQ(host().requests[0].letter, 'D');
    EXPECT_EQ(host().requests[1].letter, 'E');
}

TEST_F(DriveAccess, DataFromTheDriveLandsInAZeroFilledBuffer)
{
    // A short answer: 10 bytes of a 256-byte READ BUFFER.
    host().responder = [](const fake::Request &) { return Answer::good(std::vector<uint8_t>(10, 0xA1)); };
    uint8_t buffer[256 + 4];
    // A fill that is neither zero nor the drive's 0xA1 tells three things apart: bytes the drive
    // sent, bytes cleared before the request, and the four guard bytes at the end that nobody may
    // write.
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(ReadBuffer(0x06, 0, 0x1EC000, 256, buffer), 1);
    ASSERT_EQ(host().requests.size(), 1u);
    EXPECT_TRUE(host().requests[0].bufferZeroOnEntry);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(buffer[i], 0xA1);
    // 256 requested less 10 delivered leaves 246 bytes, which must hold the zeros from before the
    // transfer and not the 0xEE fill.
    EXPECT_TRUE(AllZero(buffer + 10, 246)) << "zeros behind a short transfer";
    for (int i = 256; i < 260; i++)
        EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " beyond the transfer length was touched";
}

TEST_F(DriveAccess, DataToTheDriveIsSentUnchanged)
{
    uint8_t piece[0x4000];
    // The values run 7, 38, 69 and so on. As 31 is odd, all 256 byte values occur before the
    // pattern repeats, so a shifted or swapped stretch within that span shows up.
    for (size_t i = 0; i < sizeof(piece); i++)
        piece[i] = (uint8_t)(i * 31 + 7);
    uint8_t copy[sizeof(piece)];
    // Taken before the call, so that it can prove two things afterwards: what the drive received,
    // and that the caller's buffer was not altered by sending it.
    memcpy(copy, piece, sizeof(piece));
    EXPECT_EQ(WriteBuffer(0x06, 0, 0x4000, sizeof(piece), piece), 1);
    ASSERT_EQ(host().requests.size(), 1u);
    EXPECT_EQ(host().requests[0].dataOut, std::vector<uint8_t>(copy, copy + sizeof(copy)));
    EXPECT_EQ(memcmp(piece, copy, sizeof(piece)), 0);
}

// ---- sense capture ------------------------------------------------------------------------------

// Three outcomes kept apart: carried with GOOD, carried with another status (sense or not),
// not carried (with the system's error code).
struct SenseCase {
    const char *name;
    Answer answer;
    uint8_t result;
    // When false, LastSense must be all zeros, not merely different from the answer's sense.
    bool senseKept;
    std::string console;
    uint16_t status;
    // Stays 0 when the drive itself answered, even with an error status; nonzero means that the
    // device control call failed.
    uint32_t systemError;
};

void PrintTo(const SenseCase &c, std::ostream *os) { *os << c.name; }

// A CHECK CONDITION whose sense bytes all differ from each other.
Answer DistinctCheckCondition()
{
    Answer distinct = Answer::check(0x02, 0x3A, 0x01);
    // Bytes count up from 0x40, so a copy that is shifted, cut short or reordered cannot match.
    // This overwrites the key and codes passed above; what remains of that call is the CHECK
    // CONDITION outcome.
    for (size_t i = 0; i < distinct.sense.size(); i++)
        distinct.sense[i] = (uint8_t)(0x40 + i);
    return distinct;
}

class SenseCapture : public DriveAccess, public testing::WithParamInterface<SenseCase> {};

TEST_P(SenseCapture, LastSenseHoldsOnlyTheSenseOfACommandThatEndedInCheckCondition)
{
    const SenseCase &c = GetParam();
    // Start from a LastSense, status and error code left by earlier failed commands.
    host().responder = [](const fake::Request &) { return Answer::failure(1167); };
    CaptureStdout([] { TestUnitReady(); });
    ASSERT_EQ(LastSystemError, 1167u);
    // This has to come after the device control failure: a failure leaves LastSense zeroed, as the
    // DeviceControlFailure row expects. In the opposite order no old sense would be left, and the
    // rows that expect zeros would pass without any clearing.
    host().responder = [](const fake::Request &) { return Answer::check(0x04, 0x44, 0x00, 0x01020304); };
    TestUnitReady();
    ASSERT_EQ(LastSense[2], 0x04);

    host().responder = [&](const fake::Request &) { return c.answer; };
    // Neither 0 nor 1, so a result that was never assigned cannot pass for an answer.
    uint8_t result = 0xFF;
    std::string out = CaptureStdout([&] { result = TestUnitReady(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.console);
    if (c.senseKept)
        EXPECT_EQ(memcmp(LastSense, c.answer.sense.data(), 24), 0);
    else
        EXPECT_TRUE(AllZero(LastSense, sizeof(LastSense)));
    EXPECT_EQ(LastStatus, c.status);
    EXPECT_EQ(LastSystemError, c.systemError);
}

// The last three rows are refusals by the drive without CHECK CONDITION: the result is 0 and the
// status is kept, but the old sense is cleared and the console stays quiet. DeviceControlFailure
// is the one row that prints, and its status is a marker of its own, so that it cannot be taken
// for a status from the drive.
const SenseCase kSenseRows[] = {
    {"Success", Answer::good(), 1, false, "", 0x00, 0},
    {"CheckCondition", DistinctCheckCondition(), 0, true, "", 0x02, 0},
    {"DeviceControlFailure", Answer::failure(31), 0, false,
     "Error : DeviceIoControl Error: Error Code 31\nI can't issue Command through SPTI", LAST_STATUS_NOT_CARRIED, 31},
    {"CheckConditionWithoutSenseBytes", Answer{Answer::CheckCondition, {}, {}, 0}, 0, true, "", 0x02, 0},
    {"BusyWithoutSense", Answer::statusOnly(0x08), 0, false, "", 0x08, 0},
    {"ReservationConflictWithoutSense", Answer::statusOnly(0x18), 0, false, "", 0x18, 0},
    {"TaskSetFullWithoutSense", Answer::statusOnly(0x28), 0, false, "", 0x28, 0},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, SenseCapture, testing::ValuesIn(kSenseRows), RowName<SenseCase>);

TEST_F(DriveAccess, NoMediumLeavesNotReadyAndMediumNotPresentInLastSense)
{
    // In fixed-format sense data byte 2 holds the sense key, byte 12 the additional sense code and
    // byte 13 its qualifier, which is where the three arguments are looked for below.
    host().responder = [](const fake::Request &) { return Answer::check(0x02, 0x3A, 0x01); };
    EXPECT_EQ(TestUnitReady(), 0);
    EXPECT_EQ(LastSense[2], 0x02);
    EXPECT_EQ(LastSense[12], 0x3A);
    EXPECT_EQ(LastSense[13], 0x01);
}

// ---- the channel --------------------------------------------------------------------------------

TEST_F(DriveAccess, TwoRequestsForOneDriveOpenItOnce)
{
    TestUnitReady();
    TestUnitReady();
    EXPECT_EQ(host().count(Event::Open), 1);
    EXPECT_EQ(host().count(Event::Close), 0);
    EXPECT_EQ(host().count(Event::PassThrough, 'E'), 2);
    ASSERT_EQ(host().openPaths.size(), 1u);
    EXPECT_EQ(host().openPaths[0], L"\\\\.\\E:");
    // The first event is the open itself, since enumeration only asks for drive types and records
    // no event.
    EXPECT_EQ(host().events[0].access, PLAT_ACCESS_PASSTHROUGH);
    // The drive type is asked once per open, with the root path of the letter.
    EXPECT_EQ(std::count(host().rootQueries.begin(), host().rootQueries.end(), L"E:\\"), 2)
        << "one query during enumeration, one before the open";
}

TEST_F(DriveAccess, ARequestForAnotherDriveClosesTheFirstHandle)
{
    TargetDriveIndex = 0;
    TestUnitReady();
    TargetDriveIndex = 1;
    TestUnitReady();
    std::vector<std::pair<Event::Kind, char>> seen;
    // Kinds and letters are compared as one sequence, because counts alone would not show the
    // order: D must be closed before E is opened, so that the channel never holds two drives.
    for (const Event &e : host().events)
        seen.push_back({e.kind, e.letter});
    std::vector<std::pair<Event::Kind, char>> expected = {
        {Event::Open, 'D'}, {Event::PassThrough, 'D'}, {Event::Close, 'D'}, {Event::Open, 'E'}, {Event::PassThrough, 'E'}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(host().openHandles, 1);
    EXPECT_EQ(host().misuse, 0);
}

TEST_F(DriveAccess, OpenFailurePrintsTheCodeAndLeavesTheLineUnterminated)
{
    host().openFailures['E'] = 5;  // access denied
    uint8_t result = 0xFF;
    std::string out = CaptureStdout([&] { result = TestUnitReady(); });
    EXPECT_EQ(result, 0);
    // The expected text stops right after the code, with no newline, and the comparison is exact;
    // adding a line end to the message would break this test.
    EXPECT_EQ(out, "Error : Error occur during getting the handle of Device\nError Code 5");
    EXPECT_EQ(host().count(Event::PassThrough), 0);
    for (uint8_t b : LastSense)
        EXPECT_EQ(b, 0);

    // Nothing stays bound: once the drive can be opened, the next request opens it afresh.
    host().openFailures.clear();
    // A channel that still counted E as bound after the failed open would skip the open here and
    // send the request without a valid handle.
    EXPECT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(host().count(Event::OpenFailed, 'E'), 1);
    EXPECT_EQ(host().count(Event::Open, 'E'), 1);
}

TEST_F(DriveAccess, ALetterThatIsNoLongerOpticalUnbindsTheChannel)
{
    TargetDriveIndex = 0;
    EXPECT_EQ(TestUnitReady(), 1);         // channel bound to D
    // Changed after the enumeration, so the table still lists E in slot 1. The refusal must
    // therefore come from the type query made before opening, not from the table.
    host().setDrive('E', PLAT_DRIVE_FIXED);
    TargetDriveIndex = 1;
    std::string out = CaptureStdout([&] { EXPECT_EQ(TestUnitReady(), 0); });
    // This refusal goes to the debug output; the console, which the user reads, gets nothing.
    EXPECT_EQ(out, "");
    ASSERT_EQ(debugLines.size(), 1u);
    EXPECT_EQ(debugLines[0], L"\n ExecATAPICommand: This Drive is not Optical Device Drive\n");
    // D's handle is given up although E never replaces it, so the refused request leaves the
    // channel bound to no drive. That is why D is opened a second time below.
    EXPECT_EQ(host().count(Event::Close, 'D'), 1);
    EXPECT_EQ(host().count(Event::Open, 'E') + host().count(Event::OpenFailed, 'E'), 0);

    TargetDriveIndex = 0;
    EXPECT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(host().count(Event::Open, 'D'), 2) << "the unbound channel opens the drive afresh";
}

// Unlike a failed open or a refused letter, a failed device control says nothing against the
// handle: the next request uses it again, which makes one open and no close over both requests.
TEST_F(DriveAccess, ADeviceControlFailureKeepsTheChannelBound)
{
    host().responder = [](const fake::Request &) { return Answer::failure(1167); };
    std::string out = CaptureStdout([&] { EXPECT_EQ(TestUnitReady(), 0); });
    EXPECT_EQ(out, "Error : DeviceIoControl Error: Error Code 1167\nI can't issue Command through SPTI");
    host().responder = [](const fake::Request &) { return Answer::good(); };
    EXPECT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(host().count(Event::Open), 1);
    EXPECT_EQ(host().count(Event::Close), 0);
}

// ---- identity read ------------------------------------------------------------------------------

TEST_F(DriveAccess, IdentityReadSendsASixByteInquiryAndCopiesVendorProductRevision)
{
    host().responder = [](const fake::Request &) { return Answer::good(InquiryData("VORTELIXBD-RE KX28T     QM03")); };
    char identity[64];
    // Filled without any terminator, so the string comparison passes only if the identity read
    // writes its own zero after the 28 characters: 8 of vendor, 16 of product and 4 of revision.
    memset(identity, 'x', sizeof(identity));
    EXPECT_EQ(GetDeviceName(1, identity), 1);
    EXPECT_STREQ(identity, "VORTELIXBD-RE KX28T     QM03");

    ASSERT_EQ(host().requests.size(), 1u);
    const fake::Request &r = host().requests[0];
    const ScsiPassThroughDirect &spt = r.received.spt;
    EXPECT_EQ(r.letter, 'E');
    EXPECT_EQ(r.cdb(), Bytes("12 00 00 00 C0 00"));
    EXPECT_EQ(spt.CdbLength, 6);
    EXPECT_EQ(spt.DataIn, 1);
    // The same length as the C0 in the command's fifth byte: 0xC0 is 192.
    EXPECT_EQ(spt.DataTransferLength, 192u);
    EXPECT_EQ(spt.TimeOutValue, 2u);
    EXPECT_EQ(spt.SenseInfoLength, 24);
    EXPECT_EQ(spt.SenseInfoOffset, (uint32_t)SPT_SENSE_OFFSET);
    EXPECT_EQ(spt.Length, SPT_HEADER_SIZE);
    EXPECT_TRUE(r.bufferZeroOnEntry);
    for (int i = 6; i < 16; i++)
        EXPECT_EQ(spt.Cdb[i], 0);
}

struct UnreadableIdentityCase {
    const char *name;
    Answer answer;
    // Null means that no debug line may appear at all.
    const wchar_t *debug;
    const char *console;
};

void PrintTo(const UnreadableIdentityCase &c, std::ostream *os) { *os << c.name; }

class UnreadableIdentity : public DriveAccess, public testing::WithParamInterface<UnreadableIdentityCase> {};

TEST_P(UnreadableIdentity, IsEmptyNotStale)
{
    const UnreadableIdentityCase &c = GetParam();
    debugLines.clear();
    // LastSense as an earlier command left it: the identity read does not touch it.
    host().responder = [](const fake::Request &) { return Answer::check(0x03, 0x11, 0x00); };
    TestUnitReady();
    // The earlier command left sense 03/11/00 here. The CheckCondition row then answers 02/04/01,
    // so an identity read that stored its sense would change these bytes and be noticed.
    uint8_t senseBefore[24];
    memcpy(senseBefore, LastSense, sizeof(senseBefore));

    host().responder = [&](const fake::Request &) { return c.answer; };
    char identity[128] = "VORTELIXBD-RE KX28T     QM03";  // a stale identity
    uint8_t answered = 1;
    std::string out = CaptureStdout([&] { answered = GetDeviceName(1, identity); });
    EXPECT_EQ(answered, 0) << "an unread identity reported as read";
    EXPECT_STREQ(identity, "");
    EXPECT_EQ(out, c.console);
    if (c.debug != nullptr) {
        ASSERT_EQ(debugLines.size(), 1u);
        EXPECT_EQ(debugLines[0], c.debug);
    } else {
        EXPECT_TRUE(debugLines.empty());
    }
    EXPECT_EQ(memcmp(LastSense, senseBefore, sizeof(senseBefore)), 0);
}

// The two failures report in different places: a command the drive rejects is noted in the debug
// output, while a failed device control call prints on the console.
const UnreadableIdentityCase kUnreadableIdentityRows[] = {
    {"CheckCondition", Answer::check(0x02, 0x04, 0x01), L"\n GetDeviceName: Command complete with error\n", ""},
    {"DeviceControlFailure", Answer::failure(21), nullptr,
     "Error : DeviceIoControl Error: Error Code 21\nI can't issue Command through SPTI"},
};

INSTANTIATE_TEST_SUITE_P(Failures, UnreadableIdentity, testing::ValuesIn(kUnreadableIdentityRows),
                         RowName<UnreadableIdentityCase>);

// ---- the drive table ----------------------------------------------------------------------------

struct TableCase {
    const char *name;
    // The order of the letters here is the order of setup, which must not affect the table.
    std::string optical;   // letters of the optical drives
    std::string others;    // letters of other kinds
    std::string expected;  // the table, slot by slot
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

class DriveTable : public DriveAccess, public testing::WithParamInterface<TableCase> {};

TEST_P(DriveTable, ListsOpticalLettersInOrderAndAtMostEight)
{
    const TableCase &c = GetParam();
    fake::reset();
    // An earlier enumeration filled every slot.
    for (char l = 'A'; l <= 'Z'; l++)
        host().setDrive(l, PLAT_DRIVE_CDROM);
    // Leaves A to H in the eight slots. The enumeration under test then has to clear what it does
    // not refill; with a table that started empty, stale slots would go unnoticed.
    EnumOpticalDrives();
    fake::reset();
    for (char l : c.optical)
        host().setDrive(l, PLAT_DRIVE_CDROM);
    // F stands for a removable drive and the other letters for fixed disks, so the MixedKinds row
    // covers both kinds that must be passed over.
    for (char l : c.others)
        host().setDrive(l, l == 'F' ? PLAT_DRIVE_REMOVABLE : PLAT_DRIVE_FIXED);

    EXPECT_EQ(EnumOpticalDrives(), (int8_t)c.expected.size());
    // Checks slots past the expected list as well: for "DE" slots 0 and 1 hold the letters and
    // slots 2 to 7 must be 0.
    for (size_t slot = 0; slot < 8; slot++)
        EXPECT_EQ(OpticalDriveTable[slot], slot < c.expected.size() ? (uint8_t)c.expected[slot] : 0)
            << "slot " << slot;
    ASSERT_FALSE(host().rootQueries.empty());
    EXPECT_EQ(host().rootQueries[0], L"A:\\");
}

// The last row has eleven optical letters, of which T, V and X find no slot. Skipped letters must
// not use up slots: D is the fourth letter and still lands in slot 0.
const TableCase kTableRows[] = {
    {"None", "", "C", ""},
    {"MixedKinds", "DE", "CFZ", "DE"},
    {"AscendingWhateverTheOrderOfSetup", "ZDA", "", "ADZ"},
    {"ExactlyEight", "BCDEFGHI", "", "BCDEFGHI"},
    {"MoreThanEightTheFirstEight", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "", "ABCDEFGH"},
    {"MoreThanEightScattered", "DFHJLNPRTVX", "ABCE", "DFHJLNPR"},
};

INSTANTIATE_TEST_SUITE_P(Machines, DriveTable, testing::ValuesIn(kTableRows), RowName<TableCase>);

// ---- media-change control -----------------------------------------------------------------------

TEST_F(DriveAccess, StopAndResumeOnOneDriveOpenItOnceBesideTheChannel)
{
    EXPECT_EQ(TestUnitReady(), 1);  // the channel holds E open
    EXPECT_EQ(ControlGesnPolling(1, 1), 1);
    EXPECT_EQ(ControlGesnPolling(1, 0), 1);

    std::vector<Event> opens, controls;
    for (const Event &e : host().events) {
        if (e.kind == Event::Open)
            opens.push_back(e);
        if (e.kind == Event::MediaChange)
            controls.push_back(e);
    }
    // Two opens for three calls: one by the channel and one by the first control call, whose
    // handle the resume call uses again. The control asks for attribute access, so it cannot share
    // the channel's pass-through handle.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].access, PLAT_ACCESS_PASSTHROUGH);
    EXPECT_EQ(opens[1].access, PLAT_ACCESS_ATTRIBUTES);
    EXPECT_EQ(opens[1].letter, 'E');
    EXPECT_EQ(host().openPaths.back(), L"\\\\.\\E:");
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].prevent, 1);
    EXPECT_EQ(controls[1].prevent, 0);
    EXPECT_EQ(host().count(Event::Close), 0) << "both handles stay open side by side";
    EXPECT_EQ(host().misuse, 0);
    // The control asks no drive type: only the enumeration and the channel's open did.
    EXPECT_EQ(std::count(host().rootQueries.begin(), host().rootQueries.end(), L"E:\\"), 2);
}

struct MediaChangeFailureCase {
    const char *name;
    // Sets up the failure on the fake host; it runs inside the test, after the drives are in
    // place.
    std::function<void()> arrange;
    const wchar_t *debug;
};

void PrintTo(const MediaChangeFailureCase &c, std::ostream *os) { *os << c.name; }

class MediaChangeFailure : public DriveAccess, public testing::WithParamInterface<MediaChangeFailureCase> {};

TEST_P(MediaChangeFailure, IsSilentOnTheConsole)
{
    const MediaChangeFailureCase &c = GetParam();
    fake::reset();
    host().setDrive('D', PLAT_DRIVE_CDROM);
    host().setDrive('E', PLAT_DRIVE_CDROM);
    DriveResetForTest();
    ASSERT_EQ(EnumOpticalDrives(), 2);
    debugLines.clear();
    // Comes after the enumeration and after the debug lines are cleared, so the failure meets just
    // the two control calls and the lines counted below are theirs.
    c.arrange();
    uint8_t stop = 0xFF, resume = 0xFF;
    std::string out = CaptureStdout([&] {
        stop = ControlGesnPolling(1, 1);
        resume = ControlGesnPolling(1, 0);
    });
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(resume, 0);
    EXPECT_EQ(out, "");
    // One line from each of the two calls: the failed stop does not keep the resume from being
    // tried and reported. The text is compared for the first line.
    ASSERT_EQ(debugLines.size(), 2u);
    EXPECT_EQ(debugLines[0], c.debug);
}

// The texts lack the "Error : " that the channel's console messages begin with, so the two sets
// are not interchangeable.
const MediaChangeFailureCase kMediaChangeFailureRows[] = {
    {"OpenFails", [] { fake::host().openFailures['E'] = 5; },
     L"Error occur during getting the handle of Device\nError Code 5"},
    {"ControlFails", [] { fake::host().mediaChangeError = 50; },
     L"DeviceIoControl Error: Error Code 50\n I can't stop(or do) issuing GESN from Window"},
};

INSTANTIATE_TEST_SUITE_P(Failures, MediaChangeFailure, testing::ValuesIn(kMediaChangeFailureRows),
                         RowName<MediaChangeFailureCase>);

// The control's handle follows the same rule as the channel's: one drive at a time, the old one
// closed before the next is opened. No command is sent here, so the events are those of the
// control alone.
TEST_F(DriveAccess, MediaChangeControlOfAnotherDriveClosesTheFirstHandle)
{
    EXPECT_EQ(ControlGesnPolling(0, 1), 1);
    EXPECT_EQ(ControlGesnPolling(1, 1), 1);
    std::vector<std::pair<Event::Kind, char>> seen;
    for (const Event &e : host().events)
        seen.push_back({e.kind, e.letter});
    std::vector<std::pair<Event::Kind, char>> expected = {
        {Event::Open, 'D'}, {Event::MediaChange, 'D'}, {Event::Close, 'D'}, {Event::Open, 'E'}, {Event::MediaChange, 'E'}};
    EXPECT_EQ(seen, expected);
}

}  // namespace

namespace {

// Indices outside the table name no drive: nothing is opened and nothing is read past the table.
struct OutsideIndexCase {
    const char *name;
    // Wider than the int8_t that ControlGesnPolling takes; the rows stay within -128 to 127, so
    // the cast in the test keeps their value.
    int32_t index;
};

void PrintTo(const OutsideIndexCase &c, std::ostream *os) { *os << c.name << " (" << c.index << ")"; }

class OutsideIndex : public DriveAccess, public testing::WithParamInterface<OutsideIndexCase> {};

TEST_P(OutsideIndex, NamesNoDrive)
{
    const int32_t index = GetParam().index;
    fake::reset();
    // The drives exist, but no new enumeration is run: the query list must stay empty to show that
    // a bad index is refused before the host is asked anything.
    host().setDrive('D', PLAT_DRIVE_CDROM);
    host().setDrive('E', PLAT_DRIVE_CDROM);
    debugLines.clear();
    TargetDriveIndex = index;
    EXPECT_EQ(TestUnitReady(), 0);
    EXPECT_EQ(ControlGesnPolling((int8_t)index, 1), 0);
    EXPECT_TRUE(host().openPaths.empty());
    EXPECT_TRUE(host().rootQueries.empty());
    ASSERT_FALSE(debugLines.empty());
    // The first line belongs to TestUnitReady, which runs before the control call.
    EXPECT_EQ(debugLines[0], L"\n ExecATAPICommand: This Drive is not Optical Device Drive\n");
}

// Eight is the first index past the last slot, 7. Minus one has the low byte 0xFF, so it lies
// outside whether it is read as signed or unsigned, and 0x7F is the largest value an int8_t can
// hold.
const OutsideIndexCase kOutsideIndexRows[] = {
    {"MinusOne", -1},
    {"Eight", 8},
    {"Hex7F", 0x7F},
};

INSTANTIATE_TEST_SUITE_P(Indices, OutsideIndex, testing::ValuesIn(kOutsideIndexRows), RowName<OutsideIndexCase>);

}  // namespace
