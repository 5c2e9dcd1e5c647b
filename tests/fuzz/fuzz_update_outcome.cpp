// libFuzzer target for the outcome of a whole update: the updater runs on the simulated machine
// kx28t-sim builds (C: a disk, D: an optical drive of another make, E: the target drive at QM03)
// with the virtual clock, and the input decides its command line, the drive claim, an interruption,
// and, request by request, whether the drive model answers or a fault does. After each run the
// outcome is held to what the updater promises; a broken promise aborts with the reason on
// standard error.
//
// Input: a header of four bytes, then records of two bytes [what][value], each for the next requests:
//   byte 0 % 4:        the verifier's verdict: 0 and 3 accept (exit status 0), 1 rejects (status 8),
//                      2 the verifier cannot be run
//   (byte 0 >> 2) % 4: the claim of E: 0 and 1 taken, 2 another updater holds the drive, 3 the claim
//                      fails with error kClaimErrors[(byte 0 >> 4) % 4] (5: access denied)
//   byte 1:            the switches: bit 0 /quiet, bit 1 /check, bit 2 /log FILE, bit 3 /drive X:
//                      with X kDriveLetters[(byte 1 >> 4) % 4]; byte 1 >= 0xF0: those of bits 0 to 2
//                      and an argument that cannot be taken, kRefusedArguments[byte 1 & 7]
//   byte 2 % 16:       the interruption: 0..2 SIGINT, SIGTERM, SIGHUP once request N was answered,
//                      3..5 SIGINT, SIGTERM, SIGHUP during the first key wait, 6..15 none;
//                      N = byte 3 x 16 + (byte 2 >> 4) + 1
//   what & 15:  0 the drive answers                 1 a status without sense (value picks it)
//               2 CHECK CONDITION (value picks the sense, NO SENSE among them)
//               3 NOT READY, LONG WRITE IN PROGRESS with a count of value/255 of the package
//               4 a device-control failure (value picks the error)
//               5 a slow answer: after (value+1) x 250 ms; beyond the request's time-out, the
//                 request fails with a time-out after that time
//               6 a bus reset before the request, which the drive answers
//               7 the drive answers the request and is gone
//               8 the records after this one repeat for ever once all have been used
//               9 another program's TEST UNIT READY reaches the drive first, then the drive answers
//               10..15 the drive answers
//   what >> 4:  how many requests the record covers (kRepeats)
// Requests beyond the records (and beyond a record that repeats nothing) are answered by the drive.
//
// A run that an interruption may end, or that writes a log, runs in a child process: an
// interruption that ends the run ends its process, and the log stays open in the process that
// opened it. The children are forked by a process forked before the first run (so that each child
// takes interruptions on a watcher of its own); what the child observes is kept in memory shared
// with this process, which judges the run. The same input also runs here first without the
// interruption and the log, and then so in a child of its own, which starts from the same state as
// the child that runs it whole: that child's run must be this one, up to the interruption and after
// it. (A run here keeps what earlier runs left in the updater's static state.)
//
// The verifier's verdict comes through the child hook, and the files written for it stay empty
// (the write hook): the real verifier is fuzzed and tested on its own, and writing the package and
// starting the verifier on every run would cost most of the time.
//
// Environment: KX28T_OUTCOME_TRACE=1 writes the machine's trace and the console bytes of every run
// to standard error (for replaying one input); KX28T_OUTCOME_SEEDS=<folder> writes the seed inputs
// (below) to that folder before fuzzing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drive/drive_test_support.h"
#include "platform/hooks.h"
#include "platform/process.h"
#include "sim/machine.h"
#include "updater/messages.h"
#include "updater/run_end.h"
#include "updater/updater.h"

using namespace kx28t::sim;

