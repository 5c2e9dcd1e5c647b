// What every device host must do alike, and how each host stages it.
//
// contract_test.cpp holds the cases, written against platform/device.h only; it is linked once per
// device host, together with one implementation of ContractHost that knows how to bring that
// host's machine into the situation a case needs (script a fake kernel, set up a simulated drive,
// or find a real drive that behaves so). A host that cannot stage a situation says why, and the
// case is skipped visibly.
#pragma once

#include <ostream>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx28t::contract {

enum class Outcome {
    Good,            // carried out, SCSI status GOOD
    CheckCondition,  // carried out, CHECK CONDITION with sense
    OtherStatus,     // carried out, another SCSI status (status) without sense data
    DeviceFailure,   // not carried out: the request failed below the drive
};

enum : uint8_t { kAnyQualifier = 0xFF };

// One pass-through request and how it must end.
struct PassCase {
    const char *name;
    std::vector<uint8_t> cdb;     // CdbLength is its size
    uint8_t direction;            // SCSI_DIR_IN or SCSI_DIR_OUT
    uint32_t length;              // transfer length
    uint32_t timeoutSeconds;
    Outcome outcome;
    uint8_t senseKey, asc, ascq;  // CheckCondition; ascq kAnyQualifier takes any qualifier
    uint8_t status = 0;           // OtherStatus
};

// A case shows as its name in test names and failures.
inline void PrintTo(const PassCase &c, std::ostream *os) { *os << c.name; }

struct Staged {
    std::string skip;             // empty when staged; otherwise why this host cannot
    wchar_t letter = 0;           // the drive the request goes to
};

class ContractHost {
public:
    virtual ~ContractHost() = default;

    // Brings the machine to its starting point before each test; checks left-overs after it.
    virtual void SetUp() {}
    virtual void TearDown() {}

    // Arranges for the next pass-through request, which will be c, to end as c says.
    virtual Staged Arrange(const PassCase &c) = 0;
    // INQUIRY bytes 8.. of the drive that answers GOOD to an identity read.
    virtual std::string Identity() = 0;
    // The time-out in milliseconds under which the transport ran the last request, when the host
    // lets it be seen.
    virtual std::optional<uint32_t> LastTimeoutMs() = 0;

    // An optical drive's letter, and a letter with no drive at all.
    virtual wchar_t OpticalLetter() = 0;
    virtual wchar_t NonOpticalLetter() = 0;

    // Takes away the rights to open the optical drive's device (DenyOpen), or the rights to
    // change its media-change polling on a handle already open (DenyPollingControl); empty when in
    // force, otherwise why this host cannot. AllowAccess gives all rights back.
    virtual std::string DenyOpen() = 0;
    virtual std::string DenyPollingControl() = 0;
    virtual void AllowAccess() = 0;
    // The error code the host reports for an open refused for want of rights.
    virtual uint32_t AccessDeniedCode() = 0;

    // Whether the system's media-change polling of the optical drive is stopped now, when the
    // host lets it be seen.
    virtual std::optional<bool> PollingStopped() = 0;
    // Empty when the system under the host carries out media-change control; otherwise why not.
    virtual std::string PollingControlMissing() { return ""; }
};

// The host this test program was linked for.
ContractHost &Host();

}  // namespace kx28t::contract
