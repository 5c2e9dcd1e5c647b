/*
 * Holds the drive slots, the fault rules and the open handles, and answers drive-type, open,
 * close, claim and media-change calls from them. An open or a claim lets a matching rule decide
 * before the real state does, and a failed call leaves its code in lastError_. These device calls
 * take the recursive lock_, since a second thread may come in while a signal is handled. Three
 * hooks lead sleeps, ticks and debugger text to the installed machine; the sleep hook is set only
 * if the virtual clock is already on when Install runs.
 */
#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <thread>

#include "platform/device.h"
#include "platform/hooks.h"
#include "sim/trace.h"

namespace kx28t::sim {

namespace {

// Folds the case by hand, so the result does not depend on the locale: L'q' gives 'Q'. Anything
// but a Latin letter gives 0, which the callers take as a malformed path.
char LetterOf(const wchar_t *path, size_t at)
{
    wchar_t c = path[at];
    if (c >= L'a' && c <= L'z') {
        c = (wchar_t)(c - L'a' + L'A');
    }
    return (c >= L'A' && c <= L'Z') ? (char)c : 0;
}

uint64_t SteadyNs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Machine *g_installed;

void SleepHook(uint32_t ms)
{
    if (g_installed != nullptr) {
        g_installed->Sleep(ms);
    }
}

// The machine's time as the product's tick count: virtual or real, like its sleeps.
uint32_t ClockHook()
{
    // The cast keeps the low 32 bits, so the tick count wraps to 0 after 4294967296 ms, about 49.7
    // days of machine time.
    return g_installed != nullptr ? (uint32_t)g_installed->NowMs() : 0;
}

void DebugHook(const wchar_t *text)
{
    if (g_installed == nullptr) {
        return;
    }
    std::string line = "debug: ";
    for (const wchar_t *p = text; *p != L'\0'; p++) {
        if (*p == L'\n') {
            line += "\\n";
        } else if (*p == L'\r') {
            line += "\\r";
        } else if (*p >= 0x20 && *p < 0x7F) {
            line += (char)*p;
        } else {
            char b[16];
            snprintf(b, sizeof b, "\\u%04x", (unsigned)*p);
            line += b;
        }
    }
    g_installed->TraceNote(line);
}

}  // namespace

// ---- machine ----------------------------------------------------------------------------------

Machine::Machine() : realStartNs_(SteadyNs()) {}

// Takes upper-case letters only; for 'd' the result is null, and the setters built on it then do
// nothing.
Machine::Slot *Machine::SlotFor(char letter)
{
    if (letter < 'A' || letter > 'Z') {
        return nullptr;
    }
    return &slots_[(size_t)(letter - 'A')];
}

void Machine::SetDrive(char letter, DriveKind kind)
{
    // A fresh Slot also clears the gone, polling and prevent marks of the letter's former drive.
    // Open counts and claims live outside the slot and carry on.
    Slot *s = SlotFor(letter);
    if (s != nullptr) {
        *s = Slot{};
        s->kind = kind;
        if (kind == DriveKind::Cdrom) {
            s->optical = OtherMakeDrive();
        }
    }
}

void Machine::SetOptical(char letter, const OpticalState &state)
{
    Slot *s = SlotFor(letter);
    if (s != nullptr) {
        *s = Slot{};
        s->kind = DriveKind::Cdrom;
        s->optical = state;
    }
}

OpticalState *Machine::Optical(char letter)
{
    Slot *s = SlotFor(letter);
    // A vanished drive is still returned, because vanishing sets gone and leaves kind alone. The
    // pointer leads into the slot itself, so a later SetDrive or SetOptical changes what it shows.
    return (s != nullptr && s->kind == DriveKind::Cdrom) ? &s->optical : nullptr;
}

DriveKind Machine::Kind(char letter) const
{
    return (letter >= 'A' && letter <= 'Z') ? slots_[(size_t)(letter - 'A')].kind : DriveKind::None;
}

Machine::Claim Machine::ClaimDrive(const wchar_t *devicePath)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    // Six characters with the letter at index 4 is the shape of \\.\D: and the rest of the path is
    // not compared. A lower-case letter is refused here, while OpenDevice folds it.
    wchar_t letter = devicePath != nullptr && wcslen(devicePath) == 6 ? devicePath[4] : 0;
    if (letter < L'A' || letter > L'Z') {
        lastError_ = kErrorInvalidParameter;
        return Claim::Failed;
    }
    const size_t slot = (size_t)(letter - L'A');
    bool heldElsewhere = false;
    const Fault *failure = nullptr;
    for (const Fault &f : faults_) {
        heldElsewhere = heldElsewhere || (f.kind == Fault::Kind::Held && f.letter == (char)letter);
        if (failure == nullptr && f.kind == Fault::Kind::ClaimError && f.letter == (char)letter) {
            failure = &f;
        }
    }
    // A ClaimError rule is looked at before Held, so with both rules on one letter the claim fails
    // with the rule's code. The first such rule in the list supplies that code.
    if (failure != nullptr) {
        lastError_ = failure->error;
        Trace(std::string("claim ") + (char)letter + ": error " + std::to_string(failure->error));
        return Claim::Failed;
    }
    if (heldElsewhere || claimed_[slot]) {
        lastError_ = kErrorAlreadyExists;
        Trace(std::string("claim ") + (char)letter + ": held by another updater");
        return Claim::Held;
    }
    claimed_[slot] = true;
    Trace(std::string("claim ") + (char)letter + ": ok");
    return Claim::Taken;
}

