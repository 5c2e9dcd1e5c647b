// The simulated machine's pass-through requests: the host's side of each request (its handle, the
// record, device-control failures, a drive that is gone) around a drive with faults
// (sim/faulty_drive.h).
#include "sim/machine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "sim/faulty_drive.h"
#include "sim/trace.h"

namespace kx28t::sim {

// The callbacks capture this and the letter, so the report must not outlive the machine. Misuse is
// recorded even when no trace is set.
DriveReport Machine::ReportFor(char letter)
{
    DriveReport report;
    report.misuse = [this, letter](const std::string &why) {
        misuse_.push_back(std::string(1, letter) + ": " + why);
        Trace(std::string("misuse ") + letter + ": " + why);
    };
    report.flash = [this, letter](const std::string &event) {
        Trace(std::string("flash ") + letter + ": " + event);
    };
    return report;
}

// Drives do not run by themselves; they catch up when a request or a poll arrives. With the last
// step at 1000 ms and now 3500, each busy optical drive moves on by 2500 ms.
void Machine::AdvanceDrives()
{
    uint64_t now = NowMs();
    uint64_t delta = now - lastAdvanceMs_;
    // Moved on even when no drive is busy, so that idle time is not charged to a flash that starts
    // later.
    lastAdvanceMs_ = now;
    for (size_t i = 0; i < slots_.size(); i++) {
        Slot &s = slots_[i];
        if (s.kind != DriveKind::Cdrom || s.gone || !(s.optical.flashing || s.optical.restarted)) {
            continue;
        }
        AdvanceDrive(s.optical, delta, ReportFor((char)('A' + i)));
    }
}

void Machine::OtherProgramPolls(char letter)
{
    Slot *s = SlotFor(letter);
    if (s == nullptr || s->kind != DriveKind::Cdrom || s->gone) {
        return;
    }
    // Catches up first, so the poll meets the drive as it is now, perhaps with a flash write that
    // has ended since the last request.
    AdvanceDrives();
    uint8_t cdb[16] = {};  // TEST UNIT READY
    DriveRequest r;
    r.cdb = cdb;
    r.cdbLength = (uint32_t)sizeof cdb;
    r.dataIn = true;
    // Goes straight to the model: no fault rule applies, and the request counters stay put, so
    // polls do not shift the numbers that rules refer to.
    DriveAnswer answer = AnswerDriveRequest(s->optical, r, ReportFor(letter));
    Trace(std::string("poll ") + letter + ": another program's TEST UNIT READY" + TraceAnswer(answer.sense));
}

void Machine::DriveGone(char letter)
{
    Slot *gone = SlotFor(letter);
    // The test of gone makes a second Vanish for the same letter do nothing, so it is traced once.
    if (gone == nullptr || gone->kind == DriveKind::None || gone->gone) {
        return;
    }
    gone->gone = true;
    Trace(std::string("vanish ") + letter);
    OpticalState &d = gone->optical;
    // Pulled out: whatever was under way is lost, and the installed firmware stays. When it comes
    // back, the system's own enumeration has taken its power-on unit attention.
    if (d.flashing) {
        Trace(std::string("flash ") + letter + ": lost");
    }
    d.flashing = false;
    d.flashElapsedMs = 0;
    d.progressPolls = 0;
    d.downloadOpen = false;
    d.unitAttention = false;
}

int Machine::PassThrough(Handle *handle, ScsiPassThroughRequest *request)
{
    std::unique_lock<std::recursive_mutex> hold(lock_);
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        lastError_ = kErrorInvalidHandle;
        Trace("req ?: invalid handle -> ioctl error 6");
        return 0;
    }
    const char letter = handle->letter;
    Slot &slot = *SlotFor(letter);
    ScsiPassThroughDirect &h = request->spt;
    RequestPlace place;
    place.opcode = h.Cdb[0];
    // Both counts run over all letters: an INQUIRY to D: and then one to E: are the first and
    // second of that code. A request refused further down has been counted too, but one on an
    // invalid handle has not.
    place.number = ++requests_;
    place.nth = ++opcodeCounts_[place.opcode];
    std::optional<Fault> chosen;
    if (chooser_) {
        // Called with lock_ held; being recursive, the lock lets the chooser call Sleep. Time that
        // passes there is given to the drives by AdvanceDrives below.
        chosen = chooser_(letter, place.number, h);
    }
    RequestFaults faults;
    faults.rules = &faults_;
    faults.chosen = chosen ? &*chosen : nullptr;

    // The reset reaches the optical drives of all letters, not just this one, and it happens even
    // if the request then fails at the device-control level.
    if (BusResetBefore(faults, place.number)) {
        Trace("reset");
        for (Slot &s : slots_) {
            if (s.kind == DriveKind::Cdrom) {
                ResetDrive(s.optical);
            }
        }
    }

