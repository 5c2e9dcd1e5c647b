// The trace of a simulated machine: one line per event, in this format.
//
// Trace format, one event per line; with the virtual clock every line starts with "@MS " (the
// machine's time in milliseconds), with the real clock there is no time at all:
//   open E: passthrough -> handle 1          open E: attributes -> error 5
//   close E: handle 1
//   req 7 E: 3c 06 00 1e c0 00 00 01 00 00 00 00 | in 256 t60 -> good
//   req 9 E: 3b 06 00 00 00 00 00 40 00 00 00 00 | out 16384 t60 crc 1a2b3c4d -> check 05/2c/00
//   req 9 E: ... -> ioctl error 1117         (failed at the device-control level)
//   mcn E: prevent 1 -> ok                   (media-change control)
//   debug: text                              (debugger output, line feeds as \n)
//   misuse E: why                            (protocol misuse the drive refused)
//   reset / vanish E / flash E: start QM04 / flash E: done QM04 / flash E: lost
//   claim E: ok / claim E: held by another updater / claim E: error 5
// A request line shows the CDB bytes (CdbLength of them), the direction flag (in/out), the
// transfer length, the time-out in seconds, for data sent to a drive the CRC-32 of the data, and
// the answer: "good", "check KK/AA/QQ" (with " info N" when the INFORMATION field is valid),
// "status SS" (a status without sense data) or "ioctl error CODE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/drive_model.h"
#include "sim/faulty_drive.h"

namespace kx28t::sim {

// CRC-32 (the zlib polynomial) of data sent to a drive, as a request line shows it.
uint32_t Crc32(const uint8_t *data, size_t n);

// Two lower-case hex digits of the low byte of v.
std::string Hex2(unsigned v);

// The request line up to the answer: "req N L: cdb... | in|out LENGTH tSECONDS[ crc XXXXXXXX]";
// the CRC is shown for data sent to a drive (data non-NULL and length non-zero).
std::string TraceRequest(uint32_t number, char letter, const uint8_t *cdb, unsigned cdbLength, bool in,
                         uint32_t transferLength, uint32_t timeoutSeconds, const uint8_t *data);

// The answer part of a request line: " -> good" or " -> check KK/AA/QQ[ info N]".
std::string TraceAnswer(const Sense &sense);
// The same for a drive with faults: " -> status SS" when a Status rule answered.
std::string TraceAnswer(const FaultyAnswer &answer);

}  // namespace kx28t::sim