bool Machine::PollingStopped(char letter) const
{
    return letter >= 'A' && letter <= 'Z' && slots_[(size_t)(letter - 'A')].pollingStopped;
}

int Machine::PreventAsked(char letter) const
{
    return letter >= 'A' && letter <= 'Z' ? slots_[(size_t)(letter - 'A')].preventAsked : -1;
}

void Machine::AddFault(const Fault &fault)
{
    faults_.push_back(fault);
}

void Machine::UseVirtualClock(bool on)
{
    virtualClock_ = on;
    // The two clocks count from different starts. Without this, a switch from real time 5000 to
    // virtual time 0 would make the next unsigned difference in AdvanceDrives wrap to a huge step.
    lastAdvanceMs_ = NowMs();
}

uint64_t Machine::NowMs() const
{
    if (virtualClock_) {
        return virtualNowMs_;
    }
    return (SteadyNs() - realStartNs_) / 1000000u;
}

void Machine::Sleep(uint32_t milliseconds)
{
    // Virtual time is only added up and the call returns at once. The real sleep does not take the
    // lock, so it does not by itself keep another thread out of the device calls.
    if (virtualClock_) {
        std::unique_lock<std::recursive_mutex> hold(lock_);
        virtualNowMs_ += milliseconds;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

// Takes no lock of its own; TraceNote is the entry that does. A deferred line gets the virtual
// time at which it is finally written, not the time of its event.
void Machine::Trace(const std::string &line)
{
    if (trace_ == nullptr) {
        return;
    }
    if (inRequest_) {
        deferred_.push_back(line);  // follows the request's own line
        return;
    }
    if (virtualClock_) {
        *trace_ << '@' << virtualNowMs_ << ' ';
    }
    *trace_ << line << '\n';
    // Flushed line by line, so that a process ended by a signal leaves the lines traced up to
    // then.
    trace_->flush();
}

void Machine::TraceNote(const std::string &text)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    Trace(text);
}

unsigned Machine::GetDriveType(const wchar_t *rootPath)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    // "X:\" exactly.
    char letter = LetterOf(rootPath, 0);
    // The tests stop at the first mismatch, so a short path such as D: is not read past its
    // terminator.
    if (letter == 0 || rootPath[1] != L':' || rootPath[2] != L'\\' || rootPath[3] != L'\0') {
        return PLAT_DRIVE_NO_ROOT_DIR;
    }
    const Slot &s = *SlotFor(letter);
    if (s.gone) {
        return PLAT_DRIVE_NO_ROOT_DIR;
    }
    switch (s.kind) {
    case DriveKind::Disk:
        return PLAT_DRIVE_FIXED;
    case DriveKind::Removable:
        return PLAT_DRIVE_REMOVABLE;
    case DriveKind::Cdrom:
        return PLAT_DRIVE_CDROM;
    case DriveKind::None:
        break;
    }
    return PLAT_DRIVE_NO_ROOT_DIR;
}

Handle *Machine::OpenDevice(const wchar_t *devicePath, int access)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    // "\\.\X:" exactly.
    char letter = LetterOf(devicePath, 4);
    const char *mode = access == PLAT_ACCESS_PASSTHROUGH   ? "passthrough"
                       : access == PLAT_ACCESS_ATTRIBUTES ? "attributes"
                                                          : "?";
    if (devicePath[0] != L'\\' || devicePath[1] != L'\\' || devicePath[2] != L'.' ||
        devicePath[3] != L'\\' || letter == 0 || devicePath[5] != L':' || devicePath[6] != L'\0') {
        lastError_ = kErrorFileNotFound;
        Trace("open ?: " + std::string(mode) + " -> error 2");
        return nullptr;
    }
    std::string who = std::string("open ") + letter + ": " + mode;
    // Counted for every well-formed path, before anything can fail: if the first open of D: ends
    // in an error, the next attempt is still number 2 for the rules.
    uint32_t nth = ++openCounts_[(size_t)(letter - 'A')];
    if (const Fault *f = MatchOpenFault(faults_, letter, nth)) {
        lastError_ = f->error;
        Trace(who + " -> error " + std::to_string(f->error));
        return nullptr;
    }
    const Slot &s = *SlotFor(letter);
    if (s.kind == DriveKind::None || s.gone) {
        lastError_ = kErrorFileNotFound;
        Trace(who + " -> error 2");
        return nullptr;
    }
    if (access != PLAT_ACCESS_PASSTHROUGH && access != PLAT_ACCESS_ATTRIBUTES) {
        lastError_ = kErrorInvalidParameter;
        Trace(who + " -> error 87");
        return nullptr;
    }
    // The machine owns the handle; the pointer is valid until CloseDevice or ReleaseHandles
    // deletes it.
    Handle *h = new Handle{nextHandle_++, letter, access};
    handles_.push_back(h);
    Trace(who + " -> handle " + std::to_string(h->id));
    return h;
}

