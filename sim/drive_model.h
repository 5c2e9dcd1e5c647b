// The drive model: optical drives that answer MMC requests as the target drive (and a plain drive
// of another make) answer them, independent of how the requests reach them.
//
// A transport hands each request over as it received it (the CDB bytes and their count, the data
// direction and buffer) and sends back the answer: the status (GOOD when the sense is all zero,
// CHECK CONDITION otherwise), the sense and the bytes transferred. The model reads no clock: the
// caller lets time pass (AdvanceDrive) or gives the time with the request (ServeDriveRequest).
// Standard C++ only; nothing here knows drive letters, handles or the pass-through record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "verifier/package_format.h"

namespace kx28t::sim {

// Drive protocol values of the target drive, as the drive itself knows them.
enum : uint8_t {
    kOpenDownloadKey = 0xA5,     // byte 9 of WRITE BUFFER mode 01h
    kCommitKeyHigh = 0x5A,       // byte 10 of WRITE BUFFER mode 07h
    kCommitKeyLow = 0xC3,        // byte 11 of WRITE BUFFER mode 07h
};

constexpr uint32_t kImageSize = PKG_SHIPPED_IMAGE_LEN; // the firmware image the drive flashes
constexpr uint32_t kIdentityBlockAddress = 0x1EC000; // READ BUFFER mode 06h buffer 0
constexpr uint32_t kIdentityBlockSize = 256;
constexpr uint32_t kProgressTotal = PKG_SHIPPED_TOTAL_LEN; // final progress count of a flash write

struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint32_t information = 0;
    bool informationValid = false;
};

// Everything an optical drive is and holds, as a plain value: copy it to keep a pristine drive.
struct OpticalState {
    bool target = false;                   // the KX28T model; otherwise a plain MMC drive
    std::array<char, 8> vendor{};          // INQUIRY bytes 8..15
    std::array<char, 16> product{};        // INQUIRY bytes 16..31
    std::array<char, 4> revision{};        // INQUIRY bytes 32..35
    std::array<uint8_t, kIdentityBlockSize> identityBlock{};  // installed revision at bytes 24..27
    bool trayOpen = false;
    bool disc = false;                     // a readable disc: TEST UNIT READY answers GOOD
    bool unitAttention = false;            // 06h/29h/00h pending for the next command but INQUIRY

    // Download and flash write.
    bool downloadOpen = false;
    std::vector<uint8_t> download;         // kImageSize bytes once a download has been opened
    std::vector<uint8_t> received;         // 1 for each byte of the download that arrived
    bool flashing = false;
    uint64_t flashElapsedMs = 0;
    uint64_t flashDurationMs = 5000;
    bool flashNeverEnds = false;           // stays in long write (a drive that hangs)
    std::vector<uint32_t> progressScript;  // counts reported by successive polls, then done
    size_t progressPolls = 0;
    std::array<char, 4> flashRevision{};   // the revision named by the image being written
    uint32_t flashCount = 0;               // completed flash writes

    // The restart that ends a flash write. After it: the pending unit attention (unless lost),
    // then restartFlapMs of answers that alternate between a long write at its final count and
    // 06h/29h/00h, then restartNotReadyMs of 02h/04h/01h; INQUIRY is answered throughout.
    uint64_t restartNotReadyMs = 0;     // slow to become ready
    bool restartAttentionLost = false;  // the restart's unit attention is never reported
    uint64_t restartFlapMs = 0;         // a completion that flaps
    bool restartOnOldFirmware = false;  // the write ends without taking effect
    bool restarted = false;
    uint64_t sinceRestartMs = 0;
    bool flapLongWriteNext = true;

    // The identity block's revision (bytes 24..27).
    std::array<char, 4> InstalledRevision() const;
};

// A plain drive of another make, and the target drive with a given revision (tray closed, empty).
OpticalState OtherMakeDrive();
OpticalState TargetDrive(const std::string &revision = "QM03");

// One request as a transport received it.
struct DriveRequest {
    const uint8_t *cdb = nullptr;   // the CDB bytes received
    uint32_t cdbLength = 0;         // how many arrived; bytes beyond them are never read or checked
    bool dataIn = false;            // data from the drive (true) or to the drive (false)
    uint8_t *data = nullptr;        // the data buffer, dataLength bytes
    uint32_t dataLength = 0;
};

// The drive's answer to one request.
struct DriveAnswer {
    Sense sense;                    // all zero: GOOD; otherwise CHECK CONDITION with this sense
    uint32_t transferred = 0;       // bytes placed in the data buffer (data from the drive)
};

// What happens inside a drive, for the caller to show or record; either may be empty.
struct DriveReport {
    std::function<void(const std::string &why)> misuse;    // a request refused as protocol misuse
    std::function<void(const std::string &event)> flash;   // "start QM04", "done QM04"
};

// Lets elapsedMs pass on the drive: a flash write that has run its time completes (new revision,
// unit attention pending, report.flash "done REV"; with restartOnOldFirmware the old revision
// stays and report.flash says "reverted REV").
void AdvanceDrive(OpticalState &drive, uint64_t elapsedMs, const DriveReport &report);

// Answers one request on the drive's state as it stands (time already advanced).
DriveAnswer AnswerDriveRequest(OpticalState &drive, const DriveRequest &request,
                               const DriveReport &report);

// A drive with the time of its last request, for transports whose time is a clock value.
struct ServedDrive {
    OpticalState state;
    uint64_t lastMs = 0;            // clock value of the last request; the first request sets it
    bool started = false;
};

// Advances the drive to nowMs (a monotonic clock in milliseconds) and answers the request.
DriveAnswer ServeDriveRequest(ServedDrive &drive, uint64_t nowMs, const DriveRequest &request,
                              const DriveReport &report);

// Fixed-format sense data (response code 70h, or F0h with a valid INFORMATION field) of an
// answer, into out (at most outLength bytes); the number of bytes written (at most 18).
uint32_t FixedSense(const Sense &sense, uint8_t *out, uint32_t outLength);

}  // namespace kx28t::sim
