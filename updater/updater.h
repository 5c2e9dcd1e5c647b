// Update program: entry point, target selection, message table, update sequence, and the package
// extraction and verifier run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "updater/outcomes.h"
#include "verifier/package_format.h"

// Process exit status of a run.
enum {
    EXIT_UPDATED_OR_NOTHING_TO_DO = 0,  // drive updated, no target, already latest, no update needed
    EXIT_REFUSED = 1,                   // refused before anything was written to the drive
    EXIT_UPDATE_FAILED = 2,             // failed after the download began
    EXIT_INTERRUPTED = 3,               // interrupted (Ctrl+C, a closed console, SIGTERM, SIGHUP)
    EXIT_COMMAND_LINE = 4,              // the command line could not be taken: nothing was done
    // With /quiet, the refusals a deployment tool retries later have statuses of their own: where
    // the exit status holds 16 bits (Windows) both are EXIT_RETRY_LATER, the status that deployment
    // tools retry without being told (ERROR_INSTALL_ALREADY_RUNNING); where it holds 8 (POSIX), each
    // has its own.
    EXIT_RETRY_LATER = 1618,
    EXIT_RETRY_DISC_INSERTED = 20,  // a disc is in the drive
    EXIT_RETRY_DRIVE_IN_USE = 21,   // another updater holds the drive
    // /check: detection only.
    EXIT_CHECK_UP_TO_DATE = 0,       // the package's revision, or one it does not replace, is installed
    EXIT_CHECK_UPDATE_APPLIES = 10,  // an installed revision the package replaces
    EXIT_CHECK_NO_TARGET = 11,       // no target drive (at the /drive letter)
    EXIT_CHECK_CANNOT_TELL = 12,     // the drive could not be read, or another updater holds it
};

// What the command line asks for (ParseArguments); all zero: the plain interactive update.
typedef struct UpdaterOptions {
    uint8_t quiet;       // /quiet: no key waits, one line for each progress step
    uint8_t check;       // /check: detection only
    uint8_t version;     // --version
    uint8_t help;        // /? or --help
    wchar_t drive;       // /drive X: the target's letter in upper case; 0: the lowest letter
    const wchar_t *log;  // /log FILE; NULL: no log
    uint32_t given;      // bit i: SwitchRows[i] was given
    uint8_t refused;     // an argument could not be taken: the run does nothing (EXIT_COMMAND_LINE)
} UpdaterOptions;
extern UpdaterOptions Switches;

// The program's version, as its version resource gives it.
extern const char UpdaterVersion[];

// One switch: its names (lower-case ASCII, given as /name or --name without regard to case; the
// second NULL when it has one), how its value is checked (NULL: it takes none; the value is the next
// argument, whatever it looks like), what it sets in Switches (value NULL without one), its part of
// the usage line and its help line without the line end (code page 932).
typedef struct SwitchRow {
    const char *names[2];
    int (*valueCheck)(const wchar_t *value);
    void (*take)(const wchar_t *value);
    const char *usage;
    const char *help;
} SwitchRow;
extern const SwitchRow SwitchRows[];
extern const int SwitchRowCount;

// Every exit status, with its line of the help (code page 932).
typedef struct ExitStatusRow {
    int status;
    const char *help;
} ExitStatusRow;
extern const ExitStatusRow ExitStatusRows[];
extern const int ExitStatusRowCount;

// Reads the switches into Switches, by SwitchRows. Each argument that cannot be taken (an unknown
// switch, a word that is not a switch, a switch without its value or with a value its check
// refuses, an argument that could not be converted to text: NULL in argv) is reported in one line,
// and Switches.refused is set. argv holds argc arguments without the program's name.
void ParseArguments(int argc, const wchar_t *const *argv);

// Reports that the command line has more arguments, or longer ones, than the program holds, and sets
// Switches.refused.
void RefuseCommandLineTooLong(void);

// The usage line (the help's first line), and the whole help: usage, one line for each switch and
// one for each exit status.
void PrintUsageLine(void);
void PrintHelp(void);

