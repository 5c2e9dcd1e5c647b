// Fault rules: faults injected into the requests a drive receives, parsed from their text form
// (see kx28t-sim --help) and matched against each request or open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/drive_model.h"

namespace kx28t::sim {

// A fault injected into the machine. Request numbers count every pass-through request the
// machine receives, from 1, in order; "occurrence" counts the requests with the rule's opcode.
struct Fault {
    enum class Kind {
        IoctlError,      // the request fails at the device-control level with error
        CheckCondition,  // the request ends with CHECK CONDITION and sense
        Status,          // the request ends with SCSI status `status` and no sense data
        OpenError,       // opening letter fails with error (every open, or the occurrence-th)
        Vanish,          // letter's drive is gone once request number `request` was answered
        BusReset,        // a bus reset before request number `request`
        Held,            // another updater holds letter's drive (its claim is refused)
        ClaimError,      // the claim of letter's drive fails with error
        Signal,          // the process receives signal `signal` at the moment `at` names
    };
    // Where a Signal rule strikes.
    enum class At {
        Request,      // once request number `request` was answered
        PollingStop,  // while the first media-change stop is under way, before it takes effect
        KeyWait,      // during the first key wait
    };
    Kind kind = Kind::IoctlError;
    int opcode = -1;            // -1: any opcode
    uint32_t occurrence = 0;    // n-th request with that opcode (or n-th open); 0 = every one
    uint32_t request = 0;       // Vanish, BusReset
    char letter = 0;            // OpenError, Vanish, Held, ClaimError
    uint32_t error = 0;         // IoctlError, OpenError, ClaimError
    Sense sense;                // CheckCondition
    bool noSense = false;       // CheckCondition: NO SENSE (sense all zero), still CHECK CONDITION
    uint8_t status = 0;         // Status
    std::string signal;         // Signal: INT, TERM, HUP, QUIT, PIPE, or KILL (the process ends at once)
    At at = At::Request;        // Signal
};

// Parses one fault rule (see kx28t-sim --help); std::nullopt with message set when malformed.
std::optional<Fault> ParseFault(const std::string &rule, std::string *message);

// Where a request stands among those a transport received: its number (from 1, every request
// counts) and the nth request with its operation code.
struct RequestPlace {
    uint8_t opcode = 0;
    uint32_t number = 0;
    uint32_t nth = 0;
};

// The faults one request meets: the rules, and a fault chosen for this request alone (NULL: none)
// that takes the place of a rule of its kind.
struct RequestFaults {
    const std::vector<Fault> *rules = nullptr;
    const Fault *chosen = nullptr;

    // The chosen fault when it is of kind, else the first rule of kind (IoctlError, CheckCondition
    // or Status) that matches the request; NULL when none does.
    const Fault *Match(Fault::Kind kind, const RequestPlace &place) const;
    // Whether a rule of kind (BusReset, Vanish) names request number `number`, or the chosen fault
    // is of kind; letters, when not NULL, receives the letter of each.
    bool At(Fault::Kind kind, uint32_t number, std::vector<char> *letters) const;
};

// The first OpenError rule for the nth open of letter; NULL when none.
const Fault *MatchOpenFault(const std::vector<Fault> &faults, char letter, uint32_t nth);

// Whether a rule of kind (Vanish or BusReset) names request number `number`.
bool FaultAtRequest(const Fault &fault, Fault::Kind kind, uint32_t number);

}  // namespace kx28t::sim
