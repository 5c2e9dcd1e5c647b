/*
 * Puts the fault rules a drive shows by itself in front of the drive model. For each request a
 * Status rule wins over a CheckCondition rule, and the model runs only when neither matches, so a
 * request answered by a rule leaves the drive's state as it was. A bus reset is a separate step
 * that the caller asks about and applies before it asks for the answer.
 */
#include "sim/faulty_drive.h"

namespace kx28t::sim {

bool IsDriveFault(Fault::Kind kind)
{
    return kind == Fault::Kind::CheckCondition || kind == Fault::Kind::Status || kind == Fault::Kind::BusReset;
}

bool BusResetBefore(const RequestFaults &faults, uint32_t number)
{
    return faults.At(Fault::Kind::BusReset, number, nullptr);
}

void ResetDrive(OpticalState &drive)
{
    drive.unitAttention = true;
    drive.downloadOpen = false;
}

FaultyAnswer AnswerWithFaults(const RequestFaults &faults, const RequestPlace &place,
                              const std::function<DriveAnswer()> &model)
{
    FaultyAnswer answer;
    if (const Fault *f = faults.Match(Fault::Kind::Status, place)) {
        // Answered by the target without reaching the drive's logic: a status, no sense.
        answer.status = f->status;
        answer.rule = f;
        return answer;
    }
    DriveAnswer drive;
    if (const Fault *f = faults.Match(Fault::Kind::CheckCondition, place)) {
        drive.sense = f->sense;  // no data
        answer.rule = f;
    } else {
        drive = model();
    }
    answer.sense = drive.sense;
    const bool noSenseRule = answer.rule != nullptr && answer.rule->noSense;
    // All three bytes must be zero for GOOD: 00/29/00 still becomes CHECK CONDITION, though its
    // sense key is zero.
    if (!noSenseRule && drive.sense.key == 0 && drive.sense.asc == 0 && drive.sense.ascq == 0) {
        answer.transferred = drive.transferred;
    } else {
        answer.status = kStatusCheckCondition;
        answer.withSense = true;
    }
    return answer;
}

}  // namespace kx28t::sim
