// libFuzzer target for the outcome of a whole update: the updater runs in this process on the
// simulated machine kx28t-sim builds (C: a disk, D: an optical drive of another make, E: the target
// drive at QM03) with the virtual clock, and the input decides, request by request, whether the
// drive model answers or a fault does. After each run the outcome is held to what the updater
// promises; a broken promise aborts with the reason on standard error.
//
// Input: one header byte, then records of two bytes [what][value], each for the next requests:
//   header % 4: the verifier's verdict: 0 and 3 accept (exit status 0), 1 rejects (status 8),
//               2 the verifier cannot be run
//   what & 15:  0 the drive answers                 1 a status without sense (value picks it)
//               2 CHECK CONDITION (value picks the sense)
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
#include <unistd.h>

#include <algorithm>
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

const Sense kSenses[16] = {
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
};

constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kDeviceErrors[8] = {kErrorIoDevice, kErrorSemTimeout, kErrorDeviceNotConnected, 31, 55, 170, 21,
                                       kErrorIoDevice};

// After the bound the updater stops following the drive within the request under way (at most its
// longest time-out, 60 s) and a pause.
constexpr uint64_t kBoundSlackMs = 61'000;

// Requests in a row that a drive which has finished its flash write answers for itself, after which
// the updater has read the new revision back: the monitor ends on a few polls that no longer report
// a long write.
constexpr uint32_t kHonestAnswers = 50;

constexpr std::array<char, 4> kQm04 = {'Q', 'M', '0', '4'};

struct Record {
  uint8_t what;
  uint8_t value;
  uint32_t count;
};

// What the run did, as the machine saw it.
struct Observed {
  bool verdictPositive = false;
  bool downloadBegun = false;
  bool piecesAccepted[IMAGE_LENGTH / PIECE_SIZE] = {};
  bool pieceFailed = false;
  bool commitAccepted = false;
  uint64_t commitMs = 0;
  bool readBackSeen = false;
  bool readBackNamesPackage = false;
  bool longWriteSeen = false;          // a long write was reported after the commit
  bool lastAnswerNotYetReady = false;  // the last answer was 02/04/xx or a unit attention
  bool vanished = false;               // the target drive was made to vanish
  uint32_t honestAtEnd = 0;            // requests at the end that the drive itself answered
  uint32_t requests = 0;
};

std::string g_package;
const std::string kVerifierBytes = "stand-in verifier";
std::string g_tmpdir;
bool g_trace;
int g_out = -1;  // standard output of the runs

std::vector<uint8_t> g_spareDownload, g_spareReceived;

// The script of the run under way.
std::vector<Record> g_records;
size_t g_loopStart = SIZE_MAX;  // first repeated record; SIZE_MAX: none
size_t g_at;
uint32_t g_usedOfRecord;
uint8_t g_verdict;
Machine *g_machine;
Observed g_seen;
std::vector<std::string> g_broken;

[[noreturn]] void Broken(const std::string &why)
{
  fprintf(stderr, "outcome promise broken: %s\n", why.c_str());
  fflush(stderr);
  // abort() runs no exit handlers: the temporary folder of the runs goes here, with whatever the
  // run under way left in it.
  std::error_code ignored;
  std::filesystem::remove_all(g_tmpdir, ignored);
  abort();
}

void Check(bool holds, const std::string &why)
{
  if (!holds) {
    g_broken.push_back(why);
  }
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
  switch (g_verdict) {
  case 1:
    *exitStatus = 8;
    return 1;
  case 2:
    return 0;
  default:
    g_seen.verdictPositive = true;
    *exitStatus = 0;
    return 1;
  }
}

// The package and the verifier are written to files that stay empty: their bytes are not read.
size_t TakeWrite(const void *, size_t count) { return count; }

uint32_t Be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

