// The state file of an optical drive: everything the drive holds, so that a later run finds the
// drive as the last one left it (a binary file of its own format, little-endian fields).
#pragma once

#include <string>

#include "sim/drive_model.h"

namespace kx28t::sim {

// Saves and loads an optical drive's state (a binary file); false on an I/O or format error.
bool SaveState(const OpticalState &state, const std::string &path);
bool LoadState(OpticalState &state, const std::string &path);

}  // namespace kx28t::sim
