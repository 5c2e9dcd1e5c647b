// Runs the updater's entry point in this process on a simulated machine, as kx28t-sim runs it in a
// process of its own: the machine kx28t-sim builds without drive options (C: a disk, D: an optical
// drive of another make, E: the target drive at QM03), the virtual clock, the built package, and
// what the run leaves read back into a SimRun like a child's.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace simtest {

struct InProcessOptions {
    std::vector<std::string> faults;  // fault rules, as kx28t-sim --fail takes them
    std::string statePath;            // as kx28t-sim --state: E's state, loaded when present, saved at the end
    std::string verifier;             // the verifier's bytes (embedded item 104)
    std::string keys = "x";           // the keys for the key waits; when used up, end of input
};

SimRun RunInProcess(const InProcessOptions &options);

}  // namespace simtest