// The switches given, for the log's start line: " (/name)" for each, in SwitchRows' order, with the
// letter for /drive (" (/drive E:)"); empty without switches. Cut at size with its terminator.
void DescribeSwitchesGiven(char *buffer, size_t size);

// Fixed view of the one package the updater carries (its layout is verifier/package_format.h), and
// the drive's buffer addresses.
enum : uint32_t {
    PACKAGE_RESOURCE_ID = 101,
    VERIFIER_RESOURCE_ID = 104,
    PACKAGE_SIZE = PKG_SHIPPED_TOTAL_LEN,      // 4 + image + 2 + signature
    IMAGE_OFFSET = PKG_SHIPPED_IMAGE_OFFSET,   // the image follows the 4-byte length field
    IMAGE_LENGTH = PKG_SHIPPED_IMAGE_LEN,
    PIECE_SIZE = 0x4000,             // one WRITE BUFFER: 128 pieces make the image
    IDENTITY_BLOCK_ADDRESS = 0x1EC000,
    IDENTITY_BLOCK_LENGTH = 256,
    IDENTITY_BLOCK_REVISION = 24,    // installed revision, 4 bytes
};

// Bounds of the end of the flash write, from the commit to the identity block read back; the time
// limit is measured on the system's clock (PlatTickCount).
enum : uint32_t {
    MONITOR_LONG_WRITE_PAUSE_MS = 500,  // after a "long write in progress" report
    MONITOR_OTHER_PAUSE_MS = 100,       // after any other answer that does not end the wait
    MONITOR_LIMIT_MS = 10 * 60 * 1000,  // a drive that has not answered the read-back by then has failed
    MONITOR_MAX_UNREACHED_POLLS = 50,   // consecutive requests that never reached the drive: it is gone
    MONITOR_WRITE_OVER_POLLS = 3,       // after a long write, polls in a row reporting another sense
};

// Paths of the run's private temporary folder longer than this do not leave room in the
// 260-character buffers for the quoted command line "<folder>PKGAUTH.EXE" "<folder>FW.bin" (2T + 22
// characters and the zero). The private folder adds "kx28t-XXXXXXXX" and a separator (15
// characters on Windows, 13 on POSIX) to the user's temporary folder, which may therefore have at
// most 103 characters on Windows.
enum { TEMP_PATH_BUFFER_CHARS = 260, TEMP_FOLDER_MAX_CHARS = 118 };

// The whole run as Switches ask: a command line that could not be taken (the usage line,
// EXIT_COMMAND_LINE, nothing else done), help, version, detection (CheckFirmware), or target search,
// polling stop, update, with the run's log; every one ends through EndRun (updater/run_end.h), which
// resumes the polling and shows the outcome. Returns the exit status.
int UpdaterMain(void);

// Detection only (/check): finds the target, reads its identity and installed revision and prints
// one line "E: <identity> <revision> <verdict>", on a line of its own after a device error text;
// sends the drive nothing that changes it and leaves its polling alone. Without a target, an
// optical drive that could not be asked makes the answer "cannot tell" ("D: - ???? cannot-tell"):
// "no target" only when every optical drive answered. Returns one of the OUTCOME_CHECK_ outcomes.
enum Outcome CheckFirmware(void);

// Sets TargetDriveIndex to the first optical drive whose identity contains "VORTELIXBD-RE KX28T"
// and returns non-zero; without one, TargetDriveIndex is -1 and it returns 0 having printed nothing
// of its own. Sets UnaskedDriveIndex as well.
uint8_t FindTargetDrive(void);

// The first optical drive (at the /drive letter) whose identity the last FindTargetDrive could not
// read, before the target if one was found: its device could not be opened, the request was not
// carried, or the drive answered with another status than GOOD. -1 when every drive asked answered.
extern int8_t UnaskedDriveIndex;

// Runs the update on the target drive; returns the outcome, for EndRun to show.
enum Outcome UpdateFirmware(void);

// Writes the package and the embedded verifier to the temporary folder, runs the verifier on the
// package and deletes both files; non-zero only when the verifier ran and exited with status 0.
uint8_t VerifyFirmwarePackage(const uint8_t *package, uint32_t packageSize);