    const bool in = h.DataIn == SCSI_DIR_IN;
    // The request's line is made only for a trace: its data checksum costs a pass over the data.
    std::string line =
        trace_ == nullptr ? std::string()
                          : TraceRequest(place.number, letter, h.Cdb, std::min<unsigned>(h.CdbLength, 16), in,
                                         h.DataTransferLength, h.TimeOutValue, (const uint8_t *)h.DataBuffer);

    // Used only before inRequest_ is set, so its line is written at once. It leaves the record's
    // status, sense and length as the caller filled them.
    auto ioctlFailure = [&](uint32_t error) {
        lastError_ = error;
        Trace(line + " -> ioctl error " + std::to_string(error));
        if (observer_) {
            observer_(letter, place.number, *request, false);
        }
        return 0;
    };

    if (slot.gone) {
        return ioctlFailure(kErrorDeviceNotConnected);
    }
    if (handle->access != PLAT_ACCESS_PASSTHROUGH) {
        misuse_.push_back(std::string(1, letter) + ": pass-through on a handle opened for attributes");
        return ioctlFailure(kErrorAccessDenied);
    }
    // The record must be the one the drive stack expects.
    if (h.Length != sizeof(ScsiPassThroughDirect) ||
        h.SenseInfoOffset != offsetof(ScsiPassThroughRequest, SenseBuf) ||
        h.SenseInfoLength > sizeof request->SenseBuf ||
        (h.CdbLength != 6 && h.CdbLength != 10 && h.CdbLength != 12 && h.CdbLength != 16) ||
        (h.DataTransferLength > 0 && h.DataBuffer == nullptr) ||
        (h.DataIn != SCSI_DIR_IN && h.DataIn != SCSI_DIR_OUT)) {
        misuse_.push_back(std::string(1, letter) + ": malformed pass-through request");
        return ioctlFailure(kErrorInvalidParameter);
    }
    // Comes after the checks of the record, so a malformed request is noted as misuse even where a
    // rule would have failed it anyway.
    if (const Fault *f = faults.Match(Fault::Kind::IoctlError, place)) {
        return ioctlFailure(f->error);
    }

    // Set before the drives advance, so that a flash event found while catching up is traced below
    // the request that brought it to light.
    inRequest_ = true;
    AdvanceDrives();
    FaultyAnswer answer = AnswerWithFaults(faults, place, [&] {
        DriveAnswer model;
        if (slot.kind != DriveKind::Cdrom) {
            model.sense = Sense{0x05, 0x20, 0x00, 0, false};  // no MMC device behind a disk letter
            return model;
        }
        // The whole CDB array goes to the drive, so it checks every byte of it.
        DriveRequest r;
        r.cdb = h.Cdb;
        r.cdbLength = (uint32_t)sizeof h.Cdb;
        r.dataIn = in;
        r.data = (uint8_t *)h.DataBuffer;
        r.dataLength = h.DataTransferLength;
        return AnswerDriveRequest(slot.optical, r, ReportFor(letter));
    });

    // Cleared for every carried request, so that sense from an earlier use of the record cannot
    // pass for this answer's.
    std::memset(request->SenseBuf, 0, sizeof request->SenseBuf);
    h.ScsiStatus = answer.status;
    if (answer.withSense) {
        FixedSense(answer.sense, request->SenseBuf, h.SenseInfoLength);
    }
    // A read reports what was really placed: 96 bytes asked and 36 delivered come back as 36, and
    // CHECK CONDITION as 0. A write keeps its length.
    if (in) {
        h.DataTransferLength = answer.transferred;
    }
    // Must be false before the lines below: otherwise Trace would push the request's own line onto
    // deferred_, and then the notes as well while the loop walks that same vector.
    inRequest_ = false;
    if (trace_ != nullptr) {
        line += TraceAnswer(answer);
    }
    Trace(line);
    for (const std::string &note : deferred_) {
        Trace(note);
    }
    deferred_.clear();
    if (observer_) {
        observer_(letter, place.number, *request, true);
    }

    // Signals and vanishing come last, once the answer is stored, traced and observed. Requests
    // that failed at the device-control level have already returned and set off neither.
    for (Fault &f : faults_) {
        if (FaultAtRequest(f, Fault::Kind::Signal, place.number)) {
            RaiseSignal(f);
        }
    }
    std::vector<char> vanishing;
    faults.At(Fault::Kind::Vanish, place.number, &vanishing);
    for (char who : vanishing) {
        DriveGone(who);
    }
    return 1;
}

}  // namespace kx28t::sim
