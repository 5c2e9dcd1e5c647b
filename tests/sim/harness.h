// Runs kx28t-sim as a child process and reads what it left: console bytes, exit status, trace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace simtest {

// The messages the updater prints, as code page 932 bytes (made from test_support.h's UTF-8 texts,
// independently of the product's table).
extern const std::string kNoUpdateNeeded;  // no update is needed; the drive can go on being used
extern const std::string kAlreadyLatest;   // the firmware is already the newest
extern const std::string kDiscInserted;    // cannot rewrite while a disc is inserted (two lines)
extern const std::string kLoadFailed;      // loading the firmware into the drive failed
extern const std::string kUpdateFailed;    // the update failed; contact the customer centre
extern const std::string kUpdateComplete;  // the firmware update is complete
extern const std::string kDriveInUse;      // another update is running on this drive
extern const std::string kInterrupted;     // the update was interrupted; do not power off (two sentences)
extern const std::string kPressAnyKey;     // press any key
extern const std::string kWriteInProgress; // the drive is writing its firmware; waiting for its end
extern const std::string kBanner;

// One pass-through request of the trace.
struct Request {
    uint64_t timeMs = 0;
    uint32_t number = 0;
    char letter = 0;
    std::vector<uint8_t> cdb;
    std::string direction;   // the request's direction flag: in, out
    uint32_t length = 0;
    uint32_t timeout = 0;
    std::string crc;         // data sent to the drive, CRC-32 in hex
    std::string answer;      // "good", "check 02/3a/01", "check 02/04/08 info 5", "ioctl error 5"
    bool Good() const { return answer == "good"; }
    // "12", "00", "3c06", "3b01", "3b06", "3b07": operation code, with the mode for buffers.
    std::string Kind() const;
};

struct SimRun {
    int exitStatus = -1;        // the child's exit status; -1 when it did not exit normally
    std::string out;            // standard output bytes
    std::string err;            // standard error
    std::string rawTrace;       // the trace file as written
    std::vector<std::string> trace;  // trace lines without their time prefix
    std::vector<Request> requests;
    uint64_t lastTimeMs = 0;    // virtual time of the last trace line
    std::vector<std::string> tempLeftovers;  // what the run left in its TMPDIR

    // Trace lines that contain text.
    size_t Count(const std::string &text) const;
    bool Has(const std::string &text) const { return Count(text) > 0; }
    // The last media-change control line, empty when there was none.
    std::string LastMediaControl() const;
};

// A fresh folder for one test's runs, removed with everything in it at the end of the process.
std::string ScratchFolder();

struct Options {
    std::vector<std::string> args;  // kx28t-sim options beyond --virtual-clock, --keys, --trace
    std::string tmpdir;             // TMPDIR for the run; empty: a fresh folder in the scratch area
    std::string keys = "x";
    bool virtualClock = true;
    // A program kx28t-sim is started through (its arguments come first, kx28t-sim's command after
    // them), standing for how a user starts it: nohup, a shell that ignores signals.
    std::vector<std::string> through;
    // Called with the running kx28t-sim's process id and TMPDIR, before the run is waited for.
    std::function<void(pid_t pid, const std::string &tmpdir)> whileRunning;
};

SimRun RunSim(const Options &options);

// Fills trace, requests and lastTimeMs from rawTrace.
void ReadTrace(SimRun &run);
// Adds everything below tmpdir to tempLeftovers.
void CollectLeftovers(SimRun &run, const std::string &tmpdir);

// The package the updater carries (as built), and the built kx28t-sim.
std::string PackagePath();
using testing_support::ReadFile;
void WriteFileBytes(const std::string &path, const std::string &bytes, bool executable = false);
uint32_t Crc32(const uint8_t *data, size_t n);

}  // namespace simtest
