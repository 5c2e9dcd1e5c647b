/*
 * Reads command-line options for the programs that run the simulated drive and turns them into
 * drive settings, fault rules and a trace stream. OptionReader walks the arguments, and
 * DriveOptions::Take handles one option per call, answering false for an option it does not know
 * so that the caller can try its own. Afterwards ApplyTo has to run before LoadSavedState, because
 * a saved state is meant to replace the settings from the options. Bad input ends the process with
 * a message and does not come back as an error value.
 */
#include "sim/options.h"

#include "sim/state_file.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace kx28t::sim {

// Does not return, so code after a call can rely on the input being good.
void UsageError(const char *program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    std::exit(64);
}

OptionReader::OptionReader(const char *program, const char *help, int argc, char **argv)
    : program_(program), help_(help), argc_(argc), argv_(argv)
{
}

bool OptionReader::Next()
{
    // Steps before reading, so the first call moves past the program name if at_ starts at 0.
    if (++at_ >= argc_) {
        return false;
    }
    option_ = argv_[at_];
    // Help ends the process as soon as it is reached: options before it have been handled by then,
    // those after it are not looked at.
    if (option_ == "--help" || option_ == "-h") {
        std::fputs(help_, stdout);
        std::exit(0);
    }
    return true;
}

std::string OptionReader::Value()
{
    if (at_ + 1 >= argc_) {
        Usage(option_ + " needs a value");
    }
    // Takes the next argument whatever it looks like, so the lone dash in --trace - is a value.
    // Each call consumes one argument, so an option must ask once per value.
    return argv_[++at_];
}

// Gives one part more than there are separators and keeps empty parts: "3,,7" gives "3", "" and
// "7", and an empty text gives one empty part.
std::vector<std::string> OptionReader::Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // For the last part, at is npos and the length is far too large; substr cuts it at the end
        // of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

uint32_t OptionReader::Number(const std::string &text, int base, uint32_t limit, const std::string &what) const
{
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // Overflow needs no check of errno: strtoull then returns its largest value, which exceeds any
    // 32-bit limit. "-1" wraps to that same value and is refused too. The test of end catches
    // trailing text such as "12x".
    if (text.empty() || *end != '\0' || v > limit) {
        Usage("bad " + what + " \"" + text + "\"");
    }
    return (uint32_t)v;
}

std::string HelpLines(std::initializer_list<HelpRow> rows)
{
    constexpr size_t kColumn = 24;  // where the text starts, counted from 0
    const std::string indent(kColumn, ' ');
    std::string out;
    for (const HelpRow &row : rows) {
        std::string head = std::string("  ") + row.usage;
        // A head of exactly 24 characters also moves its text to the next line, since no space
        // would be left between them: "--restart-old-firmware" with its two leading spaces is such
        // a case, while "--target-revision REV" makes 23 and stays on one line.
        if (head.size() < kColumn) {
            head.resize(kColumn, ' ');
        } else {
            head += '\n' + indent;
        }
        out += head;
        bool first = true;
        for (const std::string &line : OptionReader::Split(row.text, '\n')) {
            out += (first ? std::string() : indent) + line + '\n';
            first = false;
        }
    }
    return out;
}

std::string DriveOptionsHelp()
{
    return HelpLines({
        {"--target-revision REV", "the target drive's revision: 4 characters (default QM03), or 8 hex\n"
                                  "digits for raw bytes (00000000: an identity block of zeros there)"},
        {"--disc", "a readable disc in the target drive"},
        {"--tray-open", "the target drive's tray is open (and empty)"},
        {"--flash-seconds S", "how long the target drive's flash write takes (default 5)"},
        {"--flash-stuck", "the flash write never ends: the drive stays in long write"},
        {"--restart-not-ready S", "after the restart that ends the flash write, every command but\n"
                                  "INQUIRY is answered NOT READY, BECOMING READY 02/04/01 for S seconds"},
        {"--restart-attention-lost", "that restart's UNIT ATTENTION 06/29/00 is never reported"},
        {"--restart-flaps S", "for S seconds after that restart, answers alternate between a long\n"
                              "write (final count) and UNIT ATTENTION 06/29/00"},
        {"--restart-old-firmware", "the flash write ends without taking effect: the drive restarts on\n"
                                   "its old revision"},
        {"--progress N,N,...", "progress counts reported by successive polls during the flash write;\n"
                               "the write ends at the poll after the last"},
        {"--state FILE", "load the target drive's state from FILE when it exists (the drive\n"
                         "options above then do not apply to it) and save it when the program\n"
                         "ends, so that the next run meets the same drive"},
    });
}

std::string DriveFaultsHelp()
{
    return HelpLines({
        {"OP#N:check=KK/AA/QQ", "the N-th request with operation code OP (two hex digits, or * for\n"
                                "any code: then N is the request number) ends with CHECK CONDITION,\n"
                                "sense key KK, ASC AA, ASCQ QQ (hex); without #N, every request with\n"
                                "that code does"},
        {"OP#N:nosense", "... ends with CHECK CONDITION and NO SENSE (sense key 0): the\n"
                         "sense says nothing (check=00/00/00 is GOOD)"},
        {"OP#N:status=SS", "... ends with SCSI status SS (hex) and no sense data: 08 BUSY,\n"
                           "18 RESERVATION CONFLICT, 28 TASK SET FULL"},
        {"reset@N", "a bus reset before request N: every optical drive reports UNIT\n"
                    "ATTENTION 06/29/00 once and forgets an open download"},
    });
}

