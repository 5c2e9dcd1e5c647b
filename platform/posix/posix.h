// POSIX process host internals shared by its sources, the embedded-data object and their tests.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Longest path handled in UTF-8 bytes; the product's own path buffers hold 260 wide characters.
constexpr size_t kPathBytes = 4096;

// Looks once whether stdout is a terminal and, when it is, opens the conversion of code page 932
// to the terminal's encoding; later calls do nothing.
void PlatPosixCheckConsole();

// Converts a wide path or text to UTF-8 with its terminator; false when it does not fit or holds
// a character that is not a Unicode scalar value.
bool PlatPosixWideToUtf8(const wchar_t *text, char *out, size_t outSize);

// Converts UTF-8 to a wide text with its terminator and stores its length without the terminator;
// false when it is not valid UTF-8 or does not fit outLength characters.
bool PlatPosixUtf8ToWide(const char *text, wchar_t *out, size_t outLength, uint32_t *length);

// Splits a command line into arguments as the Microsoft C runtime does; the argument count
// (argv[count] is NULL), or -1 when storage or argv is too small.
int PlatPosixSplitCommandLine(const wchar_t *line, wchar_t *storage, size_t storageLength,
                              wchar_t **argv, int maxArgs);

// Opens path read-only for starting it as a program (close-on-exec); a file directly in the
// private temporary folder is opened relative to the folder's descriptor and never through a
// symbolic link. -1 with errno on failure.
int PlatPosixOpenForRun(const char *path);

// Whether name is that of a run's private folder, "kx28t-" and six letters or digits.
bool PlatPosixIsRunFolderName(const char *name);

// Removes from the folder of baseFd the private folders of runs that are gone: folders of this
// user's with a run folder's name and mode 0700 whose lock (an flock on the folder, held by its run
// from the folder's creation until the run ends, however it ends) nobody holds. Links are never
// followed; another user's folder, a live run's and anything else are left as they are.
void PlatPosixRemoveDeadRunFolders(int baseFd);

// One item of data linked into the executable at build time.
struct PlatPosixEmbeddedItem {
    int id;
    const unsigned char *begin;
    const unsigned char *end;
};

// Defined only by the embedded-data object of an executable that links it (kx28t_embedded); a
// program without it links all the same, and every lookup of linked data then fails.
extern "C" const PlatPosixEmbeddedItem *Kx28tEmbeddedItems(uint32_t *count) __attribute__((weak));

// The linked item id, NULL when the program carries none with that id.
const void *PlatPosixLinkedEmbeddedData(int id, uint32_t *size);

// What the end of the process begun on one thread undoes (PlatBeginProcessEnd), each safe to call
// from that thread while another runs on:
// - ends the running child, if any, and lets no new one start;
void PlatPosixEndChild();
// - closes and deletes the files made by PlatCreateFile, removes the private temporary folder, and
//   lets no new file be made;
void PlatPosixRemoveTempFiles();
// - gives the terminal back the settings a key wait changed.
void PlatPosixRestoreTerminal();
// Records the signals the program started with ignored (PlatPosixIgnoredAtStart), the first time,
// and ignores SIGPIPE: called before anything is printed.
void PlatPosixIgnorePipeSignal();
// The signals among SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE that were ignored when the program
// started (nohup, a background job): a child the run starts keeps them ignored.
void PlatPosixIgnoredAtStart(sigset_t *set);
// Once the end of the process has begun (PlatBeginProcessEnd), any other thread that reaches the
// process services stays there until the process ends: it neither prints, waits for a key, sleeps,
// makes files nor takes a verdict from the child that end stopped. Does nothing otherwise.
void PlatPosixHoldIfInterrupted();
// Records that the end of the process has begun on the calling thread (PlatBeginProcessEnd), before
// it undoes anything: from then on PlatPosixHoldIfInterrupted holds every other thread.
void PlatPosixMarkProcessEnd();
// Once PlatEndKeyWait was called, PlatPosixKeyWaitEnded is true from then on, and
// PlatPosixKeyWaitEndFd (-1 before PlatPosixOpenKeyWaitWake, which PlatWatchInterrupts calls)
// becomes readable.
bool PlatPosixKeyWaitEnded();
int PlatPosixKeyWaitEndFd();
void PlatPosixOpenKeyWaitWake();
