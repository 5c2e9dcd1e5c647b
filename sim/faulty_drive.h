// A drive with faults: the drive model behind the fault rules that a drive itself shows (a bus
// reset before a request, a status without sense data, CHECK CONDITION with given sense). Every
// transport that serves the model (the simulated machine, the TCMU ring) answers its requests
// through here; the faults of the host around a drive (device control, opens, claims, signals, a
// drive that is gone, slow answers) are the transport's own. Standard C++ only.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/drive_model.h"
#include "sim/fault_rules.h"

namespace kx28t::sim {

// SCSI status bytes of a drive's answer other than a Status rule's.
enum : uint8_t {
    kStatusGood = 0x00,
    kStatusCheckCondition = 0x02,
};

// Whether rules of kind are a drive's own (CheckCondition, Status, BusReset), as opposed to the
// host's.
bool IsDriveFault(Fault::Kind kind);

// Whether a bus reset comes before the request numbered `number`.
bool BusResetBefore(const RequestFaults &faults, uint32_t number);

// What a bus reset does to a drive: UNIT ATTENTION 06/29/00 pending once, an open download forgotten.
void ResetDrive(OpticalState &drive);

// The answer of a drive with faults.
struct FaultyAnswer {
    uint8_t status = kStatusGood;  // GOOD, CHECK CONDITION, or a Status rule's status
    Sense sense;                   // with CHECK CONDITION; all zero otherwise
    bool withSense = false;        // CHECK CONDITION with sense: return the sense data
    uint32_t transferred = 0;      // bytes placed in the data buffer; 0 unless GOOD
    const Fault *rule = nullptr;   // the Status or CheckCondition rule that answered in the drive's
                                   // place; NULL when the model answered
};

// Answers one request: a Status rule's status without sense, else a CheckCondition rule's sense
// without data, else model's answer (model is called only then); a sense becomes a status: GOOD
// when it is all zero, CHECK CONDITION otherwise, and always for a nosense rule (NO SENSE).
FaultyAnswer AnswerWithFaults(const RequestFaults &faults, const RequestPlace &place,
                              const std::function<DriveAnswer()> &model);

}  // namespace kx28t::sim