void Machine::CloseDevice(Handle *handle)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    // Looks the pointer up by its value before reading through it, so null or a pointer from
    // elsewhere is reported as misuse and not followed.
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end()) {
        Trace("close: invalid handle");
        misuse_.push_back("close of an invalid handle");
        return;
    }
    Trace(std::string("close ") + handle->letter + ": handle " + std::to_string(handle->id));
    handles_.erase(it);
    delete handle;
}

// Drives, fault rules and open counts stay as they are; only what belonged to the process goes.
void Machine::ReleaseHandles()
{
    for (Handle *h : handles_) {
        delete h;
    }
    handles_.clear();
    claimed_.fill(false);
}

int Machine::MediaChangeControl(Handle *handle, uint8_t prevent)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        lastError_ = kErrorInvalidHandle;
        Trace("mcn ?: invalid handle -> error 6");
        return 0;
    }
    Slot &s = *SlotFor(handle->letter);
    s.preventAsked = prevent;
    std::string who = std::string("mcn ") + handle->letter + ": prevent " + std::to_string(prevent);
    uint32_t error = 0;
    // Must come before the test of kind, since a vanished optical drive is still of kind Cdrom.
    if (s.gone) {
        error = kErrorDeviceNotConnected;
    } else if (s.kind != DriveKind::Cdrom) {
        error = kErrorInvalidFunction;
    }
    if (error != 0) {
        lastError_ = error;
        Trace(who + " -> error " + std::to_string(error));
        return 0;
    }
    if (prevent != 0) {
        for (Fault &f : faults_) {
            if (f.kind == Fault::Kind::Signal && f.at == Fault::At::PollingStop && f.request == 0) {
                // The signal comes while the stop is under way; an interruption's resume on the other
                // thread, if there is one within 2 s, takes effect before the stop does.
                f.request = 1;  // struck
                stopUnderWay_ = true;
                resumedMeanwhile_ = false;
                RaiseSignal(f);
                // The wait releases lock_ to let the other thread's resume in. It releases one
                // level only: if the caller already held the lock, the resume could not enter and
                // the full 2 s would pass. With a resume, the order is: it sets pollingStopped to
                // false, sets resumedMeanwhile_ and waits; then this thread wakes and sets it to
                // true, so polling ends up stopped.
                pollingChanged_.wait_for(hold, std::chrono::seconds(2), [&] { return resumedMeanwhile_; });
                stopUnderWay_ = false;
                s.pollingStopped = true;
                Trace(who + " -> ok");
                pollingChanged_.notify_all();
                return 1;
            }
        }
    }
    s.pollingStopped = prevent != 0;
    Trace(who + " -> ok");
    if (prevent == 0 && stopUnderWay_) {
        // Returns only once the stop under way has taken effect, so that it is traced before the
        // process can end.
        resumedMeanwhile_ = true;
        pollingChanged_.notify_all();
        pollingChanged_.wait_for(hold, std::chrono::seconds(2), [&] { return !stopUnderWay_; });
    }
    return 1;
}

void Machine::RaiseSignal(Fault &rule)
{
    Trace("signal " + rule.signal);
    // Without a raiser the signal counts as one that cannot be raised; the rule stays spent either
    // way.
    if (!raiser_ || !raiser_(rule.signal)) {
        Trace("signal " + rule.signal + ": cannot be raised here");
    }
}

// At most one rule strikes per wait: with two KeyWait rules, the second strikes at the next key
// wait.
void Machine::AtKeyWait()
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    for (Fault &f : faults_) {
        if (f.kind == Fault::Kind::Signal && f.at == Fault::At::KeyWait && f.request == 0) {
            f.request = 1;  // struck
            RaiseSignal(f);
            return;
        }
    }
}

// The machine is not owned and must outlive its installation. The clock choice is read here once,
// so UseVirtualClock has to come first for sleeps to be virtual.
void Install(Machine *machine)
{
    g_installed = machine;
    PlatSetSleepHook(machine != nullptr && machine->VirtualClock() ? SleepHook : nullptr);
    PlatSetClockHook(machine != nullptr ? ClockHook : nullptr);
    PlatSetDebugHook(machine != nullptr ? DebugHook : nullptr);
}

Machine *Installed()
{
    return g_installed;
}

}  // namespace kx28t::sim
