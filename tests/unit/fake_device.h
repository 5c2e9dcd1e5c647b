// A scripted device host for unit tests: implements platform/device.h, records everything the
// product asks of it, and answers pass-through requests from a responder the test installs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/device.h"

namespace fake {

// What a drive does with one request.
struct Answer {
    enum Kind { Good, CheckCondition, DeviceControlFailure, OtherStatus } kind = Good;
    std::vector<uint8_t> data;              // copied into the data buffer of a request from the drive
    std::array<uint8_t, 32> sense{};        // placed in the sense area with CHECK CONDITION
    uint32_t error = 0;                     // system error code of a device-control failure
    uint32_t takesMs = 0;                   // time the drive takes to answer: advances the host's clock
    uint8_t status = 0;                     // SCSI status of OtherStatus, answered without sense

    static Answer good(std::vector<uint8_t> bytes = {});
    // CHECK CONDITION with fixed-format sense: key, ASC, ASCQ and the INFORMATION field.
    static Answer check(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t information = 0);
    static Answer failure(uint32_t errorCode);
    // Carried out, with a SCSI status other than GOOD and no sense data (BUSY is 08h).
    static Answer statusOnly(uint8_t scsiStatus);
    // The same answer, given after the drive has worked on the request for ms.
    Answer after(uint32_t ms) const;
};

// One pass-through request as the host received it, before it was answered.
struct Request {
    char letter = 0;
    ScsiPassThroughRequest received{};      // copy of the whole record on entry
    std::vector<uint8_t> dataOut;           // the bytes a request to the drive carried
    bool bufferZeroOnEntry = false;         // a request from the drive found its buffer all zero
    std::vector<uint8_t> cdb() const;       // the CdbLength bytes of the command block
};

struct Event {
    enum Kind { Open, OpenFailed, Close, PassThrough, MediaChange } kind;
    char letter;
    int access = 0;                         // PLAT_ACCESS_* of an open
    uint8_t prevent = 0;                    // of a media-change control
};

using Responder = std::function<Answer(const Request &)>;

struct Host {
    std::array<unsigned, 26> driveTypes{};           // by letter, PLAT_DRIVE_*
    std::map<char, uint32_t> openFailures;           // letter -> error code of a failing open
    uint32_t mediaChangeError = 0;                   // non-zero: media-change control fails with it
    std::string heldElsewhere;                       // letters whose drive another updater holds
    std::map<char, uint32_t> claimErrors;            // letters whose claim fails with this error code
    std::vector<std::wstring> claims;                // paths given to PlatClaimDrive
    Responder responder;                             // answers every pass-through request
    std::vector<Event> events;
    std::vector<Request> requests;
    std::vector<std::wstring> rootQueries;           // paths given to PlatGetDriveType
    std::vector<std::wstring> openPaths;             // paths given to PlatOpenDevice
    int openHandles = 0;
    int misuse = 0;                                  // requests on closed or wrongly opened handles, double closes
    // The machine's clock in milliseconds: pass-through requests advance it by their answer's
    // takesMs, and the unit fixture's sleep hook by the time slept; its low 32 bits are the
    // product's tick count (set it near 2^32 to see the wrap).
    uint64_t clockMs = 0;

    void setDrive(char letter, unsigned type) { driveTypes[letter - 'A'] = type; }
    int count(Event::Kind kind, char letter = 0) const;
};

// The host of the test program; reset() empties it (no drives, no script).
Host &host();
void reset();

}  // namespace fake