namespace {

constexpr uint32_t kRepeats[16] = {1, 2, 3, 4, 5, 6, 8, 10, 16, 32, 50, 64, 100, 128, 256, 1000};

enum What : uint8_t {
  kDrive = 0,
  kStatus = 1,
  kSense = 2,
  kLongWrite = 3,
  kDeviceError = 4,
  kSlow = 5,
  kReset = 6,
  kVanish = 7,
  kLoop = 8,
  kOtherPoller = 9,
};

constexpr uint8_t kStatuses[8] = {0x08, 0x18, 0x28, 0x40, 0x22, 0x30, 0x04, 0x10};

const Sense kSenses[17] = {
    {0x02, 0x04, 0x01, 0, false},  // becoming ready
    {0x06, 0x29, 0x00, 0, false},  // power on or reset occurred
    {0x02, 0x3A, 0x01, 0, false},  // medium not present, tray closed
    {0x02, 0x3A, 0x00, 0, false},  // medium not present
    {0x02, 0x04, 0x08, 0, false},  // long write in progress, no count
    {0x04, 0x44, 0x00, 0, false},  // internal target failure
    {0x05, 0x24, 0x00, 0, false},  // invalid field in CDB
    {0x05, 0x20, 0x00, 0, false},  // invalid command operation code
    {0x06, 0x28, 0x00, 0, false},  // medium may have changed
    {0x02, 0x04, 0x00, 0, false},  // not ready, cause not reportable
    {0x02, 0x04, 0x02, 0, false},  // not ready, initializing command required
    {0x02, 0x04, 0x07, 0, false},  // operation in progress
    {0x03, 0x11, 0x00, 0, false},  // unrecovered read error
    {0x0B, 0x00, 0x00, 0, false},  // aborted command
    {0x01, 0x17, 0x00, 0, false},  // recovered data
    {0x06, 0x2A, 0x01, 0, false},  // mode parameters changed
    {0x00, 0x00, 0x00, 0, false},  // NO SENSE: CHECK CONDITION that says nothing of the drive
};

constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kDeviceErrors[8] = {kErrorIoDevice, kErrorSemTimeout, kErrorDeviceNotConnected, 31, 55, 170, 21,
                                       kErrorIoDevice};

// The claim's errors: access denied first.
constexpr uint32_t kClaimErrors[4] = {kErrorAccessDenied, kErrorIoDevice, kErrorFileNotFound, 31};
// /drive X: the target, the optical drive of another make, the disk, a letter without a drive.
constexpr char kDriveLetters[4] = {'E', 'D', 'C', 'Z'};
// Arguments the updater cannot take; the empty name stands for one that is not valid text.
const std::vector<std::vector<const char *>> kRefusedArguments = {
    {"/force"}, {"update"}, {"/drive"}, {"/drive", "EE"}, {"/log"}, {"--quiet=1"}, {nullptr}, {"/drive", "1:"},
};
const char *const kSignals[3] = {"INT", "TERM", "HUP"};

// The updater's pause before each completion poll (after the monitor has ended).
constexpr uint64_t kCompletionPauseMs = 200;

// After the bound the updater makes at most the request its last pause led to and the read-back
// that follows a completion poll; a run that makes more has not stopped.
constexpr uint32_t kRequestsAfterBound = 4;

// Requests in a row that a drive which has finished its flash write answers for itself, after which
// the updater has read the new revision back: the monitor ends on a few polls that no longer report
// a long write.
constexpr uint32_t kHonestAnswers = 50;

constexpr std::array<char, 4> kQm04 = {'Q', 'M', '0', '4'};

// A child that broke a promise ends with this status, its reasons in the shared record.
constexpr int kChildBroken = 99;
// A child that has not ended after this many seconds of real time is stuck.
constexpr unsigned kChildSeconds = 60;

struct Record {
  uint8_t what;
  uint8_t value;
  uint32_t count;
};

// What the input asks of the run besides the drive's answers.
struct Script {
  uint8_t verdict = 0;
  int claim = 0;  // 0 taken, 1 held by another updater, 2 fails with claimError
  uint32_t claimError = 0;
  bool quiet = false, check = false, log = false, refused = false;
  char drive = 0;  // /drive letter; 0: none
  std::vector<const char *> refusedArgument;
  int signal = -1;  // index in kSignals; -1: none
  bool atKeyWait = false;
  uint32_t strikeAfter = 0;  // the request after which the signal strikes
};

// Where the monitor of the end of a flash write is, as the requests show it.
enum class Follow : uint8_t { None, Monitor, Completion };

// What the run did, as the machine saw it. Plain data: it lives in memory shared with the children.
struct Observed {
  bool verdictPositive = false;
  bool downloadBegun = false;
  bool piecesAccepted[IMAGE_LENGTH / PIECE_SIZE] = {};
  bool pieceFailed = false;
  bool commitSent = false;
  bool commitAccepted = false;
  uint64_t commitMs = 0;
  bool readBackSeen = false;
  bool readBackNamesPackage = false;
  bool readBackAnswered = false;       // after the commit, a read the drive answered of itself
  bool packageReadBack = false;        // any read of the identity block named QM04
  bool longWriteSeen = false;          // a long write was reported after the commit
  bool lastAnswerNotYetReady = false;  // the last answer was 02/04/xx or a unit attention
  bool vanished = false;               // the target drive was made to vanish
  uint32_t honestAtEnd = 0;            // requests at the end that the drive itself answered
  uint32_t requests = 0;
  uint32_t requestsToE = 0;
  uint32_t writeBuffers = 0;
  uint32_t requestsAfterBound = 0;
  uint64_t lastAnswerMs = 0;  // of the last request to E
  uint64_t endMs = 0;         // the machine's time at the last event seen
  // The monitor, as a model of what ends it.
  Follow follow = Follow::None;
  bool followLongWrite = false;  // this follow has seen a long write
  bool lastEndsMonitor = false;  // the last poll was answered GOOD or 06/29/00
  uint32_t writeOverInARow = 0;  // polls in a row reporting another sense of the drive itself
  std::array<char, 64> lastPollAnswers = {};
  uint32_t keyWaits = 0;
  bool misuse = false;
  // The interruption.
  bool struck = false;
  int strikePhase = -1;
  uint32_t strikeRequest = 0;
  uint32_t requestsAfterStrike = 0;
  // Set by a child whose UpdaterMain returned (one that an interruption ended never returns).
  bool returned = false;
  int preventAskedAtEnd = -1;
  bool endsWithPackage = false;
  bool finished = false;
};

struct SharedRecord {
  Observed seen;
  size_t brokenLength;
  char broken[16384];
};

std::string g_package;
const std::string kVerifierBytes = "stand-in verifier";
std::string g_tmpdir;
std::string g_logPath;
bool g_trace;
int g_out = -1;        // standard output of the runs
int g_childTrace = -1;  // the machine's trace of a child's run
bool g_inChild = false;
int g_toForker = -1, g_fromForker = -1;

std::vector<uint8_t> g_spareDownload, g_spareReceived;

// The script of the run under way.
std::vector<Record> g_records;
size_t g_loopStart = SIZE_MAX;  // first repeated record; SIZE_MAX: none
size_t g_at;
uint32_t g_usedOfRecord;
Script g_script;
Machine *g_machine;
SharedRecord *g_shared;
Observed *g_seen;

void RemoveRunFiles()
{
  std::error_code ignored;
  std::filesystem::remove_all(g_tmpdir, ignored);
  std::filesystem::remove_all(std::filesystem::path(g_logPath).parent_path(), ignored);
}

[[noreturn]] void Broken(const std::string &why)
{
  if (g_inChild) {
    // The parent judges: the reasons go to it.
    size_t room = sizeof g_shared->broken - g_shared->brokenLength;
    size_t n = std::min(room, why.size());
    std::memcpy(g_shared->broken + g_shared->brokenLength, why.data(), n);
    g_shared->brokenLength += n;
    _exit(kChildBroken);
  }
  fprintf(stderr, "outcome promise broken: %s\n", why.c_str());
  fflush(stderr);
  // abort() runs no exit handlers: the folders of the runs go here, with whatever the run under
  // way left in them.
  RemoveRunFiles();
  abort();
}

void Check(bool holds, const std::string &why)
{
  if (holds) {
    return;
  }
  std::string line = "\n  " + why;
  size_t room = sizeof g_shared->broken - g_shared->brokenLength;
  size_t n = std::min(room, line.size());
  std::memcpy(g_shared->broken + g_shared->brokenLength, line.data(), n);
  g_shared->brokenLength += n;
}

// The record that covers the next request; NULL when the drive answers.
const Record *NextRecord()
{
  while (true) {
    if (g_at >= g_records.size()) {
      if (g_loopStart >= g_records.size()) {
        return nullptr;
      }
      g_at = g_loopStart;
      g_usedOfRecord = 0;
    }
    const Record &r = g_records[g_at];
    if (r.what == kLoop || g_usedOfRecord >= r.count) {
      g_at++;
      g_usedOfRecord = 0;
      continue;
    }
    g_usedOfRecord++;
    return &r;
  }
}

int ChildHook(const wchar_t *, const wchar_t *, uint32_t *exitStatus)
{
  switch (g_script.verdict) {
  case 1:
    *exitStatus = 8;
    return 1;
  case 2:
    return 0;
  default:
    g_seen->verdictPositive = true;
    *exitStatus = 0;
    return 1;
  }
}

// The package and the verifier are written to files that stay empty: their bytes are not read.
size_t TakeWrite(const void *, size_t count) { return count; }

uint32_t Be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

const char *PhaseName(int phase)
{
  static const char *const names[] = {"preparing", "downloading", "flash write", "outcome known"};
  return phase >= 0 && phase < 4 ? names[phase] : "unknown";
}

std::string RequestName(uint32_t number, const ScsiPassThroughDirect &h)
{
  char text[64];
  snprintf(text, sizeof text, "request %u (%02x %02x)", number, h.Cdb[0], h.Cdb[1] & 0x1F);
  return text;
}

// The phase the updater has named for this request.
void CheckPhase(char letter, uint32_t number, const ScsiPassThroughDirect &h)
{
  const Observed &s = *g_seen;
  const uint8_t op = h.Cdb[0], mode = h.Cdb[1] & 0x1F;
  const int phase = RunPhase();
  // After the package's revision was read back, the identity is shown with the outcome known.
  const bool identityAfterUpdate = op == 0x12 && letter == 'E' && s.packageReadBack && !g_script.check;
  int expected;
  if (op == 0x3B && (mode == 0x06 || mode == 0x01)) {
    expected = RUN_PHASE_DOWNLOADING;
  } else if ((op == 0x3B && mode == 0x07) || s.commitSent) {
    expected = identityAfterUpdate && s.commitAccepted && s.readBackNamesPackage ? RUN_PHASE_OUTCOME_KNOWN
                                                                                 : RUN_PHASE_FLASH_WRITE;
  } else if (!s.downloadBegun) {
    expected = identityAfterUpdate ? RUN_PHASE_OUTCOME_KNOWN : RUN_PHASE_PREPARING;
  } else {
    // Between the download's start and the commit, nothing but pieces is sent.
    Check(false, RequestName(number, h) + " between the download's start and the commit");
    return;
  }
  Check(phase == expected, RequestName(number, h) + " to " + letter + ": in phase " + PhaseName(phase) +
                               ", not " + PhaseName(expected));
}

// The monitor of the end of the flash write ends only on GOOD, a reset (06/29/00), or
// MONITOR_WRITE_OVER_POLLS polls in a row reporting another sense of the drive itself (MEDIUM NOT
// PRESENT, or any after a long write). Its end shows as the pause before the first completion poll.
void FollowRequest(uint32_t number, const ScsiPassThroughDirect &h, uint64_t now)
{
  Observed &s = *g_seen;
  const uint8_t op = h.Cdb[0];
  const uint64_t gap = now - s.lastAnswerMs;
  if (s.follow == Follow::Monitor && (op != 0x00 || gap == kCompletionPauseMs)) {
    Check(s.lastEndsMonitor || s.writeOverInARow >= MONITOR_WRITE_OVER_POLLS,
          "the monitor ended before " + RequestName(number, h) + " after the polls " +
              std::string(s.lastPollAnswers.data()) + " (" + std::to_string(s.writeOverInARow) +
              " in a row reporting another sense)");
    s.follow = Follow::Completion;
  } else if (s.follow == Follow::Completion && op == 0x00 && gap == MONITOR_LONG_WRITE_PAUSE_MS) {
    // A long write on a completion poll: followed on by the monitor, which has now seen a long
    // write (also when it follows a write found under way, whose first one was on the read).
    s.follow = Follow::Monitor;
    s.followLongWrite = true;
    s.writeOverInARow = 0;
    s.lastEndsMonitor = false;
  }
}

void FollowAnswer(const ScsiPassThroughRequest &request, bool carried)
{
  Observed &s = *g_seen;
  if (s.follow != Follow::Monitor || request.spt.Cdb[0] != 0x00) {
    return;
  }
  const bool check = carried && request.spt.ScsiStatus == SCSI_STATUS_CHECK_CONDITION;
  const uint8_t key = request.SenseBuf[2], asc = request.SenseBuf[12], ascq = request.SenseBuf[13];
  const bool longWrite = check && key == 0x02 && asc == 0x04 && ascq == 0x08;
  s.lastEndsMonitor = (carried && request.spt.ScsiStatus == SCSI_STATUS_GOOD) ||
                      (check && key == 0x06 && asc == 0x29 && ascq == 0x00);
  const bool noMedium = check && key == 0x02 && asc == 0x3A;
  const bool otherSense = check && (key & 0x0F) != 0 && !longWrite;
  char answer;
  if (longWrite) {
    s.followLongWrite = true;
    s.writeOverInARow = 0;
    answer = 'L';
  } else if (noMedium || (s.followLongWrite && otherSense)) {
    s.writeOverInARow++;
    answer = 'S';
  } else {
    s.writeOverInARow = 0;
    answer = !carried ? 'U' : check ? 'C' : request.spt.ScsiStatus == SCSI_STATUS_GOOD ? 'G' : 'B';
  }
  // The last polls, for the report: L long write, S another sense, C other CHECK CONDITION,
  // B a status without sense, U not carried, G good.
  std::array<char, 64> &a = s.lastPollAnswers;
  size_t used = strnlen(a.data(), a.size());
  if (used + 1 >= a.size()) {
    std::memmove(a.data(), a.data() + 1, used - 1);
    used--;
  }
  a[used] = answer;
  a[used + 1] = '\0';
}

std::optional<Fault> Choose(char letter, uint32_t number, const ScsiPassThroughDirect &h)
{
  Observed &s = *g_seen;
  const uint8_t op = h.Cdb[0];
  const uint64_t now = g_machine->NowMs();
  s.requests = number;
  s.endMs = now;
  if (s.struck) {
    s.requestsAfterStrike++;
  }
  // A run that goes on past the bound (or makes requests without end before any commit) never
  // ends by itself: stop it here.
  if (s.commitAccepted && now >= s.commitMs + MONITOR_LIMIT_MS && ++s.requestsAfterBound > kRequestsAfterBound) {
    Broken("the run goes on after the bound: request " + std::to_string(number) + " at " +
           std::to_string(now - s.commitMs) + " ms after the commit");
  }
  if (!s.commitAccepted && number > 20000) {
    Broken("more than 20000 requests without an accepted commit");
  }
  // Checked on every request: a message is made only for a broken promise.
  if (op == 0x3B && !s.verdictPositive) {
    Check(false, "WRITE BUFFER before a positive verdict");
  }
  if (op == 0x3B && (h.Cdb[1] & 0x1F) == 0x06 && s.pieceFailed) {
    Check(false, "a piece sent after a failed one");
  }
  if (op == 0x3B && (h.Cdb[1] & 0x1F) == 0x07 &&
      std::find(std::begin(s.piecesAccepted), std::end(s.piecesAccepted), false) != std::end(s.piecesAccepted)) {
    Check(false, "a commit without every piece accepted");
  }
  if (letter == 'E' && g_machine->PreventAsked('E') == 0) {
    Check(false, RequestName(number, h) + " after the polling of E was resumed");
  }
  if (g_script.drive != 0 && letter != g_script.drive) {
    Check(false, RequestName(number, h) + std::string(" to ") + letter + ", not to the /drive letter");
  }
  s.writeBuffers += op == 0x3B;
  CheckPhase(letter, number, h);
  if (letter == 'E') {
    s.requestsToE++;
    FollowRequest(number, h, now);
    if (op == 0x3B && (h.Cdb[1] & 0x1F) == 0x07) {
      s.commitSent = true;
    }
  }

  const Record *r = NextRecord();
  const bool honest = r == nullptr || r->what == kDrive || r->what > kOtherPoller ||
                      (r->what == kSlow && ((uint32_t)r->value + 1) * 250 <= (uint32_t)h.TimeOutValue * 1000);
  if (letter == 'E') {
    s.honestAtEnd = honest ? s.honestAtEnd + 1 : 0;
    s.vanished = s.vanished || (r != nullptr && r->what == kVanish);
  }
  if (r == nullptr) {
    return std::nullopt;
  }
  Fault f;
  f.letter = letter;
  switch (r->what) {
  case kStatus:
    f.kind = Fault::Kind::Status;
    f.status = kStatuses[r->value % 8];
    return f;
  case kSense:
    f.kind = Fault::Kind::CheckCondition;
    f.sense = kSenses[r->value % std::size(kSenses)];
    f.noSense = f.sense.key == 0 && f.sense.asc == 0 && f.sense.ascq == 0;  // CHECK CONDITION all the same
    return f;
  case kLongWrite:
    f.kind = Fault::Kind::CheckCondition;
    f.sense = Sense{0x02, 0x04, 0x08, (uint32_t)((uint64_t)PACKAGE_SIZE * r->value / 255), true};
    return f;
  case kDeviceError:
    f.kind = Fault::Kind::IoctlError;
    f.error = kDeviceErrors[r->value % 8];
    return f;
  case kSlow: {
    uint32_t delayMs = ((uint32_t)r->value + 1) * 250;
    uint32_t timeoutMs = (uint32_t)h.TimeOutValue * 1000;
    if (delayMs > timeoutMs) {
      g_machine->Sleep(timeoutMs);
      f.kind = Fault::Kind::IoctlError;
      f.error = kErrorSemTimeout;
      return f;
    }
    g_machine->Sleep(delayMs);
    return std::nullopt;
  }
  case kReset:
    f.kind = Fault::Kind::BusReset;
    return f;
  case kVanish:
    f.kind = Fault::Kind::Vanish;
    return f;
  case kOtherPoller:
    g_machine->OtherProgramPolls(letter);
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

void Observe(char letter, uint32_t, const ScsiPassThroughRequest &request, bool carried)
{
  Observed &s = *g_seen;
  s.misuse = !g_machine->Misuse().empty();
  s.endMs = g_machine->NowMs();
  const ScsiPassThroughDirect &h = request.spt;
  if (letter != 'E') {
    return;
  }
  s.lastAnswerMs = s.endMs;
  const bool good = carried && h.ScsiStatus == SCSI_STATUS_GOOD;
  const uint8_t op = h.Cdb[0];
  const uint8_t mode = h.Cdb[1] & 0x1F;
  const bool check = carried && h.ScsiStatus == SCSI_STATUS_CHECK_CONDITION;
  const uint8_t key = request.SenseBuf[2] & 0x0F, asc = request.SenseBuf[12];
  const bool longWrite = check && key == 0x02 && asc == 0x04 && request.SenseBuf[13] == 0x08;
  s.lastAnswerNotYetReady = check && ((key == 0x02 && asc == 0x04) || key == 0x06);
  if (s.commitAccepted && longWrite) {
    s.longWriteSeen = true;
  }
  FollowAnswer(request, carried);
  if (op == 0x3B && mode == 0x01) {
    s.downloadBegun = true;
    if (good) {
      std::memset(s.piecesAccepted, 0, sizeof s.piecesAccepted);
    }
  } else if (op == 0x3B && mode == 0x06) {
    uint32_t offset = Be24(&h.Cdb[3]);
    if (!good) {
      s.pieceFailed = true;
    } else if (offset % PIECE_SIZE == 0 && offset / PIECE_SIZE < IMAGE_LENGTH / PIECE_SIZE &&
               Be24(&h.Cdb[6]) == PIECE_SIZE) {
      s.piecesAccepted[offset / PIECE_SIZE] = true;
    }
  } else if (op == 0x3B && mode == 0x07 && good && !s.commitAccepted) {
    s.commitAccepted = true;
    s.commitMs = s.endMs;
    s.follow = Follow::Monitor;
    s.followLongWrite = false;
    s.writeOverInARow = 0;
    s.lastEndsMonitor = false;
    s.lastPollAnswers[0] = '\0';
  } else if (op == 0x3C && mode == 0x06 && Be24(&h.Cdb[3]) == IDENTITY_BLOCK_ADDRESS) {
    const uint8_t *block = (const uint8_t *)h.DataBuffer;
    const bool namesPackage = good && h.DataTransferLength >= IDENTITY_BLOCK_REVISION + 4 &&
                              std::memcmp(block + IDENTITY_BLOCK_REVISION, "QM04", 4) == 0;
    s.packageReadBack = s.packageReadBack || namesPackage;
    if (s.commitAccepted && good) {
      s.readBackSeen = true;
      s.readBackNamesPackage = namesPackage;
    }
    // A read the drive answered of itself: not NOT READY (02/04/xx), a unit attention, a status
    // without sense or NO SENSE; then the progress display ends.
    const bool answered = good || (check && key != 0 && key != 0x06 && !(key == 0x02 && asc == 0x04));
    if (s.commitAccepted && answered) {
      s.readBackAnswered = true;
    }
    if (!s.commitAccepted && longWrite && s.follow == Follow::None && !s.downloadBegun) {
      // A write found under way is followed as one after a commit.
      s.follow = Follow::Monitor;
    }
    if (answered) {
      s.follow = Follow::None;
    }
  }
}

// Every key wait comes with the outcome known, and never under /quiet.
int KeyHook()
{
  g_seen->keyWaits++;
  const int phase = RunPhase();
  Check(phase == RUN_PHASE_OUTCOME_KNOWN, std::string("a key wait in phase ") + PhaseName(phase));
  Check(!g_script.quiet, "a key wait under /quiet");
  g_machine->AtKeyWait();
  return 'x';
}

// The updater's own pauses: none begins at or after the commit plus the bound.
void PauseHook(uint32_t milliseconds)
{
  const Observed &s = *g_seen;
  const uint64_t now = g_machine->NowMs();
  Check(!s.commitAccepted || now < s.commitMs + MONITOR_LIMIT_MS,
        "a pause of " + std::to_string(milliseconds) + " ms begins " + std::to_string(now - s.commitMs) +
            " ms after the commit");
  g_machine->Sleep(milliseconds);
}

// The interruption strikes: the phase it lands in is kept.
bool RaiseInterrupt(const std::string &name)
{
  Observed &s = *g_seen;
  s.struck = true;
  s.strikePhase = RunPhase();
  s.strikeRequest = s.requests;
  return PlatRaiseInterruptForTest(name.c_str()) != 0;
}

// The machine of every run: a disk at C:, another optical drive at D:, and the target
// drive at E: with QM03 installed, on the virtual clock.
void SetUpMachine(Machine &m)
{
  m.UseVirtualClock(true);
  m.SetDrive('C', DriveKind::Disk);
  m.SetDrive('D', DriveKind::Cdrom);
  m.SetOptical('E', TargetDrive("QM03"));
}

size_t Occurrences(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    n++;
  }
  return n;
}

std::string FileBytes(int fd)
{
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
    bytes.append(buffer, (size_t)n);
    at += n;
  }
  return bytes;
}

std::vector<std::string> TempLeftovers()
{
  std::vector<std::string> left;
  if (DIR *d = opendir(g_tmpdir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        left.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  return left;
}

Script ReadScript(const uint8_t *data, size_t size)
{
  uint8_t h[4] = {};
  if (size > 0) {
    std::memcpy(h, data, std::min<size_t>(size, 4));
  }
  Script s;
  s.verdict = h[0] % 4;
  const int claim = (h[0] >> 2) % 4;
  s.claim = claim < 2 ? 0 : claim - 1;
  s.claimError = kClaimErrors[(h[0] >> 4) % 4];
  s.quiet = h[1] & 1;
  s.check = h[1] & 2;
  s.log = h[1] & 4;
  s.refused = h[1] >= 0xF0;
  if (s.refused) {
    s.refusedArgument = kRefusedArguments[h[1] & 7];
  } else if (h[1] & 8) {
    s.drive = kDriveLetters[(h[1] >> 4) % 4];
  }
  const int interruption = h[2] % 16;
  if (interruption < 6) {
    s.signal = interruption % 3;
    s.atKeyWait = interruption >= 3;
    s.strikeAfter = (uint32_t)h[3] * 16 + (h[2] >> 4) + 1;
  }
  return s;
}

void ReadRecords(const uint8_t *data, size_t size)
{
  g_records.clear();
  g_loopStart = SIZE_MAX;
  g_at = 0;
  g_usedOfRecord = 0;
  for (size_t i = 4; i + 1 < size; i += 2) {
    uint8_t what = data[i] & 15;
    g_records.push_back(Record{what, data[i + 1], kRepeats[data[i] >> 4]});
    if (what == kLoop) {
      g_loopStart = g_records.size();
    }
  }
}

// The updater's command line for the script.
void TakeArguments(const Script &script)
{
  static std::vector<std::wstring> words;
  words.clear();
  std::vector<bool> text;
  auto add = [&](const char *word) {
    text.push_back(word != nullptr);
    words.push_back(word != nullptr ? std::wstring(word, word + strlen(word)) : std::wstring());
  };
  if (script.quiet) {
    add("/quiet");
  }
  if (script.check) {
    add("/check");
  }
  if (script.log) {
    add("/log");
    add(g_logPath.c_str());
  }
  if (script.drive != 0) {
    add("/drive");
    const char letter[3] = {script.drive, ':', '\0'};
    add(letter);
  }
  for (const char *word : script.refusedArgument) {
    add(word);
  }
  std::vector<const wchar_t *> argv;
  for (size_t i = 0; i < words.size(); i++) {
    argv.push_back(text[i] ? words[i].c_str() : nullptr);
  }
  Switches = UpdaterOptions{};
  ParseArguments((int)argv.size(), argv.data());
}

// An ostream over a file descriptor, written as the machine traces (a child's trace outlives it).
class FdBuffer : public std::streambuf {
public:
  explicit FdBuffer(int fd) : fd_(fd) {}

protected:
  std::streamsize xsputn(const char *data, std::streamsize n) override
  {
    return write(fd_, data, (size_t)n) == n ? n : 0;
  }
  int overflow(int c) override
  {
    char one = (char)c;
    return c == EOF || write(fd_, &one, 1) == 1 ? 0 : EOF;
  }

private:
  int fd_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string log;
  bool logExists = false;
  uint64_t endMs = 0;
  bool child = false;
  std::string trace;  // a child's
};

// Runs the script in this process (the records as they are); in a child, the interruption and
// the log as well. Returns the exit status.
int RunUpdater(const Script &script, bool child)
{
  Machine m;
  SetUpMachine(m);
  // The drive's download buffers are the last run's, emptied: making them anew costs more than
  // the rest of the run.
  m.Optical('E')->download = std::move(g_spareDownload);
  m.Optical('E')->received = std::move(g_spareReceived);
  m.Optical('E')->download.clear();
  m.Optical('E')->received.clear();
  m.SetFaultChooser(Choose);
  m.SetAnswerObserver(Observe);
  if (script.claim == 1) {
    Fault held;
    held.kind = Fault::Kind::Held;
    held.letter = 'E';
    m.AddFault(held);
  } else if (script.claim == 2) {
    Fault failed;
    failed.kind = Fault::Kind::ClaimError;
    failed.letter = 'E';
    failed.error = script.claimError;
    m.AddFault(failed);
  }
  std::ostringstream trace;
  FdBuffer childTraceBuffer(g_childTrace);
  std::ostream childTrace(&childTraceBuffer);
  if (child) {
    if (script.signal >= 0) {
      Fault signal;
      signal.kind = Fault::Kind::Signal;
      signal.signal = kSignals[script.signal];
      signal.at = script.atKeyWait ? Fault::At::KeyWait : Fault::At::Request;
      signal.request = script.atKeyWait ? 0 : script.strikeAfter;
      m.AddFault(signal);
    }
    m.SetSignalRaiser(RaiseInterrupt);
    m.SetTrace(&childTrace);
  } else if (g_trace) {
    m.SetTrace(&trace);
  }
  g_machine = &m;

  fflush(stdout);
  DriveResetForTest();
  Install(&m);
  PlatSetSleepHook(PauseHook);
  int status = UpdaterMain();
  fflush(stdout);
  Install(nullptr);
  m.ReleaseHandles();
  Observed &s = *g_seen;
  s.returned = true;
  s.preventAskedAtEnd = m.PreventAsked('E');
  s.misuse = !m.Misuse().empty();
  s.endMs = m.NowMs();
  const OpticalState *e = m.Optical('E');
  s.endsWithPackage = e != nullptr && !e->flashing && e->InstalledRevision() == kQm04;
  s.finished = !s.vanished && s.endsWithPackage;
  if (!m.Misuse().empty()) {
    Check(false, "protocol misuse: " + m.Misuse().front());
  }
  g_machine = nullptr;
  g_spareDownload = std::move(m.Optical('E')->download);
  g_spareReceived = std::move(m.Optical('E')->received);
  if (g_trace && !child) {
    fprintf(stderr, "---- trace\n%s", trace.str().c_str());
  }
  return status;
}

void ResetRun(const Script &script)
{
  g_script = script;
  std::memset((void *)g_shared, 0, sizeof *g_shared);
  new (g_seen) Observed{};
  g_at = 0;
  g_usedOfRecord = 0;
  fflush(stdout);
  if (ftruncate(g_out, 0) != 0 || ftruncate(g_childTrace, 0) != 0) {
    Broken("cannot empty the console or the trace file");
  }
  unlink(g_logPath.c_str());
}

RunResult Collect(int status, bool child)
{
  RunResult result;
  result.status = status;
  result.child = child;
  result.out = FileBytes(g_out);
  std::ifstream log(g_logPath, std::ios::binary);
  result.logExists = (bool)log;
  result.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  result.endMs = g_seen->endMs;
  if (child) {
    result.trace = FileBytes(g_childTrace);
  }
  if (g_trace) {
    fprintf(stderr, "%s---- console\n%s---- status %d%s\n", result.trace.c_str(), result.out.c_str(), status,
            child ? " (child)" : "");
  }
  return result;
}

RunResult RunHere(const Script &script)
{
  ResetRun(script);
  TakeArguments(script);
  int status = RunUpdater(script, false);
  return Collect(status, false);
}

// Moves count bytes through a pipe, as read or write does, across interruptions by signals (the
// fuzzer's own timer); false when the pipe ended first.
template <typename Io, typename Buffer>
bool Whole(Io io, int fd, Buffer *data, size_t count)
{
  for (size_t done = 0; done < count;) {
    ssize_t n = io(fd, (char *)data + done, count - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

// The length word sent to the forker: this bit asks for the run without the interruption and the log.
constexpr uint32_t kPlainRun = 0x80000000u;

// Runs the script in a child forked by the forker (plain: without the interruption and the log);
// its status, as the updater's exit status.
RunResult RunInChild(const Script &script, const uint8_t *data, size_t size, bool plain)
{
  ResetRun(script);
  uint32_t length = (uint32_t)size | (plain ? kPlainRun : 0);
  if (!Whole(write, g_toForker, &length, sizeof length) || !Whole(write, g_toForker, data, size)) {
    Broken("cannot reach the forker");
  }
  int waitStatus = 0;
  if (!Whole(read, g_fromForker, &waitStatus, sizeof waitStatus)) {
    Broken("no answer from the forker");
  }
  if (WIFSIGNALED(waitStatus)) {
    Broken("the child run ended by signal " + std::to_string(WTERMSIG(waitStatus)) +
           (WTERMSIG(waitStatus) == SIGALRM ? " (it did not end within " + std::to_string(kChildSeconds) + " s)" : ""));
  }
  const int status = WEXITSTATUS(waitStatus);
  if (status == kChildBroken) {
    Broken(std::string(g_shared->broken, g_shared->brokenLength));
  }
  return Collect(status, true);
}

// The child's side: the run, and its status as the process's.
[[noreturn]] void ChildRun(const uint8_t *data, size_t size, bool plain)
{
  g_inChild = true;
  alarm(kChildSeconds);
  Script script = ReadScript(data, size);
  if (plain) {
    script.signal = -1;
    script.log = false;
  }
  ReadRecords(data, size);
  g_script = script;
  TakeArguments(script);
  int status = RunUpdater(script, true);
  _exit(status & 0xFF);
}

// The forker: forked before the first run, it forks a child for each input it is sent and
// answers with the child's wait status. It ends when this process has gone.
[[noreturn]] void Forker(int requests, int answers)
{
  std::vector<uint8_t> input;
  for (;;) {
    uint32_t length;
    if (!Whole(read, requests, &length, sizeof length)) {
      _exit(0);
    }
    const bool plain = (length & kPlainRun) != 0;
    length &= ~kPlainRun;
    input.resize(length);
    if (!Whole(read, requests, input.data(), length)) {
      _exit(0);
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(requests);
      close(answers);
      ChildRun(input.data(), input.size(), plain);
    }
    int waitStatus = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
    }
    if (pid < 0 || waited != pid) {
      waitStatus = SIGKILL;  // as if killed: the parent reports it
    }
    if (!Whole(write, answers, &waitStatus, sizeof waitStatus)) {
      _exit(0);
    }
  }
}

// The last media-change control of E in a child's trace: its prevent value, -1 when none.
int LastPreventInTrace(const std::string &trace)
{
  size_t at = trace.rfind("mcn E: prevent ");
  return at == std::string::npos ? -1 : trace[at + 15] - '0';
}

// The promises every run keeps, whatever its switches.
void Judge(const Script &script, const RunResult &result)
{
  const Observed &s = *g_seen;
  const int status = result.status;
  const std::string &out = result.out;
  const bool interrupted = s.struck && status == EXIT_INTERRUPTED;
  if (script.refused) {
    // Nothing is done: no request, no polling control, no log, no key wait.
    Check(status == EXIT_COMMAND_LINE, "exit status " + std::to_string(status) + " for a command line not taken");
    Check(s.requests == 0, std::to_string(s.requests) + " requests for a command line not taken");
    Check(s.preventAskedAtEnd == -1, "polling controlled for a command line not taken");
    Check(!result.logExists, "a log written for a command line not taken");
    Check(s.keyWaits == 0, "a key wait for a command line not taken");
    Check(out.size() > 1 && out.back() == '\n' && out.find("kx28t-update [/quiet]") != std::string::npos,
          "no usage line for a command line not taken");
    return;
  }
  Check(status != EXIT_COMMAND_LINE, "exit status 4 for a command line that was taken");
  if (script.check) {
    Check(status == EXIT_CHECK_UP_TO_DATE || status == EXIT_CHECK_UPDATE_APPLIES || status == EXIT_CHECK_NO_TARGET ||
              status == EXIT_CHECK_CANNOT_TELL || interrupted,
          "exit status " + std::to_string(status) + " under /check");
    Check(s.writeBuffers == 0, "WRITE BUFFER under /check");
    Check((s.returned ? s.preventAskedAtEnd : LastPreventInTrace(result.trace)) == -1,
          "polling controlled under /check");
  } else {
    Check(status == EXIT_UPDATED_OR_NOTHING_TO_DO || status == EXIT_REFUSED || status == EXIT_UPDATE_FAILED ||
              interrupted || (script.quiet && (status == EXIT_RETRY_DISC_INSERTED || status == EXIT_RETRY_DRIVE_IN_USE)),
          "exit status " + std::to_string(status));
  }
  Check(s.struck || status != EXIT_INTERRUPTED, "exit status 3 without an interruption");
  // A refusal has written nothing to the drive.
  if (status == EXIT_REFUSED || status == EXIT_RETRY_DISC_INSERTED || status == EXIT_RETRY_DRIVE_IN_USE) {
    Check(s.writeBuffers == 0, "exit status " + std::to_string(status) + " after WRITE BUFFER was sent");
  }
  // The polling of E is resumed last: after a stop, the last control is a resume.
  const int lastPrevent = s.returned ? s.preventAskedAtEnd : LastPreventInTrace(result.trace);
  Check(lastPrevent != 1, "polling of E not resumed at the end");
  // A claim refused (with the target found: otherwise there is no update to do) stops the run
  // before the drive's polling is touched or anything is written to it.
  if (script.claim != 0 && (script.drive == 0 || script.drive == 'E') && !script.check) {
    Check(s.writeBuffers == 0, "WRITE BUFFER although the claim of E was refused");
    Check(lastPrevent == -1, "polling controlled although the claim of E was refused");
    const int refusal = script.claim == 1 ? OutcomeStatus(OUTCOME_DRIVE_IN_USE) : EXIT_REFUSED;
    Check(interrupted || status == refusal ||
              (status == EXIT_UPDATED_OR_NOTHING_TO_DO && out.find(MsgNoUpdateNeeded) != std::string::npos),
          "exit status " + std::to_string(status) + " after a refused claim");
    Check(script.claim != 1 || status != refusal || out.find(MsgDriveInUse) != std::string::npos,
          "a drive held by another updater without its message");
  }
  if (script.drive != 0 && script.drive != 'E') {
    Check(s.requestsToE == 0, "requests to E under /drive " + std::string(1, script.drive) + ":");
  }
  // The log names the exit status once, in its last line.
  if (script.log) {
    Check(result.logExists, "no log");
    const std::string ending = "exit status " + std::to_string(status) + "\n";
    Check(Occurrences(result.log, "exit status ") == 1 && result.log.size() >= ending.size() &&
              result.log.compare(result.log.size() - ending.size(), ending.size(), ending) == 0,
          "the log does not end with its one line \"exit status " + std::to_string(status) + "\"");
  }
  Check(!s.misuse, "protocol misuse");
  std::vector<std::string> left = TempLeftovers();
  Check(left.empty(), left.empty() ? "" : "left in the temporary folder: " + left.front());

  const bool updated = s.commitAccepted && s.readBackNamesPackage;
  Check(status != EXIT_UPDATED_OR_NOTHING_TO_DO || !s.downloadBegun || updated,
        "status 0 after a download began, without the package's revision read back after the commit");
  // A run that found the drive still writing a flash begun before it follows that write first: its
  // progress display ends once more, and a write that leaves QM04 is the update completed.
  const bool earlierWrite = out.find(MsgWriteInProgress) != std::string::npos;
  if (s.returned) {
    Check(out.find(MsgUpdateComplete) == std::string::npos ||
              (status == 0 && (updated || (earlierWrite && !s.downloadBegun && s.endsWithPackage))),
          "the completion message without the package's revision read back after a flash write");
  }
  // "FW Updating : 100 %" and its line feed: once for each flash write followed until the drive
  // answered the read-back (as the display ends), never as a progress step nor on a run that gave up.
  const size_t finalLines = Occurrences(out, "FW Updating : 100 %\n");
  const size_t writesEnded = (earlierWrite ? 1u : 0u) + (s.commitAccepted && s.readBackAnswered ? 1u : 0u);
  Check(finalLines <= writesEnded, "\"FW Updating : 100 %\" ended " + std::to_string(finalLines) +
                                       " times, for " + std::to_string(writesEnded) + " flash writes read back");
  if (s.commitAccepted && !interrupted) {
    Check(updated || status == EXIT_UPDATE_FAILED,
          "a commit was accepted and the read-back does not name QM04, but the status is " + std::to_string(status));
    Check(!updated || status == EXIT_UPDATED_OR_NOTHING_TO_DO,
          "the read-back named QM04, but the status is " + std::to_string(status));
    // A failure after an accepted commit must not be told of a drive that was only slow to
    // become ready or had restarted, nor of one that had finished its flash write and went on
    // answering for itself.
    if (status == EXIT_UPDATE_FAILED && s.returned) {
      const bool boundReached = result.endMs >= s.commitMs + MONITOR_LIMIT_MS;
      Check(boundReached || !s.lastAnswerNotYetReady,
            "update failed " + std::to_string(result.endMs - s.commitMs) +
                " ms after the commit, on an answer that the drive is becoming ready or has restarted");
      Check(!(s.finished && s.longWriteSeen && s.honestAtEnd >= kHonestAnswers),
            "update failed although the drive had finished its flash write and answered the last " +
                std::to_string(s.honestAtEnd) + " requests itself");
    }
  }
}

// A child's run against the same script run here without the interruption and the log: the same
// up to the interruption; one that ends the run (before the flash write, or other than SIGINT
// during it) ends it with status 3, its message and nothing more sent; any other is waited out.
void JudgeAgainstPlain(const Script &script, const RunResult &plain, const RunResult &run)
{
  const Observed &s = *g_seen;
  const std::string interruptedEnd = std::string("\n") + MsgInterrupted + "\n";
  const std::string notice = std::string("\n") + MsgWriteGoesOn + "\n";
  const bool ends = s.struck && (s.strikePhase == RUN_PHASE_PREPARING || s.strikePhase == RUN_PHASE_DOWNLOADING ||
                                 (s.strikePhase == RUN_PHASE_FLASH_WRITE && script.signal != 0));
  const std::string where = s.struck ? std::string(" (SIG") + kSignals[script.signal] + " after request " +
                                           std::to_string(s.strikeRequest) + ", in phase " +
                                           PhaseName(s.strikePhase) + ")"
                                     : "";
  if (ends) {
    Check(run.status == EXIT_INTERRUPTED, "exit status " + std::to_string(run.status) + where);
    Check(s.requestsAfterStrike == 0, std::to_string(s.requestsAfterStrike) + " requests sent after the interruption" + where);
    const bool endsWithMessage = run.out.size() >= interruptedEnd.size() &&
                                 run.out.compare(run.out.size() - interruptedEnd.size(), interruptedEnd.size(),
                                                 interruptedEnd) == 0;
    Check(endsWithMessage, "the console does not end with the interruption's message" + where);
    if (endsWithMessage) {
      const std::string before = run.out.substr(0, run.out.size() - interruptedEnd.size());
      Check(plain.out.compare(0, before.size(), before) == 0,
            "the console before the interruption is not the uninterrupted run's" + where);
    }
    return;
  }
  Check(run.status == plain.status, "exit status " + std::to_string(run.status) + ", " +
                                        std::to_string(plain.status) + " without the interruption" + where);
  std::string out = run.out;
  const bool writeGoesOn = s.struck && s.strikePhase == RUN_PHASE_FLASH_WRITE;
  size_t at = out.find(notice);
  if (writeGoesOn) {
    Check(at != std::string::npos, "SIGINT during the flash write not answered by its notice" + where);
    if (at != std::string::npos) {
      out.erase(at, notice.size());
    }
  }
  Check(out.find(MsgWriteGoesOn) == std::string::npos, "the flash write's notice" + std::string(writeGoesOn ? " twice" : "") + where);
  Check(out == plain.out, "the console differs from the uninterrupted run's" + where);
}

void ReportBroken(const Script &script, const RunResult &result)
{
  if (g_shared->brokenLength == 0) {
    return;
  }
  const Observed &s = *g_seen;
  std::string all(g_shared->broken, g_shared->brokenLength);
  Broken(all + "\n  (status " + std::to_string(result.status) + ", " + std::to_string(s.requests) + " requests, " +
         std::to_string(result.endMs) + " ms" + (result.child ? ", in a child" : "") +
         (script.quiet ? ", /quiet" : "") + (script.check ? ", /check" : "") + (script.log ? ", /log" : "") +
         (script.drive != 0 ? std::string(", /drive ") + script.drive + ":" : "") +
         "; KX28T_OUTCOME_TRACE=1 shows the run)");
}

void RunOnce(const uint8_t *data, size_t size)
{
  Script script = ReadScript(data, size);
  ReadRecords(data, size);
  // Runs that an interruption may end, or that open a log, go to a child. A command line that is
  // not taken does neither.
  const bool inChild = !script.refused && (script.signal >= 0 || script.log);
  Script plainScript = script;
  if (inChild) {
    plainScript.signal = -1;
    plainScript.log = false;
  }
  RunResult plain = RunHere(plainScript);
  Judge(plainScript, plain);
  ReportBroken(plainScript, plain);
  if (!inChild) {
    return;
  }
  // The run it is held against starts from the same state: a child's, as the forker was before the
  // first run. (A run here keeps what earlier runs left in the updater's static state, such as the
  // last progress step printed under /quiet.)
  ReadRecords(data, size);
  RunResult fresh = RunInChild(plainScript, data, size, true);
  Judge(plainScript, fresh);
  ReportBroken(plainScript, fresh);
  ReadRecords(data, size);
  RunResult run = RunInChild(script, data, size, false);
  Judge(script, run);
  JudgeAgainstPlain(script, fresh, run);
  ReportBroken(script, run);
}

// ---- seed inputs ---------------------------------------------------------------------------------

struct SeedWriter {
  // The verifier accepts, the claim is taken, no switches, no interruption.
  std::vector<uint8_t> bytes{0, 0, 15, 0};

  SeedWriter &Claim(int outcome, int error = 0)
  {
    bytes[0] = (uint8_t)((bytes[0] & 3) | (outcome << 2) | (error << 4));
    return *this;
  }
  SeedWriter &Switches(uint8_t value)
  {
    bytes[1] = value;
    return *this;
  }
  // signal: 0 INT, 1 TERM, 2 HUP; after request n, or at the first key wait (n 0).
  SeedWriter &Interrupt(int signal, uint32_t n)
  {
    const uint32_t at = n > 0 ? n - 1 : 0;
    bytes[2] = (uint8_t)((n > 0 ? signal : signal + 3) | (at % 16) << 4);
    bytes[3] = (uint8_t)(at / 16);
    return *this;
  }
  // n requests of what (value v), in records of the repeat table's counts.
  SeedWriter &Add(uint8_t what, uint32_t n, uint8_t v = 0)
  {
    while (n > 0) {
      int k = 15;
      while (kRepeats[k] > n) {
        k--;
      }
      bytes.push_back((uint8_t)(k << 4 | what));
      bytes.push_back(v);
      n -= kRepeats[k];
    }
    return *this;
  }
  SeedWriter &Loop() { return Add(kLoop, 1); }
  void Write(const std::string &folder, const std::string &name) const
  {
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
  }
};

// The sweep's cases (each request of a clean update in turn: a device-control failure 1117, CHECK
// CONDITION 04/44/00, the drive gone after it, a bus reset before it), the hand-found ones of the
// end of the flash (slow readiness, a unit attention taken by another program, a stray long write,
// flapping, a write that never ends, the monitor's count), the claims, the switches, and an
// interruption in each phase.
void WriteSeeds(const std::string &folder)
{
  mkdir(folder.c_str(), 0755);
  // A clean update, with each request's operation and answer: how many requests it makes, and
  // where the commit, the first long write, the unit attention and the read-back come.
  struct Seen {
    uint8_t op, mode, key, asc;
  };
  static std::vector<Seen> seen;
  seen.clear();
  Machine m;
  SetUpMachine(m);
  m.SetAnswerObserver([](char, uint32_t, const ScsiPassThroughRequest &r, bool) {
    seen.push_back(Seen{r.spt.Cdb[0], (uint8_t)(r.spt.Cdb[1] & 0x1F), (uint8_t)(r.SenseBuf[2] & 0x0F), r.SenseBuf[12]});
  });
  g_script = Script{};
  Switches = UpdaterOptions{};
  g_machine = &m;
  DriveResetForTest();
  Install(&m);
  int status = UpdaterMain();
  Install(nullptr);
  g_machine = nullptr;
  m.ReleaseHandles();
  uint32_t commit = 0, firstPoll = 0, attention = 0, readBack = 0, firstPiece = 0, identityRead = 0;
  for (uint32_t i = 0; i < seen.size(); i++) {
    const Seen &s = seen[i];
    if (s.op == 0x3B && s.mode == 0x07) {
      commit = i + 1;
    } else if (s.op == 0x3B && s.mode == 0x06 && firstPiece == 0) {
      firstPiece = i + 1;
    } else if (s.op == 0x3C && identityRead == 0) {
      identityRead = i + 1;
    } else if (commit != 0 && s.op == 0x00 && s.key == 0x02 && s.asc == 0x04 && firstPoll == 0) {
      firstPoll = i + 1;
    } else if (commit != 0 && s.op == 0x00 && s.key == 0x06 && attention == 0) {
      attention = i + 1;
    } else if (commit != 0 && s.op == 0x3C && readBack == 0) {
      readBack = i + 1;
    }
  }
  if (status != 0 || commit == 0 || firstPoll == 0 || attention == 0 || readBack == 0) {
    Broken("the clean update did not commit, poll and read back as it does");
  }
  const uint32_t total = (uint32_t)seen.size();
  for (uint32_t n = 1; n <= total; n++) {
    std::string at = std::to_string(n);
    SeedWriter().Add(kDrive, n - 1).Add(kDeviceError, 1, 0).Write(folder, "sweep-ioctl-1117-at-" + at);
    SeedWriter().Add(kDrive, n - 1).Add(kSense, 1, 5).Write(folder, "sweep-check-04-44-00-at-" + at);
    SeedWriter().Add(kDrive, n - 1).Add(kVanish, 1).Write(folder, "sweep-vanish-after-" + at);
    SeedWriter().Add(kDrive, n - 1).Add(kReset, 1).Write(folder, "sweep-reset-before-" + at);
  }
  // The drive slow to become ready after the restart: 3 s and 30 s of 02/04/01 at 100 ms polls.
  SeedWriter().Add(kDrive, readBack - 1).Add(kSense, 30, 0).Write(folder, "slow-ready-3s");
  SeedWriter().Add(kDrive, readBack - 1).Add(kSense, 300, 0).Write(folder, "slow-ready-30s");
  // The unit attention taken by another program's poll.
  SeedWriter().Add(kDrive, attention - 1).Add(kOtherPoller, 1).Write(folder, "attention-taken");
  // A stray long write on a completion poll, then the drive's own answers.
  SeedWriter().Add(kDrive, attention).Add(kLongWrite, 1, 255).Write(folder, "stray-long-write");
  // Flapping between a long write and the unit attention for ever.
  SeedWriter().Add(kDrive, firstPoll - 1).Loop().Add(kLongWrite, 1, 255).Add(kSense, 1, 1).Write(folder, "flapping");
  // A long write that never ends: the bound ends it.
  SeedWriter().Add(kDrive, firstPoll - 1).Loop().Add(kLongWrite, 1, 128).Write(folder, "long-write-for-ever");
  // After a long write: no medium, BUSY (or CHECK CONDITION with NO SENSE), no medium, no medium:
  // the answer between starts the count again.
  const struct {
    What what;
    uint8_t value;
    const char *name;
  } between[] = {{kStatus, 0, "busy"}, {kSense, 16, "no-sense"}};
  for (const auto &b : between) {
    SeedWriter()
        .Add(kDrive, firstPoll - 1)
        .Add(kLongWrite, 1, 128)
        .Add(kSense, 1, 3)
        .Add(b.what, 1, b.value)
        .Add(kSense, 2, 3)
        .Write(folder, std::string("long-write-no-medium-") + b.name + "-no-medium-twice");
  }
  // The claims: held by another updater, access denied, another error; with /quiet too.
  SeedWriter().Claim(2).Write(folder, "claim-held");
  SeedWriter().Claim(2).Switches(1).Write(folder, "claim-held-quiet");
  SeedWriter().Claim(3, 0).Write(folder, "claim-access-denied");
  SeedWriter().Claim(3, 1).Write(folder, "claim-error-1117");
  // The switches, alone and together, and the arguments that cannot be taken.
  const std::pair<const char *, uint8_t> switches[] = {
      {"quiet", 0x01},        {"check", 0x02},         {"log", 0x04},           {"drive-e", 0x08},
      {"drive-d", 0x18},      {"drive-c", 0x28},       {"drive-z", 0x38},       {"quiet-log", 0x05},
      {"check-log", 0x06},    {"quiet-check-drive-e", 0x0B},
  };
  for (const auto &[name, value] : switches) {
    SeedWriter().Switches(value).Write(folder, std::string("switches-") + name);
  }
  for (uint8_t k = 0; k < 8; k++) {
    SeedWriter().Switches((uint8_t)(0xF0 | k)).Write(folder, "not-taken-" + std::to_string(k));
  }
  SeedWriter().Switches(0xF5).Write(folder, "not-taken-after-quiet-log");
  // An interruption in each phase: before the download, during it, at the commit and after it,
  // at the key prompt after the update and after a refused claim.
  for (int signal = 0; signal < 3; signal++) {
    const std::string name = kSignals[signal];
    SeedWriter().Interrupt(signal, identityRead).Write(folder, "interrupt-" + name + "-preparing");
    SeedWriter().Interrupt(signal, firstPiece + 60).Write(folder, "interrupt-" + name + "-download");
    SeedWriter().Interrupt(signal, commit - 1).Write(folder, "interrupt-" + name + "-before-commit");
    SeedWriter().Interrupt(signal, commit).Write(folder, "interrupt-" + name + "-at-commit");
    SeedWriter().Interrupt(signal, firstPoll + 2).Write(folder, "interrupt-" + name + "-flash-write");
    SeedWriter().Interrupt(signal, 0).Write(folder, "interrupt-" + name + "-key");
    SeedWriter().Interrupt(signal, 0).Claim(2).Write(folder, "interrupt-" + name + "-key-claim-held");
    SeedWriter().Interrupt(signal, 0).Claim(3).Write(folder, "interrupt-" + name + "-key-claim-denied");
    SeedWriter().Interrupt(signal, firstPoll + 2).Switches(0x05).Write(folder, "interrupt-" + name + "-quiet-log");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  std::ifstream in(KX28T_TEST_PACKAGE, std::ios::binary);
  g_package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (g_package.empty()) {
    fprintf(stderr, "cannot read the package %s\n", KX28T_TEST_PACKAGE);
    abort();
  }
  // Files are made and deleted in the temporary folder on every run that reaches the verifier:
  // keep them in memory where there is a file system for that.
  struct stat shm;
  const char *base = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
  char folder[64], logs[64];
  snprintf(folder, sizeof folder, "%s/kx28t-outcome-XXXXXX", base);
  snprintf(logs, sizeof logs, "%s/kx28t-outcome-log-XXXXXX", base);
  if (mkdtemp(folder) == nullptr || mkdtemp(logs) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  g_tmpdir = folder;
  g_logPath = std::string(logs) + "/run.log";
  atexit([] {
    if (!g_inChild) {
      RemoveRunFiles();
    }
  });
  setenv("TMPDIR", folder, 1);
  // The console bytes of each run go to a file in memory, and so does a child's trace.
  g_out = memfd_create("kx28t-console", 0);
  g_childTrace = memfd_create("kx28t-trace", 0);
  if (g_out < 0 || g_childTrace < 0 || dup2(g_out, STDOUT_FILENO) < 0) {
    perror("console file");
    abort();
  }
  fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_APPEND);
  fcntl(g_childTrace, F_SETFL, fcntl(g_childTrace, F_GETFL) | O_APPEND);
  g_out = STDOUT_FILENO;
  void *shared = mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    perror("shared record");
    abort();
  }
  g_shared = new (shared) SharedRecord{};
  g_seen = &g_shared->seen;

  PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, g_package.data(), (uint32_t)g_package.size());
  PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, kVerifierBytes.data(), (uint32_t)kVerifierBytes.size());
  PlatSetKeyHook(KeyHook);
  PlatSetChildHook(ChildHook);
  PlatSetWriteHook(TakeWrite);
  const char *trace = getenv("KX28T_OUTCOME_TRACE");
  g_trace = trace != nullptr && trace[0] == '1';

  // The forker, before any run here starts the interruption watcher of this process.
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) {
    perror("pipe");
    abort();
  }
  fflush(stdout);
  fflush(stderr);
  pid_t forker = fork();
  if (forker < 0) {
    perror("fork");
    abort();
  }
  if (forker == 0) {
    g_inChild = true;
    // The children stand for an updater started as usual, which takes the signals the input strikes
    // with: they are not left ignored when this process was started with them ignored (a job that a
    // shell without job control starts in the background ignores SIGINT).
    for (int struck : {SIGINT, SIGTERM, SIGHUP}) {
      signal(struck, SIG_DFL);
    }
    close(requests[1]);
    close(answers[0]);
    Forker(requests[0], answers[1]);
  }
  close(requests[0]);
  close(answers[1]);
  g_toForker = requests[1];
  g_fromForker = answers[0];
  fcntl(g_toForker, F_SETFD, FD_CLOEXEC);
  fcntl(g_fromForker, F_SETFD, FD_CLOEXEC);

  if (const char *seeds = getenv("KX28T_OUTCOME_SEEDS")) {
    WriteSeeds(seeds);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  RunOnce(data, size);
  return 0;
}