std::string TraceOptionHelp()
{
    return HelpLines({{"--trace FILE", "one line per event: each request with its answer, the drive's own\n"
                                       "events (misuse, flash, reset) and the host's (in kx28t-sim: opens,\n"
                                       "closes, media-change control, debugger output); '-' for standard\n"
                                       "error"}});
}

std::string HelpOptionHelp()
{
    return HelpLines({{"--help", "this text"}});
}

namespace {

// The option's value as seconds, 0 to a day.
double Seconds(OptionReader &reader)
{
    std::string v = reader.Value();
    char *end = nullptr;
    double seconds = std::strtod(v.c_str(), &end);
    // The range is written as a negated test because strtod accepts "nan": both comparisons are
    // false for it, so it is refused. Infinity fails the upper bound.
    if (v.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 86400)) {
        reader.Usage("bad " + reader.Option() + " \"" + v + "\"");
    }
    return seconds;
}

uint64_t Milliseconds(double seconds)
{
    // Adding a half rounds to the nearest millisecond: 2.0006 s becomes 2001 and 2.0004 s becomes
    // 2000. The upper bound in Seconds keeps the result at or below 86400000.
    return (uint64_t)(seconds * 1000.0 + 0.5);
}

}  // namespace

bool DriveOptions::Take(OptionReader &reader)
{
    const std::string &a = reader.Option();
    if (a == "--target-revision") {
        // 4 characters, or 8 hex digits for raw bytes.
        std::string v = reader.Value();
        // Length alone decides here, so "1234" is taken as four characters and not as hex digits.
        if (v.size() == 4) {
            revision = v;
        } else if (v.size() == 8 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            // Each pair of digits becomes one byte: 514D3033 gives the same revision as QM03. The
            // string may hold zero bytes, so its size counts and not a terminator.
            revision.clear();
            for (size_t i = 0; i < 8; i += 2) {
                revision += (char)std::strtoul(v.substr(i, 2).c_str(), nullptr, 16);
            }
        } else {
            reader.Usage("bad revision \"" + v + "\": expected 4 characters or 8 hex digits");
        }
    } else if (a == "--disc") {
        disc = true;
    } else if (a == "--tray-open") {
        trayOpen = true;
    } else if (a == "--flash-seconds") {
        flashSeconds = Seconds(reader);
    } else if (a == "--flash-stuck") {
        flashStuck = true;
    } else if (a == "--restart-not-ready") {
        restartNotReadySeconds = Seconds(reader);
    } else if (a == "--restart-flaps") {
        restartFlapSeconds = Seconds(reader);
    } else if (a == "--restart-attention-lost") {
        restartAttentionLost = true;
    } else if (a == "--restart-old-firmware") {
        restartOnOldFirmware = true;
    } else if (a == "--progress") {
        // A repeated --progress adds to the list and does not replace it, and so does a repeated
        // --fail. An empty count, as in "10,,20", is refused by Number.
        for (const std::string &n : OptionReader::Split(reader.Value(), ',')) {
            progress.push_back(reader.Number(n, 10, 0xFFFFFFFFu, "--progress count"));
        }
    } else if (a == "--state") {
        statePath = reader.Value();
    } else if (a == "--fail") {
        std::string message;
        std::optional<Fault> f = ParseFault(reader.Value(), &message);
        if (!f) {
            reader.Usage(message);
        }
        faults.push_back(*f);
    } else if (a == "--trace") {
        tracePath = reader.Value();
    } else {
        return false;
    }
    return true;
}

// Overwrites these fields whatever they held, so running it after a state was loaded would undo
// part of that state. The revision, the fault rules and the file paths are left for the caller to
// use.
void DriveOptions::ApplyTo(OpticalState &drive) const
{
    drive.disc = disc;
    drive.trayOpen = trayOpen;
    drive.flashDurationMs = Milliseconds(flashSeconds);
    drive.restartNotReadyMs = Milliseconds(restartNotReadySeconds);
    drive.restartFlapMs = Milliseconds(restartFlapSeconds);
    drive.restartAttentionLost = restartAttentionLost;
    drive.restartOnOldFirmware = restartOnOldFirmware;
    drive.flashNeverEnds = flashStuck;
    drive.progressScript = progress;
}

void DriveOptions::LoadSavedState(const char *program, OpticalState &drive) const
{
    if (statePath.empty()) {
        return;
    }
    // Opened only to see whether the file is there. A missing file is the normal first run and
    // keeps the drive as set up; one that opens but does not load ends the program.
    std::ifstream exists(statePath, std::ios::binary);
    if (exists && !LoadState(drive, statePath)) {
        UsageError(program, "cannot load the drive state from " + statePath);
    }
    // Reached with or without a saved file, as long as --state was given: the drive then starts
    // with no unit attention pending. Without --state the mark is left alone.
    drive.unitAttention = false;
}

// The result is null for no trace, which is also how Machine::SetTrace takes it. Otherwise it
// points to std::cerr or to the caller's own file object, which must therefore live as long as
// tracing goes on.
std::ostream *DriveOptions::OpenTrace(const char *program, std::ofstream &file) const
{
    if (tracePath.empty()) {
        return nullptr;
    }
    if (tracePath == "-") {
        return &std::cerr;
    }
    // Binary, so the lines end alike on every host.
    file.open(tracePath, std::ios::binary | std::ios::trunc);
    if (!file) {
        UsageError(program, "cannot write the trace to " + tracePath);
    }
    return &file;
}

}  // namespace kx28t::sim
