// Command-line options of the simulator programs (kx28t-sim, kx28t-tcmu): the walk over argv with
// the usage errors (exit status 64) and --help, the options of a target drive that both take, and
// the help paragraphs of those options, written once for both programs' --help. Standard C++ only.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "sim/drive_model.h"
#include "sim/fault_rules.h"

namespace kx28t::sim {

// One paragraph of a program's help: an option or a fault rule, and what it does.
struct HelpRow {
    const char *usage;  // "--flash-seconds S", "reset@N"
    const char *text;   // its lines, separated by '\n'
};

// rows as --help prints them: "  USAGE" padded to column 25 (alone on its line when longer), the
// text's lines from column 25.
std::string HelpLines(std::initializer_list<HelpRow> rows);

// The paragraphs both programs print: the target drive's options (--target-revision to --state),
// the fault rules a drive itself shows (OP#N:check=..., OP#N:status=..., reset@N), --trace and
// --help.
std::string DriveOptionsHelp();
std::string DriveFaultsHelp();
std::string TraceOptionHelp();
std::string HelpOptionHelp();

// "PROGRAM: message" and a pointer to --help on standard error; ends the program with 64.
[[noreturn]] void UsageError(const char *program, const std::string &message);

class OptionReader {
public:
    // program names the program in usage errors; help is the --help text.
    OptionReader(const char *program, const char *help, int argc, char **argv);

    // Moves to the next option; false when there is none. --help and -h print the help text and
    // end the program with 0.
    bool Next();
    const std::string &Option() const { return option_; }
    // The option's value: the next argument (a usage error when there is none).
    std::string Value();

    [[noreturn]] void Usage(const std::string &message) const { UsageError(program_, message); }

    // text cut at every separator ("" gives one empty part).
    static std::vector<std::string> Split(const std::string &text, char separator);
    // A whole number in base up to limit; a usage error "bad WHAT "text"" otherwise.
    uint32_t Number(const std::string &text, int base, uint32_t limit, const std::string &what) const;

private:
    const char *program_;
    const char *help_;
    int argc_;
    char **argv_;
    int at_ = 0;
    std::string option_;
};

// The options of a target drive: --target-revision, --disc, --tray-open, --flash-seconds,
// --flash-stuck, --restart-not-ready, --restart-flaps, --restart-attention-lost,
// --restart-old-firmware, --progress, --state, --fail, --trace.
struct DriveOptions {
    std::string revision = "QM03";  // raw bytes when given as 8 hex digits
    bool disc = false;
    bool trayOpen = false;
    double flashSeconds = 5;
    bool flashStuck = false;
    double restartNotReadySeconds = 0;
    double restartFlapSeconds = 0;
    bool restartAttentionLost = false;
    bool restartOnOldFirmware = false;
    std::vector<uint32_t> progress;
    std::string statePath;
    std::vector<Fault> faults;
    std::string tracePath;

    // Takes the reader's current option when it is one of these; false when it is not.
    bool Take(OptionReader &reader);
    // The drive's tray, disc, flash write, restart and progress as the options say.
    void ApplyTo(OpticalState &drive) const;
    // With --state naming a file that exists, the drive's state from it (a usage error of program
    // when it cannot be read). A saved drive has no pending unit attention: between two runs the
    // system's own polling has taken it.
    void LoadSavedState(const char *program, OpticalState &drive) const;
    // Where --trace goes: nullptr without it, standard error for "-", else file, opened (a usage
    // error of program when it cannot be written).
    std::ostream *OpenTrace(const char *program, std::ofstream &file) const;
};

}  // namespace kx28t::sim