std::optional<Fault> Choose(char letter, uint32_t number, const ScsiPassThroughDirect &h)
{
  const uint8_t op = h.Cdb[0];
  const uint64_t now = g_machine->NowMs();
  g_seen.requests = number;
  // A run that goes on past the bound (or makes requests without end before any commit) never
  // ends by itself: stop it here.
  if (g_seen.commitAccepted && now > g_seen.commitMs + MONITOR_LIMIT_MS + kBoundSlackMs) {
    Broken("the run goes on after the bound: request " + std::to_string(number) + " at " +
           std::to_string(now - g_seen.commitMs) + " ms after the commit");
  }
  if (!g_seen.commitAccepted && number > 20000) {
    Broken("more than 20000 requests without an accepted commit");
  }
  // Checked on every request: a message is made only for a broken promise.
  if (op == 0x3B && !g_seen.verdictPositive) {
    Check(false, "WRITE BUFFER before a positive verdict");
  }
  if (op == 0x3B && (h.Cdb[1] & 0x1F) == 0x06 && g_seen.pieceFailed) {
    Check(false, "a piece sent after a failed one");
  }
  if (op == 0x3B && (h.Cdb[1] & 0x1F) == 0x07 &&
      std::find(std::begin(g_seen.piecesAccepted), std::end(g_seen.piecesAccepted), false) !=
          std::end(g_seen.piecesAccepted)) {
    Check(false, "a commit without every piece accepted");
  }

  const Record *r = NextRecord();
  const bool honest = r == nullptr || r->what == kDrive || r->what > kOtherPoller ||
                      (r->what == kSlow && ((uint32_t)r->value + 1) * 250 <= (uint32_t)h.TimeOutValue * 1000);
  if (letter == 'E') {
    g_seen.honestAtEnd = honest ? g_seen.honestAtEnd + 1 : 0;
    g_seen.vanished = g_seen.vanished || (r != nullptr && r->what == kVanish);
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
    f.sense = kSenses[r->value % 16];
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
  const ScsiPassThroughDirect &h = request.spt;
  if (letter != 'E') {
    return;
  }
  const bool good = carried && h.ScsiStatus == SCSI_STATUS_GOOD;
  const uint8_t op = h.Cdb[0];
  const uint8_t mode = h.Cdb[1] & 0x1F;
  const bool check = carried && h.ScsiStatus == SCSI_STATUS_CHECK_CONDITION;
  const uint8_t key = request.SenseBuf[2] & 0x0F, asc = request.SenseBuf[12];
  g_seen.lastAnswerNotYetReady = check && ((key == 0x02 && asc == 0x04) || key == 0x06);
  if (g_seen.commitAccepted && check && key == 0x02 && asc == 0x04 && request.SenseBuf[13] == 0x08) {
    g_seen.longWriteSeen = true;
  }
  if (op == 0x3B && mode == 0x01) {
    g_seen.downloadBegun = true;
    if (good) {
      std::memset(g_seen.piecesAccepted, 0, sizeof g_seen.piecesAccepted);
    }
  } else if (op == 0x3B && mode == 0x06) {
    uint32_t offset = Be24(&h.Cdb[3]);
    if (!good) {
      g_seen.pieceFailed = true;
    } else if (offset % PIECE_SIZE == 0 && offset / PIECE_SIZE < IMAGE_LENGTH / PIECE_SIZE &&
               Be24(&h.Cdb[6]) == PIECE_SIZE) {
      g_seen.piecesAccepted[offset / PIECE_SIZE] = true;
    }
  } else if (op == 0x3B && mode == 0x07 && good && !g_seen.commitAccepted) {
    g_seen.commitAccepted = true;
    g_seen.commitMs = g_machine->NowMs();
  } else if (op == 0x3C && mode == 0x06 && g_seen.commitAccepted && good && Be24(&h.Cdb[3]) == IDENTITY_BLOCK_ADDRESS) {
    const uint8_t *block = (const uint8_t *)h.DataBuffer;
    g_seen.readBackSeen = true;
    g_seen.readBackNamesPackage = h.DataTransferLength >= IDENTITY_BLOCK_REVISION + 4 &&
                                  std::memcmp(block + IDENTITY_BLOCK_REVISION, "QM04", 4) == 0;
  }
}

int NoKey() { return 'x'; }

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

std::string ConsoleBytes()
{
  fflush(stdout);
  std::string bytes;
  char buffer[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(g_out, buffer, sizeof buffer, at)) > 0) {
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

struct RunResult {
  int status;
  std::string out;
  uint64_t endMs;
};

RunResult RunOnce(const uint8_t *data, size_t size)
{
  g_records.clear();
  g_loopStart = SIZE_MAX;
  g_at = 0;
  g_usedOfRecord = 0;
  g_verdict = size > 0 ? data[0] % 4 : 0;
  for (size_t i = 1; i + 1 < size; i += 2) {
    uint8_t what = data[i] & 15;
    g_records.push_back(Record{what, data[i + 1], kRepeats[data[i] >> 4]});
    if (what == kLoop) {
      g_loopStart = g_records.size();
    }
  }
  g_seen = Observed{};
  g_broken.clear();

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
  std::ostringstream trace;
  if (g_trace) {
    m.SetTrace(&trace);
  }
  g_machine = &m;

  fflush(stdout);
  if (ftruncate(g_out, 0) != 0) {
    Broken("cannot empty the console file");
  }
  DriveResetForTest();
  Install(&m);
  int status = UpdaterMain();
  Install(nullptr);
  m.ReleaseHandles();
  g_machine = nullptr;

  RunResult result{status, ConsoleBytes(), m.NowMs()};
  g_spareDownload = std::move(m.Optical('E')->download);
  g_spareReceived = std::move(m.Optical('E')->received);
  if (g_trace) {
    fprintf(stderr, "---- trace\n%s---- console\n%s---- status %d\n", trace.str().c_str(), result.out.c_str(), status);
  }

  const Observed &s = g_seen;
  const bool updated = s.commitAccepted && s.readBackNamesPackage;
  Check(status == EXIT_UPDATED_OR_NOTHING_TO_DO || status == EXIT_REFUSED || status == EXIT_UPDATE_FAILED,
        "exit status " + std::to_string(status));
  Check(status != EXIT_UPDATED_OR_NOTHING_TO_DO || !s.downloadBegun || updated,
        "status 0 after a download began, without the package's revision read back after the commit");
  // A run that found the drive still writing a flash begun before it follows that write first: its
  // progress display ends once more, and a write that leaves QM04 is the update completed.
  const bool earlierWrite = result.out.find(MsgWriteInProgress) != std::string::npos;
  const OpticalState *drive = m.Optical('E');
  const bool endsWithPackage = drive != nullptr && !drive->flashing && drive->InstalledRevision() == kQm04;
  Check(result.out.find(MsgUpdateComplete) == std::string::npos ||
            (status == 0 && (updated || (earlierWrite && !s.downloadBegun && endsWithPackage))),
        "the completion message without the package's revision read back after a flash write");
  if (s.commitAccepted) {
    Check(updated || status == EXIT_UPDATE_FAILED,
          "a commit was accepted and the read-back does not name QM04, but the status is " + std::to_string(status));
    Check(!updated || status == EXIT_UPDATED_OR_NOTHING_TO_DO,
          "the read-back named QM04, but the status is " + std::to_string(status));
    Check(result.endMs <= s.commitMs + MONITOR_LIMIT_MS + kBoundSlackMs,
          "the run ended " + std::to_string(result.endMs - s.commitMs) + " ms after the commit");
    // A failure after an accepted commit must not be told of a drive that was only slow to
    // become ready or had restarted, nor of one that had finished its flash write and went on
    // answering for itself.
    if (status == EXIT_UPDATE_FAILED) {
      const bool boundReached = result.endMs >= s.commitMs + MONITOR_LIMIT_MS;
      Check(boundReached || !s.lastAnswerNotYetReady,
            "update failed " + std::to_string(result.endMs - s.commitMs) +
                " ms after the commit, on an answer that the drive is becoming ready or has restarted");
      const OpticalState *e = m.Optical('E');
      const bool finished = !s.vanished && e != nullptr && !e->flashing && e->InstalledRevision() == kQm04;
      Check(!(finished && s.longWriteSeen && s.honestAtEnd >= kHonestAnswers),
            "update failed although the drive had finished its flash write and answered the last " +
                std::to_string(s.honestAtEnd) + " requests itself");
    }
  }
  // The line that ends the progress display (a progress line at 100 % ends in a carriage return
  // and is overwritten by it).
  const size_t finalLines = Occurrences(result.out, "FW Updating : 100 %\n");
  Check(finalLines <= (earlierWrite ? 2u : 1u),
        "\"FW Updating : 100 %\" ended " + std::to_string(finalLines) + " times");
  Check(m.PreventAsked('E') != 1, "polling of E not resumed at the end");
  Check(m.Misuse().empty(), m.Misuse().empty() ? "" : "protocol misuse: " + m.Misuse().front());
  std::vector<std::string> left = TempLeftovers();
  Check(left.empty(), left.empty() ? "" : "left in the temporary folder: " + left.front());
  if (!g_broken.empty()) {
    std::string all;
    for (const std::string &why : g_broken) {
      all += "\n  " + why;
    }
    Broken(all + "\n  (status " + std::to_string(status) + ", " + std::to_string(s.requests) + " requests, " +
           std::to_string(result.endMs) + " ms; KX28T_OUTCOME_TRACE=1 shows the run)");
  }
  return result;
}

// ---- seed inputs ---------------------------------------------------------------------------------

struct SeedWriter {
  std::vector<uint8_t> bytes{0};  // the verifier accepts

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
// CONDITION 04/44/00, the drive gone after it, a bus reset before it), and the hand-found ones of the
// end of the flash: slow readiness, a unit attention taken by another program, a stray long write,
// flapping.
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
  g_verdict = 0;
  DriveResetForTest();
  Install(&m);
  int status = UpdaterMain();
  Install(nullptr);
  m.ReleaseHandles();
  uint32_t commit = 0, firstPoll = 0, attention = 0, readBack = 0;
  for (uint32_t i = 0; i < seen.size(); i++) {
    const Seen &s = seen[i];
    if (s.op == 0x3B && s.mode == 0x07) {
      commit = i + 1;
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
  char folder[64];
  snprintf(folder, sizeof folder, "%s/kx28t-outcome-XXXXXX",
           stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp");
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  g_tmpdir = folder;
  atexit([] { rmdir(g_tmpdir.c_str()); });
  setenv("TMPDIR", folder, 1);
  // The console bytes of each run go to a file in memory.
  g_out = memfd_create("kx28t-console", 0);
  if (g_out < 0 || dup2(g_out, STDOUT_FILENO) < 0) {
    perror("console file");
    abort();
  }
  fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_APPEND);
  g_out = STDOUT_FILENO;

  PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, g_package.data(), (uint32_t)g_package.size());
  PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, kVerifierBytes.data(), (uint32_t)kVerifierBytes.size());
  PlatSetKeyHook(NoKey);
  PlatSetChildHook(ChildHook);
  PlatSetWriteHook(TakeWrite);
  const char *trace = getenv("KX28T_OUTCOME_TRACE");
  if (const char *seeds = getenv("KX28T_OUTCOME_SEEDS")) {
    WriteSeeds(seeds);
  }
  g_trace = trace != nullptr && trace[0] == '1';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  RunOnce(data, size);
  return 0;
}
