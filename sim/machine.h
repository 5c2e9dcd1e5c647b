// The simulated machine: drive letters A: to Z: of any kind, optical drives that answer
// pass-through requests like MMC drives (one model of the KX28T target drive and a plain drive of
// another make), fault injection, a trace of everything the drives receive, and a clock.
//
// The machine is the device host of platform/device.h once installed (Install). Tests drive it
// through this interface directly; the kx28t-sim runner is a layer of option parsing over it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/passthrough.h"
#include "verifier/package_format.h"

namespace kx28t::sim {

// Windows error codes the machine answers with, as a Windows device host would.
enum : uint32_t {
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorInvalidParameter = 87,
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
};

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

enum class DriveKind { None, Disk, Removable, Cdrom };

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

    // The identity block's revision (bytes 24..27).
    std::array<char, 4> InstalledRevision() const;
};

// A plain drive of another make, and the target drive with a given revision (tray closed, empty).
OpticalState OtherMakeDrive();
OpticalState TargetDrive(const std::string &revision = "QM03");

// Saves and loads an optical drive's state (a binary file); false on an I/O or format error.
bool SaveState(const OpticalState &state, const std::string &path);
bool LoadState(OpticalState &state, const std::string &path);

// A fault injected into the machine. Request numbers count every pass-through request the
// machine receives, from 1, in order; "occurrence" counts the requests with the rule's opcode.
struct Fault {
    enum class Kind {
        IoctlError,     // the request fails at the device-control level with error
        CheckCondition, // the request ends with CHECK CONDITION and sense
        OpenError,      // opening letter fails with error (every open, or the occurrence-th)
        Vanish,         // letter's drive is gone once request number `request` was answered
        BusReset,       // a bus reset before request number `request`
    };
    Kind kind = Kind::IoctlError;
    int opcode = -1;            // -1: any opcode
    uint32_t occurrence = 0;    // n-th request with that opcode (or n-th open); 0 = every one
    uint32_t request = 0;       // Vanish, BusReset
    char letter = 0;            // OpenError, Vanish
    uint32_t error = 0;         // IoctlError, OpenError
    Sense sense;                // CheckCondition
};

// Parses one fault rule (see kx28t-sim --help); std::nullopt with message set when malformed.
std::optional<Fault> ParseFault(const std::string &rule, std::string *message);

struct Handle;

class Machine {
public:
    Machine();

    // Drives. A letter holds at most one drive; an optical drive keeps its state here.
    void SetDrive(char letter, DriveKind kind);
    void SetOptical(char letter, const OpticalState &state);
    OpticalState *Optical(char letter);   // NULL when the letter is not an optical drive
    DriveKind Kind(char letter) const;

    void AddFault(const Fault &fault);

    // Clock: real by default; a virtual clock moves only by Sleep.
    void UseVirtualClock(bool on);
    bool VirtualClock() const { return virtualClock_; }
    uint64_t NowMs() const;
    void Sleep(uint32_t milliseconds);

    // Trace: one line per event (see TraceFormat in machine.cpp); NULL for none.
    void SetTrace(std::ostream *trace) { trace_ = trace; }
    void TraceNote(const std::string &text);

    // Misuse of the drive protocol that the drives refused, one text each, in order.
    const std::vector<std::string> &Misuse() const { return misuse_; }
    uint32_t RequestCount() const { return requests_; }
    // Media-change polling state of each letter as last switched: true while stopped.
    bool PollingStopped(char letter) const;

    // Device services (platform/device.h) of this machine.
    unsigned GetDriveType(const wchar_t *rootPath);
    Handle *OpenDevice(const wchar_t *devicePath, int access);
    int PassThrough(Handle *handle, ScsiPassThroughRequest *request);
    int MediaChangeControl(Handle *handle, uint8_t prevent);
    void CloseDevice(Handle *handle);
    uint32_t LastError() const { return lastError_; }

private:
    struct Slot {
        DriveKind kind = DriveKind::None;
        OpticalState optical;
        bool gone = false;          // vanished: no longer an optical drive, handles fail
        bool pollingStopped = false;
    };

    Slot *SlotFor(char letter);
    void AdvanceDrives();
    void Answer(char letter, Slot &slot, ScsiPassThroughRequest *request, Sense *sense,
                uint32_t *transferred);
    void AnswerTarget(char letter, OpticalState &d, const uint8_t *cdb,
                      ScsiPassThroughRequest *request, Sense *sense, uint32_t *transferred);
    void Refuse(char letter, Sense *sense, uint8_t asc, const std::string &why);
    void Trace(const std::string &line);

    std::array<Slot, 26> slots_;
    std::vector<Fault> faults_;
    std::vector<Handle *> handles_;
    uint32_t nextHandle_ = 1;
    uint32_t requests_ = 0;
    std::array<uint32_t, 256> opcodeCounts_{};
    std::array<uint32_t, 26> openCounts_{};
    uint32_t lastError_ = 0;
    bool virtualClock_ = false;
    uint64_t virtualNowMs_ = 0;
    uint64_t realStartNs_ = 0;
    uint64_t lastAdvanceMs_ = 0;
    std::ostream *trace_ = nullptr;
    bool inRequest_ = false;
    std::vector<std::string> deferred_;
    std::vector<std::string> misuse_;
};

// Makes machine the device host behind platform/device.h and routes the sleep, clock and debugger
// hooks of platform/hooks.h to it (the sleep hook only with the virtual clock; the clock hook
// always, so the product's tick count is the machine's time); NULL uninstalls.
void Install(Machine *machine);

// The installed machine, NULL when none.
Machine *Installed();

}  // namespace kx28t::sim
