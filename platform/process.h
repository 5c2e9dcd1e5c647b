// Process services: console, keyboard, time, debugger output, temporary files, child processes and
// the executable's embedded data. Implemented once per operating system (Windows, POSIX).
//
// Paths are wide strings, as on Windows; the POSIX host converts them to UTF-8 at the boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Prepares the console and locale; called once by every program's main before anything else, and
// before anything is printed (POSIX: from here on SIGPIPE is ignored).
void PlatProcessInit(void);

// Narrow formatted console output of code page 932 text (printf). A console (or terminal) shows the
// characters in its own encoding (WriteConsoleW); redirected output receives the exact bytes.
void PlatPrintA(const char *format, ...);

// Wide formatted console output (wprintf); use %ls for wide strings and %lc for wide characters.
void PlatPrintW(const wchar_t *format, ...);

// Converts a narrow command-line argument to a wide one with its terminator (POSIX: from UTF-8;
// Windows: from the ANSI code page, MultiByteToWideChar); its length, 0 when it does not fit or is
// not valid text.
uint32_t PlatWideArgument(const char *argument, wchar_t *buffer, uint32_t bufferLength);

// Opens path for appending the run's log (CreateFileW with FILE_APPEND_DATA, FILE_SHARE_READ and
// OPEN_ALWAYS; POSIX: O_WRONLY|O_APPEND|O_CREAT, mode 0644): from then on every console text is also
// written to it in UTF-8, line by line, each line starting with the UTC time in ISO 8601. When it
// cannot be opened, or a write fails later, failureMessage (code page 932) and the path are printed
// once on the console and the log is given up; the run goes on. Non-zero when it was opened.
int PlatOpenLog(const wchar_t *path, const char *failureMessage);

// Writes one line of formatted code page 932 text to the log only (nothing without a log).
void PlatLogLine(const char *format, ...);

// Waits for one key press and returns it without echo (_getch); never blocks at end of input. On a
// console (or terminal) keys typed before the wait are discarded first (FlushConsoleInputBuffer).
int PlatGetKey(void);

// Non-zero when someone can answer a key wait: standard input is an interactive console (Windows:
// GetConsoleMode succeeds on it, the process has a console window, and it is not in Session 0) or
// a terminal (POSIX: isatty), or the key hook stands in for a keyboard; zero for a pipe, a file,
// no standard input at all, or a console that nobody sees.
int PlatKeyWaitPossible(void);

// Suspends the run for the given milliseconds (Sleep).
void PlatSleep(uint32_t milliseconds);

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t PlatTickCount(void);

// Writes a diagnostic text to the debugger output only (OutputDebugStringW).
void PlatDebugOutput(const wchar_t *text);

// Ends the process with the given status (exit), flushing the console.
void PlatExitProcess(int status);

// How many low bits of the process exit status a parent receives: 32 on Windows
// (GetExitCodeProcess), 8 on POSIX (waitpid gives the status modulo 256).
uint32_t PlatExitStatusBits(void);

// Fetches the run's private temporary folder, ending in a separator, into buffer: a folder of its
// own created inside the user's temporary folder (GetTempPathW) on the first call, that only the
// running user, the Administrators and SYSTEM can write to (POSIX: mode 0700), and removed with the
// last file deleted from it or at exit. The length without the terminator on success, the size
// needed when it does not fit (nothing is created then), 0 on failure.
uint32_t PlatGetTempPath(uint32_t bufferLength, wchar_t *buffer);

typedef struct PlatFile PlatFile;

// Creates a new file for binary writing (CreateFileW with CREATE_NEW); NULL on failure, also when a
// file of that name exists.
PlatFile *PlatCreateFile(const wchar_t *path);

// Writes count bytes sequentially (WriteFile); the number of bytes written.
size_t PlatWriteFile(PlatFile *file, const void *data, size_t count);

// Closes a file from PlatCreateFile (CloseHandle).
void PlatCloseFile(PlatFile *file);

// Deletes a file (DeleteFileW); non-zero on success.
int PlatDeleteFile(const wchar_t *path);

// Longest wait for a child process: one that has not ended by then is ended, and counts as not run.
enum { PLAT_CHILD_WAIT_LIMIT_MS = 120000 };

// Starts applicationPath with commandLine and the caller's standard handles, waits for it to end
// (at most PLAT_CHILD_WAIT_LIMIT_MS, then it is ended) and stores its exit status (CreateProcessW,
// WaitForSingleObject, GetExitCodeProcess); non-zero when the program ran to its end, zero when it
// could not be started (one debugger-output line says why) or was ended.
int PlatRunProcess(const wchar_t *applicationPath, wchar_t *commandLine, uint32_t *exitStatus);

// Runs programPath with argument as its one argument, as PlatRunProcess does, without a command
// line to split again where the system takes arguments one by one (POSIX: argv {program, argument});
// on Windows the command line is "\"<program>\" \"<argument>\"", refused when either holds '"'.
int PlatRunChild(const wchar_t *programPath, const wchar_t *argument, uint32_t *exitStatus);

// What the program does when its run is interrupted: called with ending non-zero when the
// interruption ends the run (returns the process exit status), with 0 when it does not (during the
// flash write; the return value is not used).
typedef int (*PlatInterruptHandler)(int ending);

// From now on an interruption of the run (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT, except one that
// was ignored when the program started; Windows: Ctrl+C, Ctrl+Break, closing the console, through
// SetConsoleCtrlHandler) is taken on a thread of its own, as the run's phase (PlatSetRunPhase)
// says. It ends the run in PLAT_PHASE_PREPARING and PLAT_PHASE_DOWNLOADING, and in
// PLAT_PHASE_FLASH_WRITE unless it is SIGINT, Ctrl+C or Ctrl+Break: the running child process is
// ended, the files made by PlatCreateFile and the private temporary folder are deleted, handler(1)
// is called and the process ends with the status it returns, while the rest of the program is held
// where it reaches the process services next. SIGINT, Ctrl+C and Ctrl+Break during the flash write
// call handler(0) the first time and nothing more. In PLAT_PHASE_OUTCOME_KNOWN any interruption ends
// the key wait under way or the next one (PlatGetKey returns -1) and nothing more. POSIX: SIGPIPE
// is ignored (output that cannot be written is dropped), as it is from PlatProcessInit on. A later
// call replaces the handler.
void PlatSetInterruptHandler(PlatInterruptHandler handler);

// The phases of a run, as far as an interruption is concerned.
enum {
    PLAT_PHASE_PREPARING = 0,      // before the download (the phase a run starts in)
    PLAT_PHASE_DOWNLOADING = 1,    // the image is on its way to the drive
    PLAT_PHASE_FLASH_WRITE = 2,    // from the commit on, while the drive writes its flash
    PLAT_PHASE_OUTCOME_KNOWN = 3,  // the outcome is known: a key wait and the clean-up remain
};

// Names the phase the run is in (PLAT_PHASE_*), for what an interruption does.
void PlatSetRunPhase(int phase);

// Non-zero once an interruption that ends the run is being handled; from then on the program only
// winds down (a full memory barrier: what the caller stored before is seen by the handler).
int PlatRunInterrupted(void);

// Read-only view of the executable's embedded data item RCDATA id (FindResourceW, LoadResource,
// LockResource, SizeofResource); NULL when the lookup or the load fails.
const void *PlatFindEmbeddedData(int id, uint32_t *size);
