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

// Hands every console text (PlatPrintA, PlatPrintW, from any caller) to tee as well, converted to
// UTF-8, before it is shown; NULL: none. The caller keeps the text only for the call.
typedef void (*PlatConsoleTee)(const char *utf8, size_t length);
void PlatSetConsoleTee(PlatConsoleTee tee);

typedef struct PlatLogFile PlatLogFile;

// Opens path for appending (CreateFileW with FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS and
// FILE_FLAG_OPEN_REPARSE_POINT; POSIX: O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW, mode 0644), readable
// by others while it is written; NULL when it cannot be opened or is not a plain file (a link as
// the last component, a FIFO or pipe, a device, a folder).
PlatLogFile *PlatOpenAppendFile(const wchar_t *path);

// Appends count bytes at the end of file; non-zero when all of them were written.
int PlatAppendFile(PlatLogFile *file, const char *data, size_t count);

// Closes a file from PlatOpenAppendFile.
void PlatCloseAppendFile(PlatLogFile *file);

// Waits for one key press and returns it without echo (_getch); never blocks at end of input. On a
// console (or terminal) keys typed before the wait are discarded first (FlushConsoleInputBuffer).
int PlatGetKey(void);

// What the host knows of the standard input, for the updater's key-wait decision.
typedef struct PlatInputFacts {
    int console;        // Windows: GetConsoleMode succeeds on the input handle
    int consoleWindow;  // Windows: the process has a console window (GetConsoleWindow)
    uint32_t sessionId; // Windows: ProcessIdToSessionId of the process; Session 0 is the services'
    int terminal;       // POSIX: standard input is a terminal (isatty)
    int foreground;     // POSIX: the process is in that terminal's foreground process group
                        // (tcgetpgrp(0) == getpgrp())
    int keyStandIn;     // a test runner's key hook stands in for the keyboard
} PlatInputFacts;

// The facts about standard input now (or those a test runner's hook gives).
PlatInputFacts PlatInputFactsNow(void);

// Suspends the run for the given milliseconds (Sleep).
void PlatSleep(uint32_t milliseconds);

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
uint32_t PlatTickCount(void);

// Writes a diagnostic text to the debugger output only (OutputDebugStringW).
void PlatDebugOutput(const wchar_t *text);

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

// The interruptions the process services deliver.
enum {
    PLAT_INTERRUPT_KEYBOARD = 1,  // SIGINT; Windows: Ctrl+C, Ctrl+Break
    PLAT_INTERRUPT_END = 2,       // SIGTERM, SIGHUP, SIGQUIT; Windows: closing the console
};
typedef void (*PlatInterruptCallback)(int kind);

// From now on each interruption of the process (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT, except one
// that was ignored when the program started; Windows: Ctrl+C, Ctrl+Break, closing the console,
// through SetConsoleCtrlHandler) is handed to callback with its PLAT_INTERRUPT_ kind, one at a time,
// on a thread of its own (never in a signal handler). On Windows a closed console waits, once the
// callback has returned, for the process to end (returning would end it at once). POSIX: SIGPIPE is
// ignored (output that cannot be written is dropped), as it is from PlatProcessInit on. A later call
// replaces the callback.
void PlatWatchInterrupts(PlatInterruptCallback callback);

// One lock for the whole process, taken again by the thread that holds it (recursive).
void PlatRunLock(void);
void PlatRunUnlock(void);

// Begins the end of the process on the calling thread: from now on every other thread is held
// where it reaches the process services next (it neither prints, waits for a key, sleeps, makes
// files nor takes a verdict from a child), the running child process is ended and no other starts,
// the files made by PlatCreateFile and the private temporary folder are deleted, and a terminal
// changed for a key wait gets its settings back.
void PlatBeginProcessEnd(void);

// Non-zero once PlatBeginProcessEnd has been called on another thread than the caller's (a full
// memory barrier: what the caller stored before is seen by the thread that called it).
int PlatRunInterrupted(void);

// Ends the key wait under way, or the next one (PlatGetKey returns -1), and every later one.
void PlatEndKeyWait(void);

// Holds the calling thread until the process ends; never returns.
void PlatHoldThread(void);

// Ends the process at once with status, after the console output is flushed: no exit handlers run
// (_exit; Windows: ExitProcess).
void PlatEndProcessNow(int status);

// Read-only view of the executable's embedded data item RCDATA id (FindResourceW, LoadResource,
// LockResource, SizeofResource); NULL when the lookup or the load fails.
const void *PlatFindEmbeddedData(int id, uint32_t *size);
