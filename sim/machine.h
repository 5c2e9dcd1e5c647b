// The simulated machine: drive letters A: to Z: of any kind, optical drives that answer
// pass-through requests through the drive model (sim/drive_model.h: the KX28T target drive and a
// plain drive of another make) with the faults a drive shows (sim/faulty_drive.h), the host's own
// faults around them (device control, opens, claims, drives that vanish, signals; the rules of
// sim/fault_rules.h), a trace of everything the drives receive (sim/trace.h), and a clock.
// Requests are served in machine_requests.cpp, the rest in machine.cpp.
//
// The machine is the device host of platform/device.h once installed (Install). Tests drive it
// through this interface directly; the kx28t-sim runner is a layer of option parsing over it.
#pragma once

#include <array>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/passthrough.h"
#include "sim/drive_model.h"
#include "sim/fault_rules.h"
#include "sim/state_file.h"

namespace kx28t::sim {

// Windows error codes the machine answers with, as a Windows device host would.
enum : uint32_t {
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorInvalidParameter = 87,
    kErrorAlreadyExists = 183,
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
};

enum class DriveKind { None, Disk, Removable, Cdrom };

// A device handle the machine gave out.
struct Handle {
    uint32_t id;
    char letter;
    int access;  // PLAT_ACCESS_PASSTHROUGH or PLAT_ACCESS_ATTRIBUTES
};

class Machine {
public:
    Machine();

    // Drives. A letter holds at most one drive; an optical drive keeps its state here.
    void SetDrive(char letter, DriveKind kind);
    void SetOptical(char letter, const OpticalState &state);
    OpticalState *Optical(char letter);   // NULL when the letter is not an optical drive
    DriveKind Kind(char letter) const;

    void AddFault(const Fault &fault);

    // Chooses, request by request, a fault that answers instead of the drive (IoctlError, Status,
    // CheckCondition) or comes with the request (BusReset before it, Vanish after it), for faults
    // that no rule names: called with each pass-through request before the rules are matched, it
    // may also let time pass (Sleep) for an answer that is slow. Rules still match as they do
    // without a chooser; the chooser's fault takes the place of a rule of its kind. Empty: none.
    using FaultChooser = std::function<std::optional<Fault>(char letter, uint32_t number,
                                                            const ScsiPassThroughDirect &request)>;
    void SetFaultChooser(FaultChooser chooser) { chooser_ = std::move(chooser); }
    // Sees every pass-through request once it is answered: carried is false when it failed at the
    // device-control level (the record's status and data are then not the drive's).
    using AnswerObserver = std::function<void(char letter, uint32_t number,
                                              const ScsiPassThroughRequest &request, bool carried)>;
    void SetAnswerObserver(AnswerObserver observer) { observer_ = std::move(observer); }
    // Another program's TEST UNIT READY reaches letter's drive (as the system's own media polling
    // sends them): the drive answers it as any command, so it takes a pending unit attention.
    // Traced; nothing happens when letter holds no optical drive or it is gone.
    void OtherProgramPolls(char letter);

    // Clock: real by default; a virtual clock moves only by Sleep.
    void UseVirtualClock(bool on);
    bool VirtualClock() const { return virtualClock_; }
    uint64_t NowMs() const;
    void Sleep(uint32_t milliseconds);

    // Trace: one line per event (see sim/trace.h); NULL for none.
    void SetTrace(std::ostream *trace) { trace_ = trace; }
    void TraceNote(const std::string &text);

    // How the process receives a signal of a Signal rule ("INT", "TERM", ...): raiser returns once
    // the process has taken it, false when the signal cannot be raised here. The machine's device
    // services may be called from another thread meanwhile (an interruption's handler).
    void SetSignalRaiser(std::function<bool(const std::string &name)> raiser) { raiser_ = std::move(raiser); }
    // A key wait begins: the first Signal rule for key waits strikes now.
    void AtKeyWait();

    // Misuse of the drive protocol that the drives refused, one text each, in order.
    const std::vector<std::string> &Misuse() const { return misuse_; }
    uint32_t RequestCount() const { return requests_; }
    // Media-change polling state of each letter as last switched: true while stopped.
    bool PollingStopped(char letter) const;
    // The prevent value of the last media-change control asked for letter, whatever its result;
    // -1 when none was asked.
    int PreventAsked(char letter) const;

    // Device services (platform/device.h) of this machine.
    unsigned GetDriveType(const wchar_t *rootPath);
    Handle *OpenDevice(const wchar_t *devicePath, int access);
    int PassThrough(Handle *handle, ScsiPassThroughRequest *request);
    int MediaChangeControl(Handle *handle, uint8_t prevent);
    void CloseDevice(Handle *handle);
    // Frees the handles still open and drops the drive claims, without tracing, as the end of the
    // updater's process does.
    void ReleaseHandles();
    // The drive claim of an updater (PlatClaimDrive): Held when another updater holds the letter
    // (a second claim in this machine, or a held:L rule standing for another process), Failed with
    // LastError when a claim:L=CODE rule names it or the path names no letter.
    enum class Claim { Taken, Held, Failed };
    Claim ClaimDrive(const wchar_t *devicePath);
    uint32_t LastError() const { return lastError_; }

private:
    struct Slot {
        DriveKind kind = DriveKind::None;
        OpticalState optical;
        bool gone = false;          // vanished: no longer an optical drive, handles fail
        bool pollingStopped = false;
        int preventAsked = -1;
    };

    Slot *SlotFor(char letter);
    void AdvanceDrives();
    DriveReport ReportFor(char letter);  // misuse and flash events of letter's drive, traced
    // Letter's drive is gone (a Vanish rule): traced once, whatever was under way on it is lost.
    void DriveGone(char letter);
    void Trace(const std::string &line);
    // Raises the signal of rule (once) and traces it.
    void RaiseSignal(Fault &rule);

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
    std::array<bool, 26> claimed_{};
    FaultChooser chooser_;
    AnswerObserver observer_;
    // Device services may come from two threads: the program's and an interruption's.
    std::recursive_mutex lock_;
    std::condition_variable_any pollingChanged_;
    std::function<bool(const std::string &name)> raiser_;
    bool stopUnderWay_ = false;  // a stop waits for a resume from the other thread (signal@stop)
    bool resumedMeanwhile_ = false;
};

// Makes machine the device host behind platform/device.h and routes the sleep, clock and debugger
// hooks of platform/hooks.h to it (the sleep hook only with the virtual clock; the clock hook
// always, so the product's tick count is the machine's time); NULL uninstalls.
void Install(Machine *machine);

// The installed machine, NULL when none.
Machine *Installed();

}  // namespace kx28t::sim
